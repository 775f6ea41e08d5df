#include "tcp_messagepush_server.h"

#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_session.h"
#include "tcpliveness.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// Connections taken per turn of the event loop; the rest of the queue waits for the next turn.
constexpr int kAcceptBatch = 64;

// Milliseconds since data last came in on the connection; a socket already closed counts as
// silent for ever.
qint64 silentMs(const QTcpSocket* socket)
{
    if (socket->state() == QAbstractSocket::UnconnectedState || socket->socketDescriptor() < 0)
        return std::numeric_limits<qint64>::max();
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return std::numeric_limits<qint64>::max();
    return info.tcpi_last_data_recv;
}

QString peerText(const QAbstractSocket* socket)
{
    return QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
}

}  // namespace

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
    : QObject(parent),
      m_listener(new QTcpServer(this)),
      m_acceptNotifier(nullptr),
      m_acceptPause(new QTimer(this)),
      m_goneWatch(new GonePeerWatch(TcpLiveness::clientPolicy(), this)),
      m_tickTimer(new QTimer(this))
{
    // Start-up waits until the port is ours; another program holding it may let it go. Any is
    // dual-stack, so IPv4 peers appear as IPv4-mapped addresses.
    while (!m_listener->listen(QHostAddress::Any, s_port)) {
        qDebug().noquote() << QStringLiteral("TCP端口%1监听失败，稍后重试：").arg(s_port)
                           << m_listener->errorString();
        QThread::msleep(kListenRetryMs);
    }
    // QTcpServer retries an accept that failed for want of a descriptor at once, without end:
    // the listening socket is watched and accepted from here instead.
    m_listener->pauseAccepting();
    m_acceptNotifier = new QSocketNotifier(m_listener->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &Tcp_MessagePush_Server::acceptConnections);
    // Already on; called once here all the same, because a sanitizer build checks the first call
    // on a type through a pipe, and a shortage of descriptors is no time for that.
    m_acceptNotifier->setEnabled(true);
    // Accepted connections take over the listener's keepalive, which saves four calls on each.
    m_listenerKeepalive = TcpLiveness::enableKeepalive(m_listener->socketDescriptor(), m_goneWatch->policy());
    m_clock.start();
    m_acceptPause->setSingleShot(true);
    connect(m_acceptPause, &QTimer::timeout, this, &Tcp_MessagePush_Server::resumeAccepting);
    connect(m_goneWatch, &GonePeerWatch::peerGone, this, &Tcp_MessagePush_Server::peerGone);
    qDebug().noquote() << QStringLiteral(" TCP Server Started! 端口：%1").arg(s_port);

    m_tickTimer->setSingleShot(true);
    connect(m_tickTimer, &QTimer::timeout, this, &Tcp_MessagePush_Server::moveClient);
    m_tickTimer->start(kTickMs);
}

Tcp_MessagePush_Server::~Tcp_MessagePush_Server()
{
    // The sockets go with the listener and count themselves out on the way.
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    delete m_listener;
}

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

void Tcp_MessagePush_Server::acceptConnections()
{
    const int listening = int(m_listener->socketDescriptor());
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        sockaddr_storage peer{};
        socklen_t peerSize = sizeof peer;
        const int descriptor =
            ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (descriptor < 0) {
            switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                // Everyone waiting was taken: a shortage, if there was one, is over.
                m_acceptPaused = false;
                return;
            // The connection went, or its network did, before it was taken: take the next.
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                continue;
            default:
                waitForDescriptors(errno);
                return;
            }
        }
        QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
        if (const quint32 ipv4 = ipv4Number(address))
            address = QHostAddress(ipv4);
        admit(address);
        auto* socket = new QTcpSocket(m_listener);
        if (!socket->setSocketDescriptor(descriptor)) {
            qDebug().noquote() << QStringLiteral("无法接管新连接：") << socket->errorString();
            ::close(descriptor);
            delete socket;
            continue;
        }
        m_heldPerAddress[address].append(socket);
        // Counted until the socket is released, so a connection that is still closing counts too.
        connect(socket, &QObject::destroyed, this, [this, address, socket] {
            auto held = m_heldPerAddress.find(address);
            if (held != m_heldPerAddress.end()) {
                held.value().removeOne(socket);
                if (held.value().isEmpty())
                    m_heldPerAddress.erase(held);
            }
            // Its descriptor is free again.
            if (m_acceptPaused)
                resumeAccepting();
        });
        startSession(socket);
    }
}

void Tcp_MessagePush_Server::admit(const QHostAddress& peer)
{
    auto held = m_heldPerAddress.find(peer);
    if (held == m_heldPerAddress.end() || held.value().size() < kMaxConnectionsPerAddress)
        return;
    // A new client of the address is served at once: connections whose peers went without
    // closing would otherwise lock the address out, and a live one silent longest is the one
    // its owner misses least.
    QVector<QTcpSocket*>& sockets = held.value();
    int quietest = 0;
    qint64 quietestMs = -1;
    for (int i = 0; i < sockets.size(); ++i) {
        const qint64 silent = silentMs(sockets.at(i));
        if (silent > quietestMs) {
            quietestMs = silent;
            quietest = i;
        }
    }
    QTcpSocket* closing = sockets.takeAt(quietest);
    const qint64 now = m_clock.elapsed();
    auto logged = m_limitLogged.find(peer);
    if (logged == m_limitLogged.end() || now - logged.value() >= kLimitLogMs) {
        // Forget the addresses whose minute is over, so the table holds only recent ones.
        for (auto it = m_limitLogged.begin(); it != m_limitLogged.end();)
            it = now - it.value() >= kLimitLogMs ? m_limitLogged.erase(it) : std::next(it);
        m_limitLogged.insert(peer, now);
        const QString silence = quietestMs == std::numeric_limits<qint64>::max()
                                    ? QStringLiteral("已关闭")
                                    : QStringLiteral("%1秒未收到数据").arg(quietestMs / 1000);
        qDebug().noquote() << QStringLiteral("%1已有%2个连接，关闭其中静默最久的连接（端口%3，%4）以接受新连接（每分钟至多记录一次）")
                                  .arg(peer.toString())
                                  .arg(kMaxConnectionsPerAddress)
                                  .arg(closing->peerPort())
                                  .arg(silence);
    }
    // Its session reports what it had not sent, as for any peer that goes.
    closing->abort();
}

void Tcp_MessagePush_Server::peerGone(QAbstractSocket* socket)
{
    qDebug().noquote() << QStringLiteral("对端%1秒未确认发出的数据，视为已断开，关闭连接：").arg(m_goneWatch->policy().boundSeconds)
                       << peerText(socket);
    // A reset: the kernel keeps nothing of it retransmitting, and a peer alive after all learns
    // of the end at its next packet instead of receiving the rest of a reply.
    TcpLiveness::resetOnClose(socket->socketDescriptor());
    socket->abort();
}

void Tcp_MessagePush_Server::waitForDescriptors(int error)
{
    if (!m_acceptPaused) {
        m_acceptPaused = true;
        qDebug().noquote() << QStringLiteral("TCP端口%1暂停接受新连接，连接关闭后或稍后再试：").arg(m_listener->serverPort())
                           << std::strerror(error);
    }
    m_acceptNotifier->setEnabled(false);
    m_acceptPause->start(kAcceptPauseMs);
}

void Tcp_MessagePush_Server::resumeAccepting()
{
    if (!m_acceptNotifier)
        return;
    m_acceptPause->stop();
    m_acceptNotifier->setEnabled(true);
}

void Tcp_MessagePush_Server::startSession(QTcpSocket* socket)
{
    auto* session = new Tcp_MessagePush_Session(socket, this);
    const quint64 key = sessionKey(session->peerIpv4(), session->peerPort());
    Tcp_MessagePush_Session* older = m_sessions.value(key, nullptr);
    if (older)
        disconnect(older, nullptr, nullptr, nullptr);
    ++m_openConnections[session->peerIpv4()];
    setTerminalOnline(session->peerIpv4(), true);
    session->setKey(key);
    m_goneWatch->watch(socket, m_listenerKeepalive ? GonePeerWatch::Keepalive::AlreadyOn
                                                   : GonePeerWatch::Keepalive::Enable);
    // Keepalive ends an idle connection whose peer has gone; the socket reports it as an error.
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            logConnectionError(socket, socket->errorString());
    });
    connect(socket, &QTcpSocket::readyRead, session, &Tcp_MessagePush_Session::ReadData);
    connect(socket, &QTcpSocket::disconnected, session, &Tcp_MessagePush_Session::disconnectedSlot);
    qDebug().noquote() << QStringLiteral("接收到一个新的连接!");
}

void Tcp_MessagePush_Server::logConnectionError(const QAbstractSocket* socket, const QString& reason)
{
    qDebug().noquote() << QStringLiteral("连接出错，关闭：") << peerText(socket) << reason;
}

void Tcp_MessagePush_Server::connectionClosed(quint32 ipv4)
{
    auto open = m_openConnections.find(ipv4);
    if (open != m_openConnections.end() && --open.value() > 0)
        return;
    m_openConnections.remove(ipv4);
    setTerminalOnline(ipv4, false);
}

void Tcp_MessagePush_Server::endWithProgram()
{
    // Every connection's socket is the listener's child, registered or not.
    const QList<Tcp_MessagePush_Session*> sessions = m_listener->findChildren<Tcp_MessagePush_Session*>();
    for (Tcp_MessagePush_Session* session : sessions)
        session->endWithProgram();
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
