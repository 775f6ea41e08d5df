#pragma once

// A TCP device on the hall's network as a test plays it: a listener in this test's namespace, or
// inside a PC, keeping each connection's bytes with the times it came and its first bytes came
// on the test's clock, in the order the connections came.
#include "hall_network.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

class TcpDevice
{
public:
    TcpDevice(quint16 port, const QElapsedTimer& clock, const HallNetwork* network = nullptr, int pc = -1)
        : m_clock(clock)
    {
        if (network)
            network->insidePc(pc, [&] { m_server.listen(QHostAddress::AnyIPv4, port); });
        else
            m_server.listen(QHostAddress::AnyIPv4, port);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                const int index = data.size();
                data << QByteArray();
                times << -1;
                acceptedAt << m_clock.elapsed();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, index] {
                    if (times[index] < 0)
                        times[index] = m_clock.elapsed();
                    data[index] += socket->readAll();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }

    // The connections that brought bytes, and when their first bytes came.
    QList<QByteArray> received() const
    {
        QList<QByteArray> got;
        for (const QByteArray& bytes : data) {
            if (!bytes.isEmpty())
                got << bytes;
        }
        return got;
    }
    QList<qint64> receivedAt() const
    {
        QList<qint64> got;
        for (int i = 0; i < data.size(); ++i) {
            if (!data.at(i).isEmpty())
                got << times.at(i);
        }
        return got;
    }

    // When the connections that brought bytes came: a sender that starts a TCP command before a
    // datagram, without waiting for the connect, has its connection come first and its bytes
    // maybe after the datagram.
    QList<qint64> connectedAt() const
    {
        QList<qint64> got;
        for (int i = 0; i < data.size(); ++i) {
            if (!data.at(i).isEmpty())
                got << acceptedAt.at(i);
        }
        return got;
    }

    QList<QByteArray> data;
    QList<qint64> times;
    QList<qint64> acceptedAt;

private:
    const QElapsedTimer& m_clock;
    QTcpServer m_server;
};
