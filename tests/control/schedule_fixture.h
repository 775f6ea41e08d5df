#pragma once

// Shared by the schedule tests: timers and points written to the real database, and a UDP
// listener whose datagrams are read up to a marker, so "nothing arrived" needs no waiting; and
// for any test with its own UDP socket, the datagrams it got.
#include "helper_sql.h"
#include "timer_control.h"
#include "timer_point.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QString>
#include <QUdpSocket>

namespace schedulefixture {

struct PointRow
{
    int sn;
    int interval;
    QString commands;
};

struct TimerRow
{
    int sn;
    bool enabled;
    QList<PointRow> points;
};

// Replaces every timer and point in the database.
inline bool storeTimers(const QList<TimerRow>& rows)
{
    QList<Timer_Control*> timers;
    for (const TimerRow& row : rows) {
        auto* timer = new Timer_Control();
        timer->setSn(row.sn);
        timer->setTimerName(QStringLiteral("t%1").arg(row.sn));
        timer->setIsExecStartTime(row.enabled);
        QList<Timer_Point*> points;
        for (const PointRow& p : row.points) {
            auto* point = new Timer_Point();
            point->setSn(p.sn);
            point->setTimerSn(row.sn);
            point->setTimerInterval(p.interval);
            point->setIpCmdArray(p.commands);
            points << point;
        }
        timer->setPoints(points);
        timers << timer;
    }
    const bool ok = Helper_Sql::instance()->replaceTimers(timers);
    for (Timer_Control* timer : timers) {
        qDeleteAll(timer->points());
        delete timer;
    }
    return ok;
}

// One command-list entry: flags♀address♀port♀command.
inline QString entry(int flags, const QString& address, int port, const QString& command)
{
    const QChar field = Timer_Point::FieldSeparator;
    return QString::number(flags) + field + address + field + QString::number(port) + field + command;
}

inline QString entries(const QStringList& list)
{
    return list.join(Timer_Point::EntrySeparator);
}

class UdpSink
{
public:
    explicit UdpSink(quint16 port = 0) { m_socket.bind(QHostAddress::LocalHost, port); }
    bool isBound() const { return m_socket.state() == QAbstractSocket::BoundState; }
    quint16 port() const { return m_socket.localPort(); }

    // Every datagram that arrived before this call, in order. Loopback delivers a datagram into
    // the receiving queue before the send returns, so a marker sent now comes after all of them.
    QList<QByteArray> drain()
    {
        static const QByteArray kMarker("--marker--");
        QUdpSocket sender;
        sender.writeDatagram(kMarker, QHostAddress::LocalHost, port());
        QList<QByteArray> received;
        for (int waits = 0; waits < 50; ++waits) {
            while (m_socket.hasPendingDatagrams()) {
                const QByteArray data = m_socket.receiveDatagram().data();
                if (data == kMarker)
                    return received;
                received << data;
            }
            m_socket.waitForReadyRead(100);
        }
        received << QByteArrayLiteral("<marker lost>");
        return received;
    }

    QUdpSocket& socket() { return m_socket; }

private:
    QUdpSocket m_socket;
};

// The datagrams pending on the socket now.
inline QList<QByteArray> datagramsOf(QUdpSocket* socket)
{
    QList<QByteArray> datagrams;
    while (socket->hasPendingDatagrams())
        datagrams << socket->receiveDatagram().data();
    return datagrams;
}

// The first `count` datagrams to arrive, or fewer after five seconds without one. Loopback
// datagrams are queued by the time the send returns, so with a count of 0 this takes what was sent.
inline QList<QByteArray> waitForDatagrams(QUdpSocket* socket, int count)
{
    QList<QByteArray> datagrams = datagramsOf(socket);
    while (datagrams.size() < count && socket->waitForReadyRead(5000))
        datagrams += datagramsOf(socket);
    return datagrams;
}

}  // namespace schedulefixture
