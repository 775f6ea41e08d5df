#pragma once

// A terminal PC as the host sees it, played inside its own network namespace: a connection to
// the host's TCP 7123 from the terminal's address (so the host counts it online), and listeners
// on UDP 6123 for shutdown datagrams and on UDP 45676 for Wake-on-LAN packets. After a shutdown
// datagram it drops its connection, as a PC going down does, unless it is told to stay online.
#include "hall_network.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

class FakeTerminal
{
public:
    static constexpr quint16 kHostPort = 7123;
    static constexpr quint16 kCommandPort = 6123;
    static constexpr quint16 kWakePort = 45676;

    // clock: the test's clock; each datagram is stamped with its elapsed time on arrival.
    FakeTerminal(const HallNetwork& network, int pc, const QElapsedTimer& clock, bool staysOnline)
        : m_network(network), m_pc(pc), m_clock(clock), m_staysOnline(staysOnline)
    {
        m_retry.setSingleShot(true);
        m_retry.setInterval(200);
        QObject::connect(&m_retry, &QTimer::timeout, [this] { connectOnce(); });
    }

    // Binds both listeners inside the PC.
    bool listen()
    {
        bool bound = false;
        const bool inside = m_network.insidePc(m_pc, [&] {
            bound = m_commands.bind(QHostAddress::AnyIPv4, kCommandPort) && m_wake.bind(QHostAddress::AnyIPv4, kWakePort);
        });
        QObject::connect(&m_commands, &QUdpSocket::readyRead, [this] { readCommands(); });
        QObject::connect(&m_wake, &QUdpSocket::readyRead, [this] {
            while (m_wake.hasPendingDatagrams()) {
                wakePackets << m_wake.receiveDatagram().data();
                wakeTimes << m_clock.elapsed();
            }
        });
        return inside && bound;
    }

    // Connects to the host's 7123, again every 200 ms until it is up (the host may still be
    // starting), and writes `hello` (a whole request frame, if any) on each new connection.
    // Wait for isOnline().
    void goOnline(const QHostAddress& host, const QByteArray& hello = QByteArray())
    {
        m_host = host;
        m_hello = hello;
        m_wantOnline = true;
        if (!isOnline())
            connectOnce();
    }

    void setStaysOnline(bool stays) { m_staysOnline = stays; }

    bool isOnline() const { return m_link && m_link->state() == QAbstractSocket::ConnectedState; }
    // The connection was dropped (or never came).
    void dropConnection()
    {
        m_wantOnline = false;
        if (m_link)
            m_link->abort();
    }

    // Arrival times of the shutdown datagrams; anything else that came to 6123.
    QList<qint64> shutdowns;
    QList<QByteArray> otherCommands;
    QList<QByteArray> wakePackets;
    QList<qint64> wakeTimes;

private:
    void connectOnce()
    {
        if (!m_wantOnline)
            return;
        if (m_link) {
            QObject::disconnect(m_link.get(), nullptr, nullptr, nullptr);
            m_link->abort();
            m_link.release()->deleteLater();
        }
        m_link = std::make_unique<QTcpSocket>();
        QTcpSocket* link = m_link.get();
        QObject::connect(link, &QAbstractSocket::errorOccurred, [this, link] {
            if (link->state() != QAbstractSocket::ConnectedState && m_wantOnline && !m_retry.isActive())
                m_retry.start();
        });
        QObject::connect(link, &QAbstractSocket::connected, [this, link] {
            if (!m_hello.isEmpty())
                link->write(m_hello);
        });
        // The socket is made inside the PC, so the connection comes from the terminal's address.
        m_network.insidePc(m_pc, [&] { link->connectToHost(m_host, kHostPort); });
    }

    void readCommands()
    {
        while (m_commands.hasPendingDatagrams()) {
            const QByteArray data = m_commands.receiveDatagram().data();
            if (data != QByteArrayLiteral("OPOF0101##")) {
                otherCommands << data;
                continue;
            }
            shutdowns << m_clock.elapsed();
            if (!m_staysOnline)
                dropConnection();
        }
    }

    const HallNetwork& m_network;
    int m_pc;
    const QElapsedTimer& m_clock;
    bool m_staysOnline;
    bool m_wantOnline = false;
    QHostAddress m_host;
    QByteArray m_hello;
    QUdpSocket m_commands;
    QUdpSocket m_wake;
    QTimer m_retry;
    std::unique_ptr<QTcpSocket> m_link;
};
