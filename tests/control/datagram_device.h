#pragma once

// A device on the hall's network as a test plays it: a UDP listener in this test's namespace, or
// inside a PC, keeping each datagram with its arrival time on the test's clock.
#include "hall_network.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QUdpSocket>

class DatagramDevice
{
public:
    DatagramDevice(quint16 port, const QElapsedTimer& clock, const HallNetwork* network = nullptr, int pc = -1)
        : m_clock(clock)
    {
        if (network)
            network->insidePc(pc, [&] { m_socket.bind(QHostAddress::AnyIPv4, port); });
        else
            m_socket.bind(QHostAddress::AnyIPv4, port);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_socket.receiveDatagram();
                data << datagram.data();
                times << m_clock.elapsed();
                destinations << datagram.destinationAddress();
            }
        });
    }

    bool isBound() const { return m_socket.state() == QAbstractSocket::BoundState; }
    void clear()
    {
        data.clear();
        times.clear();
        destinations.clear();
    }

    QList<QByteArray> data;
    QList<qint64> times;
    // The address each datagram was sent to (a broadcast address, say).
    QList<QHostAddress> destinations;

private:
    const QElapsedTimer& m_clock;
    QUdpSocket m_socket;
};
