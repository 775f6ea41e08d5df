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

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Connections taken per turn of the event loop; the rest of the queue waits for the next turn.
constexpr int kAcceptBatch = 64;

// A request being handled, or a reply or download on its way: such a connection is not asked to
// make room. Reply bytes the kernel has not sent yet (a reader that paused with its window
// closed) are a reply on its way too.
bool workInProgress(QTcpSocket* socket)
{
    const auto* session = socket->findChild<Tcp_MessagePush_Session*>(QString(), Qt::FindDirectChildrenOnly);
    if (session && session->hasWorkInProgress())
        return true;
    int unsent = 0;
    return ::ioctl(int(socket->socketDescriptor()), SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
}

// Milliseconds since the peer was last heard (an acknowledgement or data, whichever came later:
// data on the fast path leaves the acknowledgement time alone); -1 when the connection has ended.
qint64 heardAgoMs(qintptr descriptor)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE)
        return -1;
    return qint64(qMin(info.tcpi_last_ack_recv, info.tcpi_last_data_recv));
}

QString portList(const QVector<quint16>& ports)
{
    QStringList texts;
    for (quint16 port : ports)
        texts << QString::number(port);
    return texts.join(QLatin1Char(','));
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
    // Before the sockets, whose ends would otherwise be answers into rounds that never finish.
    for (const LimitRound& round : qAsConst(m_limitRounds)) {
        delete round.challenge;
        for (int descriptor : round.waiting)
            ::close(descriptor);
    }
    m_limitRounds.clear();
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
        if (admit(descriptor, address))
            serve(descriptor, address);
    }
}

void Tcp_MessagePush_Server::serve(int descriptor, const QHostAddress& address)
{
    auto* socket = new QTcpSocket(m_listener);
    if (!socket->setSocketDescriptor(descriptor)) {
        qDebug().noquote() << QStringLiteral("无法接管新连接：") << socket->errorString();
        ::close(descriptor);
        delete socket;
        return;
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

bool Tcp_MessagePush_Server::admit(int descriptor, const QHostAddress& peer)
{
    auto held = m_heldPerAddress.find(peer);
    if (held == m_heldPerAddress.end() || held.value().size() < kMaxConnectionsPerAddress)
        return true;
    // One round of questions per address at a time: a client that keeps connecting neither
    // multiplies probes nor holds more than a few descriptors meanwhile.
    const auto running = m_limitRounds.find(peer);
    if (running != m_limitRounds.end()) {
        if (running.value().waiting.size() < kWaitingPerAddress)
            running.value().waiting.append(descriptor);
        else
            refuse(descriptor, peer);
        return false;
    }
    QVector<QTcpSocket*>& sockets = held.value();
    // A connection already closed, whose object is not yet released, holds no room.
    for (int i = 0; i < sockets.size(); ++i) {
        if (sockets.at(i)->state() == QAbstractSocket::UnconnectedState) {
            sockets.removeAt(i);
            return true;
        }
    }
    // Connections whose peers went without closing would lock the address out; a live one is
    // never closed for a newcomer. Those idle are asked whether their peers are still there.
    auto* challenge = new PeerChallenge(this);
    for (QTcpSocket* socket : qAsConst(sockets)) {
        if (!workInProgress(socket))
            challenge->ask(socket);
    }
    if (challenge->waitingCount() == 0) {
        delete challenge;
        refuse(descriptor, peer);
        return false;
    }
    connect(challenge, &PeerChallenge::answered, this,
            [this, peer](QAbstractSocket* socket, PeerChallenge::Answer answer) { limitAnswered(peer, socket, answer); });
    connect(challenge, &PeerChallenge::finished, this, [this, peer] { endLimitRound(peer); });
    m_limitRounds.insert(peer, LimitRound{challenge, {descriptor}, {}, {}, {}});
    return false;
}

void Tcp_MessagePush_Server::limitAnswered(const QHostAddress& peer, QAbstractSocket* socket,
                                           PeerChallenge::Answer answer)
{
    const auto round = m_limitRounds.find(peer);
    if (answer == PeerChallenge::Answer::Alive || round == m_limitRounds.end())
        return;
    auto* tcpSocket = static_cast<QTcpSocket*>(socket);
    // A silent peer may only be paused (power save, roaming): it waits for the round's end, where
    // no more of them are closed than the newcomers need.
    if (answer == PeerChallenge::Answer::Silent && socket->state() == QAbstractSocket::ConnectedState) {
        round.value().silent.append(
            SilentConnection{tcpSocket, socket->socketDescriptor(), socket->peerPort(), m_clock.elapsed()});
        return;
    }
    const auto held = m_heldPerAddress.find(peer);
    if (held != m_heldPerAddress.end())
        held.value().removeOne(tcpSocket);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        round.value().endedPorts.append(socket->peerPort());
        return;
    }
    round.value().closedPorts.append(socket->peerPort());
    // Its session reports what it had not sent, as for any peer that goes.
    TcpLiveness::abortWithReset(socket);
}

int Tcp_MessagePush_Server::makeRoom(const QHostAddress& peer, LimitRound* round)
{
    const auto held = m_heldPerAddress.find(peer);
    if (held == m_heldPerAddress.end())
        return 0;
    QVector<QTcpSocket*>& sockets = held.value();
    // Connections closed meanwhile, whose objects are not yet released, hold no room.
    sockets.erase(std::remove_if(sockets.begin(), sockets.end(),
                                 [](QTcpSocket* socket) { return socket->state() == QAbstractSocket::UnconnectedState; }),
                  sockets.end());
    struct Candidate
    {
        QTcpSocket* socket;
        quint16 port;
        qint64 heardAgoMs;
    };
    std::vector<Candidate> candidates;
    const qint64 now = m_clock.elapsed();
    for (const SilentConnection& silent : qAsConst(round->silent)) {
        QTcpSocket* socket = silent.socket.data();
        const bool open = socket && socket->state() == QAbstractSocket::ConnectedState
                          && socket->socketDescriptor() == silent.descriptor;
        const qint64 heardAgo = open ? heardAgoMs(silent.descriptor) : -1;
        if (heardAgo < 0) {
            // Gone meanwhile (its peer's reset, keepalive, a close here): room without a reset.
            if (socket)
                sockets.removeOne(socket);
            round->endedPorts.append(silent.port);
            continue;
        }
        // Heard from since its silence was found: back from a pause after all.
        if (heardAgo < now - silent.foundAtMs)
            continue;
        candidates.push_back(Candidate{socket, silent.port, heardAgo});
    }
    const int room = kMaxConnectionsPerAddress - sockets.size();
    const int needed = qBound(0, round->waiting.size() - room, int(candidates.size()));
    // The peer silent longest is the likeliest to be gone for good.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.heardAgoMs > b.heardAgoMs; });
    const int leftOpen = int(candidates.size()) - needed;
    candidates.erase(candidates.begin() + needed, candidates.end());
    for (const Candidate& closing : candidates) {
        sockets.removeOne(closing.socket);
        round->closedPorts.append(closing.port);
    }
    // Their sessions report what they had not sent, as for any peer that goes.
    for (const Candidate& closing : candidates)
        TcpLiveness::abortWithReset(closing.socket);
    return leftOpen;
}

void Tcp_MessagePush_Server::endLimitRound(const QHostAddress& peer)
{
    LimitRound round = m_limitRounds.take(peer);
    round.challenge->deleteLater();
    const int leftOpen = makeRoom(peer, &round);
    QStringList parts;
    if (!round.closedPorts.isEmpty())
        parts << QStringLiteral("%1个询问后无应答或已复位，复位关闭（端口%2）").arg(round.closedPorts.size()).arg(portList(round.closedPorts));
    if (!round.endedPorts.isEmpty())
        parts << QStringLiteral("%1个已复位或断开（端口%2）").arg(round.endedPorts.size()).arg(portList(round.endedPorts));
    if (!parts.isEmpty() && leftOpen > 0)
        parts << QStringLiteral("%1个无应答但新连接不需其位置，暂不关闭").arg(leftOpen);
    if (!parts.isEmpty())
        qDebug().noquote() << QStringLiteral("%1已有%2个连接，其中%3，以接受新连接")
                                  .arg(peer.toString())
                                  .arg(kMaxConnectionsPerAddress)
                                  .arg(parts.join(QStringLiteral("；")));
    for (int descriptor : round.waiting) {
        const auto held = m_heldPerAddress.constFind(peer);
        if (held == m_heldPerAddress.constEnd() || held.value().size() < kMaxConnectionsPerAddress)
            serve(descriptor, peer);
        else
            refuse(descriptor, peer);
    }
}

void Tcp_MessagePush_Server::refuse(int descriptor, const QHostAddress& peer)
{
    ::close(descriptor);
    const qint64 now = m_clock.elapsed();
    auto refusals = m_refusals.find(peer);
    if (refusals != m_refusals.end() && now - refusals.value().loggedAtMs < kLimitLogMs) {
        ++refusals.value().unlogged;
        return;
    }
    const int count = refusals == m_refusals.end() ? 1 : refusals.value().unlogged + 1;
    // Forget the addresses whose minute is over with nothing left to tell, so the table holds
    // only recent ones.
    for (auto it = m_refusals.begin(); it != m_refusals.end();) {
        const bool done = now - it.value().loggedAtMs >= kLimitLogMs && it.value().unlogged == 0;
        it = done ? m_refusals.erase(it) : std::next(it);
    }
    m_refusals.insert(peer, Refusals{now, 0});
    qDebug().noquote() << QStringLiteral("%1已有%2个连接且都有应答或正在传输，拒绝它的新连接（自上次记录共%3个，每分钟至多记录一次）")
                              .arg(peer.toString())
                              .arg(kMaxConnectionsPerAddress)
                              .arg(count);
}

void Tcp_MessagePush_Server::peerGone(QAbstractSocket* socket)
{
    qDebug().noquote() << QStringLiteral("对端%1秒未确认发出的数据，视为已断开，关闭连接：").arg(m_goneWatch->policy().boundSeconds)
                       << peerText(socket);
    // A reset: the kernel keeps nothing of it retransmitting, and a peer alive after all learns
    // of the end at its next packet instead of receiving the rest of a reply.
    TcpLiveness::abortWithReset(socket);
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
