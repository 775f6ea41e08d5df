#ifndef BASEMESSAGE_H
#define BASEMESSAGE_H

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

class Helper_Sql;
class SysEnvironment;
class Tcp_MessagePush_Session;

// Base of the host's request handlers: one subclass per request type, one object of each per
// connection, created by the connection from its handler table and owned by it.
//
// Contract: the connection calls process() with exactly the payload of one valid request frame
// of the handler's type, synchronously inside its read loop; the payload is cleared afterwards,
// so a handler copies what it keeps. The handler sets the reply status (and, answering a
// terminal, the update flags) on the connection, sends at most one reply with sendReply(), and
// writes one operation row with writeLog() unless its type is one of those that log nothing.
class BaseMessage : public QObject
{
    Q_OBJECT
public:
    BaseMessage(Tcp_MessagePush_Session* session, int type);
    ~BaseMessage() override;

    int type() const { return m_type; }
    Tcp_MessagePush_Session* session() const { return m_session; }

    void process(QByteArray& payload);

    // One T_Log row: operator tag, the current User_Name, the text, the code and the current time
    // in whole seconds. Always true: a failed insert is logged by the database layer.
    bool writeLog(const QString& tag, int code, const QString& text);

    // When the peer is a registered terminal, the connection's update flags become the low
    // 32 bits of its pending-update mask; otherwise they stay as they are.
    void attachUpdateFlags();

protected:
    virtual void handle(QByteArray& payload) = 0;

    int m_type;
    Tcp_MessagePush_Session* m_session;
    Helper_Sql* m_sql;
    SysEnvironment* m_env;
    // The server's registered sessions; null when the connection runs without a server.
    QMap<quint64, Tcp_MessagePush_Session*>* m_sessions;
};

// Factory used by the connection's handler table: one line per request type.
template <typename Handler>
BaseMessage* createHandler(Tcp_MessagePush_Session* session, int type)
{
    return new Handler(session, type);
}

#endif  // BASEMESSAGE_H
