#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

class Helper_Message_Push;
class SysEnvironment;
class Helper_Sql;

// The internet link's handlers of the frames the internet server sends. Each one parses its
// message, logs the server's failure status or does its work, and writes one operation row.
class Function_Message
{
public:
    using Handler = void (Function_Message::*)(const QByteArray& payload);

    struct Entry
    {
        quint32 type;
        Handler handler;
    };

    // The one table of frame types the link answers, in the order the link registers them.
    static const QVector<Entry>& handlerTable();

    explicit Function_Message(Helper_Message_Push* link);

    void Login_system(const QByteArray& payload);
    void Backup_Center_Control_Config(const QByteArray& payload);
    void Backup_Lumivar_Config(const QByteArray& payload);
    void Backup_AI_Switch_Config(const QByteArray& payload);
    void Request_Terminal_Status_Array(const QByteArray& payload);
    void Request_Switch_Status_Array(const QByteArray& payload);
    void Restore_Center_Control_Config(const QByteArray& payload);
    void Restore_Lumivar_Config(const QByteArray& payload);
    void Restore_AI_Switch_Config(const QByteArray& payload);
    void Handle_Remote_CMD(const QByteArray& payload);

    const QStringList& hostIdList() const { return m_hostIds; }

    // Port of the UDP command server that remote commands are passed on to.
    static constexpr quint16 kCommandPort = 6123;
    // Tests point remote commands at their own listener.
    void setCommandPort(quint16 port) { m_commandPort = port; }

private:
    struct Outcome
    {
        int code;
        QString tip;
    };

    template <class Message, class Work>
    void handle(const QByteArray& payload, const char* name, const char* entryLog, Work work);
    Outcome failure(int code) const;

    Helper_Message_Push* m_link;
    SysEnvironment* m_env;
    Helper_Sql* m_sql;
    QStringList m_hostIds;
    quint16 m_commandPort = kCommandPort;
};
