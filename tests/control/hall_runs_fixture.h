#pragma once

// Shared by the hall tests that play the host in this test's own namespace: commands to its own
// UDP 6123, the terminals it counts online, a close-hall list of one datagram (a DatagramDevice
// hears it) and the host's servers on short timings.
#include "datagram_device.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "udp_server.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QUdpSocket>
#include <QtTest>

namespace hallruns {

const QByteArray kCloseListCommand = QByteArrayLiteral("CLOSE-HALL");

// A datagram to this PC's own command port, as a control panel sends it.
inline void sendToOwnPort(const QByteArray& datagram)
{
    QUdpSocket socket;
    socket.writeDatagram(datagram, QHostAddress::LocalHost, Udp_Server::kPort);
}

inline int onlineInHostMap(SysEnvironment* env)
{
    QMutexLocker lock(&env->recordMapsLock());
    int online = 0;
    for (const QSharedPointer<M_Terminal>& terminal : qAsConst(*env->terminals()))
        online += terminal->isOnline() ? 1 : 0;
    return online;
}

// The close-hall list: one row that sends kCloseListCommand to 127.0.0.1 at the port.
inline bool storeCloseList(quint16 port)
{
    M_Forward close;
    close.setForwardName(QStringLiteral("power"));
    close.setFunctionNumber(M_Forward::BeforeClosing | M_Forward::Udp);
    close.setUdpAddress(QStringLiteral("127.0.0.1"));
    close.setUdpPort(port);
    close.setForwardCmd(QString::fromLatin1(kCloseListCommand));
    return Helper_Sql::instance()->insertForward(&close);
}

// The host's message server, and its command server on UDP 6123 with these timings; nullptr when
// the port could not be had.
inline Udp_Server* startServers(const Udp_Server::Timings& timings)
{
    Tcp_MessagePush_Server::instance();
    Udp_Server* server = Udp_Server::instance();
    server->setTimings(timings);
    server->start();
    return QTest::qWaitFor([server] { return server->isBound(); }, 5000) ? server : nullptr;
}

}  // namespace hallruns
