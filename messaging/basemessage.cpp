#include "basemessage.h"

#include "helper_sql.h"
#include "m_log.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "tcp_messagepush_session.h"

#include <QDateTime>
#include <QMutexLocker>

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
    handle(payload);
}

bool BaseMessage::writeLog(const QString& tag, int code, const QString& text)
{
    // The column holds an unsigned 32-bit second count.
    const quint32 now = quint32(QDateTime::currentSecsSinceEpoch());
    M_Log log;
    log.setOperatorName(tag);
    log.setUserName(m_env->getUser_Name());
    log.setTipMessage(text);
    log.setMessageCode(code);
    log.setOperatorTime(qint64(now));
    m_sql->insertLog(&log);
    return true;
}

void BaseMessage::attachUpdateFlags()
{
    if (!m_session)
        return;
    QMutexLocker locker(&m_env->recordMapsLock());
    const QMap<quint32, M_Terminal*>* terminals = m_env->terminals();
    if (!terminals)
        return;
    const M_Terminal* terminal = terminals->value(m_session->peerIpv4(), nullptr);
    if (terminal)
        m_session->setUpdateFlags(quint32(terminal->updateIdArray()));
}
