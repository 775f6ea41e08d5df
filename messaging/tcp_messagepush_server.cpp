#include "tcp_messagepush_server.h"

#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_session.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

quint16 Tcp_MessagePush_Server::s_port = Tcp_MessagePush_Server::kDefaultPort;

Tcp_MessagePush_Server* Tcp_MessagePush_Server::instance()
{
    static Tcp_MessagePush_Server* self = new Tcp_MessagePush_Server();
    return self;
}

void Tcp_MessagePush_Server::setPort(quint16 port)
{
    s_port = port;
}

Tcp_MessagePush_Server::Tcp_MessagePush_Server(QObject* parent)
    : QObject(parent), m_listener(new QTcpServer(this)), m_tickTimer(new QTimer(this))
{
    // Start-up waits until the port is ours; another program holding it may let it go. Any is
    // dual-stack, so IPv4 peers appear as IPv4-mapped addresses.
    while (!m_listener->listen(QHostAddress::Any, s_port)) {
        qDebug().noquote() << QStringLiteral("TCP端口%1监听失败，稍后重试：").arg(s_port)
                           << m_listener->errorString();
        QThread::msleep(kListenRetryMs);
    }
    connect(m_listener, &QTcpServer::newConnection, this, &Tcp_MessagePush_Server::NewConnectionSlot);
    connect(m_listener, &QTcpServer::acceptError, this, &Tcp_MessagePush_Server::Display_acceptError);
    qDebug().noquote() << QStringLiteral(" TCP Server Started! 端口：%1").arg(s_port);

    m_tickTimer->setSingleShot(true);
    connect(m_tickTimer, &QTimer::timeout, this, &Tcp_MessagePush_Server::moveClient);
    m_tickTimer->start(kTickMs);
}

Tcp_MessagePush_Server::~Tcp_MessagePush_Server() = default;

quint32 Tcp_MessagePush_Server::ipv4Number(const QHostAddress& address)
{
    // Qt unwraps ::ffff:a.b.c.d here, which is how the dual-stack listener reports IPv4 peers.
    bool ok = false;
    const quint32 number = address.toIPv4Address(&ok);
    return ok ? number : 0;
}

quint64 Tcp_MessagePush_Server::sessionKey(quint32 ipv4, quint16 port)
{
    return quint64(ipv4) << 16 | port;
}

void Tcp_MessagePush_Server::setTerminalOnline(quint32 ipv4, bool online)
{
    SysEnvironment* env = SysEnvironment::instance();
    QMutexLocker locker(&env->recordMapsLock());
    TerminalRecords* terminals = env->terminals();
    if (!terminals)
        return;
    M_Terminal* terminal = terminals->value(ipv4).data();
    if (terminal)
        terminal->setOnline(online);
}

void Tcp_MessagePush_Server::NewConnectionSlot()
{
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        auto* session = new Tcp_MessagePush_Session(socket, this);
        const quint64 key = sessionKey(session->peerIpv4(), session->peerPort());
        Tcp_MessagePush_Session* older = m_sessions.value(key, nullptr);
        if (older)
            disconnect(older, nullptr, nullptr, nullptr);
        ++m_openConnections[session->peerIpv4()];
        setTerminalOnline(session->peerIpv4(), true);
        session->setKey(key);
        connect(socket, &QTcpSocket::readyRead, session, &Tcp_MessagePush_Session::ReadData);
        connect(socket, &QTcpSocket::disconnected, session, &Tcp_MessagePush_Session::disconnectedSlot);
        qDebug().noquote() << QStringLiteral("接收到一个新的连接!");
    }
}

void Tcp_MessagePush_Server::connectionClosed(quint32 ipv4)
{
    auto open = m_openConnections.find(ipv4);
    if (open != m_openConnections.end() && --open.value() > 0)
        return;
    m_openConnections.remove(ipv4);
    setTerminalOnline(ipv4, false);
}

void Tcp_MessagePush_Server::Display_acceptError(QAbstractSocket::SocketError error)
{
    qDebug().noquote() << QStringLiteral("TCP端口7123监听到错误！===") << int(error);
}

void Tcp_MessagePush_Server::addClient(quint64 key, Tcp_MessagePush_Session* session)
{
    refreshClient(key);
    m_sessions.insert(key, session);
}

void Tcp_MessagePush_Server::refreshClient(quint64 key)
{
    for (int i = 0; i < kBuckets; ++i) {
        if (i != 1)
            m_wheel[size_t(i)].erase(key);
    }
    m_wheel[1].insert(key);
}

void Tcp_MessagePush_Server::removeClient(quint64 key)
{
    if (!m_sessions.contains(key))
        return;
    for (std::set<quint64>& bucket : m_wheel)
        bucket.erase(key);
    m_sessions.remove(key);
}

void Tcp_MessagePush_Server::moveClient()
{
    std::set<quint64> expiring;
    expiring.swap(m_wheel[0]);
    // [b0, b1, ..., b9] becomes [b9, b0, b1, ..., b8]; b0, emptied, is the newest bucket.
    std::rotate(m_wheel.begin(), m_wheel.begin() + (kBuckets - 1), m_wheel.end());

    for (quint64 key : expiring) {
        Tcp_MessagePush_Session* session = m_sessions.value(key, nullptr);
        if (session) {
            disconnect(session, nullptr, nullptr, nullptr);
            QTcpSocket* socket = session->socket();
            socket->abort();
            // The session is the socket's child and goes with it.
            socket->deleteLater();
        }
        m_sessions.remove(key);
    }
    m_tickTimer->start(kTickMs);
}
