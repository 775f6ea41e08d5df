#include "tcpliveness.h"

#include "peerchallenge.h"

#include <QAbstractSocket>
#include <QtGlobal>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>

namespace TcpLiveness {

int boundSeconds()
{
    static const int bound = [] {
        bool ok = false;
        const int fromEnvironment = qEnvironmentVariableIntValue("QV_GONE_PEER_SECONDS", &ok);
        return ok && fromEnvironment >= 2 && fromEnvironment <= 3600 ? fromEnvironment : 120;
    }();
    return bound;
}

int Policy::checkMs() const
{
    return qMax(1, boundSeconds / 12) * 1000;
}

Policy devicePolicy()
{
    Policy policy;
    policy.boundSeconds = boundSeconds();
    policy.keepaliveIdleSeconds = qMax(1, policy.boundSeconds / 2);
    policy.keepaliveIntervalSeconds = qMax(1, policy.boundSeconds / 12);
    policy.keepaliveProbes = 3;
    return policy;
}

Policy clientPolicy()
{
    static const int span = [] {
        bool ok = false;
        const int fromEnvironment = qEnvironmentVariableIntValue("QV_CLIENT_OUTAGE_SECONDS", &ok);
        return ok && fromEnvironment >= 6 && fromEnvironment <= 3600 ? fromEnvironment : 180;
    }();
    Policy policy;
    policy.boundSeconds = span;
    // The first probe a third of the span after the last answer, then eight a sixth apart. An
    // answered probe starts the count anew, so an outage begins at the latest just before the
    // first probe of a spell; lasting the whole span, it still ends before the seventh. A peer
    // that never answers is given up at 10/6 of the span (300 s).
    policy.keepaliveIntervalSeconds = qMax(1, span / 6);
    policy.keepaliveIdleSeconds = 2 * policy.keepaliveIntervalSeconds;
    policy.keepaliveProbes = 8;
    policy.confirmWithLaterSend = true;
    return policy;
}

bool enableKeepalive(qintptr descriptor)
{
    return enableKeepalive(descriptor, devicePolicy());
}

bool enableKeepalive(qintptr descriptor, const Policy& policy)
{
    const int fd = int(descriptor);
    const int on = 1;
    const int idle = policy.keepaliveIdleSeconds;
    const int interval = policy.keepaliveIntervalSeconds;
    const int probes = policy.keepaliveProbes;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

namespace {

// Whether the kernel still holds bytes of the connection to send (TIOCOUTQ: sent or not).
bool holdsBytes(qintptr descriptor)
{
    int queued = 0;
    return ::ioctl(int(descriptor), TIOCOUTQ, &queued) == 0 && queued > 0;
}

// What waitingForPeer() reads, and the count of retransmissions and unanswered probes so far.
// With dataOnly, keepalive's own probes of an idle connection do not count as waiting: keepalive
// ends such a connection by its own count.
bool readWaiting(qintptr descriptor, qint64* sinceLastAckMs, qint64* sends, bool dataOnly = false)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT)
        return false;
    if (sinceLastAckMs)
        *sinceLastAckMs = info.tcpi_last_ack_recv;
    // Retransmissions count up for the connection's life; window probes count up until one is
    // answered, and an answer also restarts the time since the last acknowledgement.
    if (sends)
        *sends = qint64(info.tcpi_total_retrans) + info.tcpi_probes;
    // Data in flight, or a window probe not yet answered. The probe back-off stays raised while a
    // peer that reads nothing answers every probe, and the probes then come up to two minutes
    // apart: neither it nor the time since the last acknowledgement tells a gone peer from it.
    // An answer clears the probe count at once, so a live peer is seen counting probes only for
    // a round trip, never from one check to the next.
    return info.tcpi_unacked > 0 || (info.tcpi_probes > 0 && (!dataOnly || holdsBytes(descriptor)));
}

}  // namespace

bool waitingForPeer(qintptr descriptor, qint64* sinceLastAckMs)
{
    return readWaiting(descriptor, sinceLastAckMs, nullptr);
}

void abortWithReset(QAbstractSocket* socket)
{
    const linger now{1, 0};
    if (socket->socketDescriptor() >= 0)
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    socket->abort();
}

}  // namespace TcpLiveness

GonePeerWatch::GonePeerWatch(QObject* parent) : GonePeerWatch(TcpLiveness::devicePolicy(), parent)
{
}

GonePeerWatch::GonePeerWatch(const TcpLiveness::Policy& policy, QObject* parent)
    : QObject(parent), m_policy(policy), m_timer(new QTimer(this))
{
    m_clock.start();
    m_timer->setInterval(m_policy.checkMs());
    connect(m_timer, &QTimer::timeout, this, &GonePeerWatch::check);
}

void GonePeerWatch::watch(QAbstractSocket* socket, Keepalive keepalive)
{
    if (!socket || socket->socketDescriptor() < 0)
        return;
    if (keepalive == Keepalive::Enable)
        TcpLiveness::enableKeepalive(socket->socketDescriptor(), m_policy);
    Watched watched;
    watched.socket = socket;
    m_sockets.append(watched);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { unwatch(socket); });
    if (!m_timer->isActive())
        m_timer->start();
}

void GonePeerWatch::unwatch(QAbstractSocket* socket)
{
    for (int i = m_sockets.size() - 1; i >= 0; --i) {
        if (m_sockets.at(i).socket.isNull() || m_sockets.at(i).socket == socket)
            m_sockets.removeAt(i);
    }
    if (socket)
        disconnect(socket, nullptr, this, nullptr);
    // The timer runs on until its next check finds nothing, so connections that come and go one
    // at a time do not start and stop it each time.
}

void GonePeerWatch::check()
{
    const qint64 boundMs = qint64(m_policy.boundSeconds) * 1000;
    const qint64 now = m_clock.elapsed();
    QList<QAbstractSocket*> gone;
    for (int i = m_sockets.size() - 1; i >= 0; --i) {
        Watched& watched = m_sockets[i];
        if (!watched.socket || watched.socket->socketDescriptor() < 0) {
            m_sockets.removeAt(i);
            continue;
        }
        // A question the peer left unanswered raised its keepalive count; heard again, it has its
        // own count back.
        PeerChallenge::settleProbeCount(watched.socket);
        qint64 sinceLastAck = 0;
        qint64 sends = 0;
        if (!TcpLiveness::readWaiting(watched.socket->socketDescriptor(), &sinceLastAck, &sends, true)) {
            watched.waitingSinceMs = -1;
            watched.sendsAtBound = -1;
            watched.laterSendSeenMs = -1;
            continue;
        }
        if (watched.waitingSinceMs < 0)
            watched.waitingSinceMs = now;
        // Where later sends are awaited anyway, the silence alone counts: keepalive and window
        // probes keep it far under the bound on a live connection, and the wait would only put
        // off the end of a gone one by a probe interval of up to two minutes.
        if (sinceLastAck < boundMs || (!m_policy.confirmWithLaterSend && now - watched.waitingSinceMs < boundMs)) {
            watched.sendsAtBound = -1;
            watched.laterSendSeenMs = -1;
            continue;
        }
        if (!m_policy.confirmWithLaterSend) {
            gone.append(watched.socket);
            continue;
        }
        // Silent for the bound: an outage of up to the bound is over by now, so what the kernel
        // sends from here on reaches a peer that is there. Gone only when that goes unanswered
        // from one check to the next (any answer brings the silence back under the bound).
        if (watched.sendsAtBound < 0)
            watched.sendsAtBound = sends;
        else if (watched.laterSendSeenMs < 0 && sends > watched.sendsAtBound)
            watched.laterSendSeenMs = now;
        else if (watched.laterSendSeenMs >= 0 && now - watched.laterSendSeenMs >= m_policy.checkMs() / 2)
            gone.append(watched.socket);
    }
    for (QAbstractSocket* socket : gone) {
        unwatch(socket);
        emit peerGone(socket);
    }
    if (m_sockets.isEmpty())
        m_timer->stop();
}
