#include "tcpliveness.h"

#include <QAbstractSocket>
#include <QtGlobal>

#include <netinet/in.h>
#include <netinet/tcp.h>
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

bool enableKeepalive(qintptr descriptor)
{
    const int fd = int(descriptor);
    const int bound = boundSeconds();
    const int on = 1;
    const int idle = qMax(1, bound / 2);
    const int interval = qMax(1, bound / 12);
    const int probes = 3;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0
           && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool waitingForPeer(qintptr descriptor, qint64* sinceLastAckMs)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT)
        return false;
    if (sinceLastAckMs)
        *sinceLastAckMs = info.tcpi_last_ack_recv;
    // Data in flight, or a window probe not yet answered. The probe back-off stays raised while a
    // peer that reads nothing answers every probe, and the probes then come up to two minutes
    // apart: neither it nor the time since the last acknowledgement tells a gone peer from it.
    // An answer clears the probe count at once, so a live peer is seen counting probes only for
    // a round trip, never from one check to the next.
    return info.tcpi_unacked > 0 || info.tcpi_probes > 0;
}

bool resetOnClose(qintptr descriptor)
{
    const linger now{1, 0};
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &now, sizeof now) == 0;
}

}  // namespace TcpLiveness

GonePeerWatch::GonePeerWatch(QObject* parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_clock.start();
    m_timer->setInterval(qMax(1, TcpLiveness::boundSeconds() / 12) * 1000);
    connect(m_timer, &QTimer::timeout, this, &GonePeerWatch::check);
}

void GonePeerWatch::watch(QAbstractSocket* socket, Keepalive keepalive)
{
    if (!socket || socket->socketDescriptor() < 0)
        return;
    if (keepalive == Keepalive::Enable)
        TcpLiveness::enableKeepalive(socket->socketDescriptor());
    m_sockets.append({socket, -1});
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
    const qint64 boundMs = qint64(TcpLiveness::boundSeconds()) * 1000;
    const qint64 now = m_clock.elapsed();
    QList<QAbstractSocket*> gone;
    for (int i = m_sockets.size() - 1; i >= 0; --i) {
        Watched& watched = m_sockets[i];
        if (!watched.socket || watched.socket->socketDescriptor() < 0) {
            m_sockets.removeAt(i);
            continue;
        }
        qint64 sinceLastAck = 0;
        if (!TcpLiveness::waitingForPeer(watched.socket->socketDescriptor(), &sinceLastAck)) {
            watched.waitingSinceMs = -1;
            continue;
        }
        if (watched.waitingSinceMs < 0)
            watched.waitingSinceMs = now;
        if (sinceLastAck >= boundMs && now - watched.waitingSinceMs >= boundMs)
            gone.append(watched.socket);
    }
    for (QAbstractSocket* socket : gone) {
        unwatch(socket);
        emit peerGone(socket);
    }
    if (m_sockets.isEmpty())
        m_timer->stop();
}
