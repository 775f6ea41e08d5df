/*
 * Implements the shared base of the per-connection request handlers. The constructor caches the
 * database and environment singletons and the server's session map. process() hands the payload to
 * the subclass's handle(), and writeLog() stamps each row with the current user and time.
 */
#include "basemessage.h"

#include "helper_sql.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "tcp_messagepush_session.h"

#include <QDateTime>

BaseMessage::BaseMessage(Tcp_MessagePush_Session* session, int type)
    : m_type(type),
      m_session(session),
      m_sql(Helper_Sql::instance()),
      m_env(SysEnvironment::instance()),
      m_sessions(session && session->server() ? session->server()->sessions() : nullptr)
{
}

BaseMessage::~BaseMessage() = default;

void BaseMessage::process(QByteArray& payload)
{
    // Passed by reference, so handle() may change the payload before the connection clears it.
    handle(payload);
}

bool BaseMessage::writeLog(const QString& tag, int code, const QString& text)
{
    // The column holds an unsigned 32-bit second count.
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    m_sql->insertLogFields(tag, m_env->getUser_Name(), text, code, now);
    return true;
}

void BaseMessage::attachUpdateFlags()
{
    if (m_session)
        m_session->attachTerminalUpdateFlags();
}
