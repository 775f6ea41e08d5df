#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// One entry of a point's command list: "flags♀address♀port♀command".
struct Timer_Command
{
    enum Flag { Udp = 0x1, Tcp = 0x2, Hex = 0x4 };

    int flags = 0;
    QString address;
    int port = 0;
    QString command;
};

// One row of T_Point_Timer plus the run-time offset the schedule loader gives it.
class Timer_Point : public QObject
{
public:
    Timer_Point();

    // Keys and the position are unsigned as in the messages: values above 2^31 are kept.
    quint32 id() const { return m_id; }
    void setId(quint32 id) { m_id = id; }
    quint32 sn() const { return m_sn; }
    void setSn(quint32 sn) { m_sn = sn; }
    quint32 timerSn() const { return m_timerSn; }
    void setTimerSn(quint32 timerSn) { m_timerSn = timerSn; }
    int timerInterval() const { return m_timerInterval; }
    void setTimerInterval(int ms) { m_timerInterval = ms; }
    int fireOffset() const { return m_fireOffset; }
    void setFireOffset(int ms) { m_fireOffset = ms; }
    QString ipCmdArray() const { return m_ipCmdArray; }
    void setIpCmdArray(const QString& commands) { m_ipCmdArray = commands; }

    // The raw entries between the "♂" separators, empty ones included.
    QStringList splitCommands() const;
    // The entries that can be carried out: empty entries and entries without
    // exactly four fields are left out.
    QList<Timer_Command> commands() const;
    static QList<Timer_Command> parseCommands(const QString& ipCmdArray);

    static const QChar EntrySeparator; // ♂
    static const QChar FieldSeparator; // ♀

private:
    quint32 m_id = 0;
    quint32 m_sn = 0;
    quint32 m_timerSn = 0;
    int m_timerInterval = 0;
    int m_fireOffset = 0;
    QString m_ipCmdArray;
};
