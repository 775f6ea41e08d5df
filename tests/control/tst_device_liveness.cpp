// Devices on TCP 5000 whose cable is pulled, on a LAN of network namespaces: the host finds a
// module gone within the gone-peer bound (shortened through QV_GONE_PEER_SECONDS), logs it once,
// sends its commands the offline way, and takes the module back at once when it returns from a
// new port, with no stale connection left. Beside it, live modules keep their connections however
// long they stay idle.
#include "captured_log.h"
#include "device_sender.h"
#include "hall_network.h"
#include "packet_drop.h"
#include "tcp_client.h"
#include "tcp_server.h"
#include "tcpliveness.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/socket.h>

namespace {

const QString kHost = HallNetwork::address(1);

// A module that loses its power: its end of the connection vanishes, and the reset it would send
// goes nowhere while the cable is out.
void cutPower(QTcpSocket* socket)
{
    const linger reset{1, 0};
    setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket->abort();
}

// Each test (and row) has a module address of its own on the module PC, so what one leaves
// behind when it fails does not count in the next.
constexpr int kFirstModule = 2;
constexpr int kModuleAddresses = 16;

}  // namespace

class TestDeviceLiveness : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    int m_pc = -1;
    Tcp_Server* m_server = nullptr;
    int m_nextModule = kFirstModule;
    QString m_module;

    quint64 moduleKey(quint16 port) const { return Tcp_Server::clientKey(m_module, port); }

    // Lines that tell of the end of the connection from this module port.
    int endLines(const CapturedLog& log, quint16 port) const
    {
        int count = log.holding(QStringLiteral("%1:%2 掉线了").arg(m_module).arg(port)).size();
        count += log.holding(QStringLiteral("连接中断 %1").arg(moduleKey(port))).size();
        return count;
    }

    // Connections the host holds from the module's address.
    int moduleConnections()
    {
        const quint64 address = moduleKey(0);
        int count = 0;
        for (quint64 key : m_server->clientKeys())
            count += (key & ~quint64(0xFFFF)) == address ? 1 : 0;
        return count;
    }

    qint64 boundMs() const { return qint64(TcpLiveness::boundSeconds()) * 1000; }

    // A module connected from its port on the module PC; null unless the host filed it.
    std::unique_ptr<QTcpSocket> connectModule(quint16 port)
    {
        auto socket = std::make_unique<QTcpSocket>();
        bool bound = false;
        if (!m_network.insidePc(m_pc, [&] { bound = socket->bind(QHostAddress(m_module), port); }) || !bound) {
            qWarning() << "bind" << port << socket->errorString();
            return nullptr;
        }
        socket->connectToHost(QHostAddress(kHost), Tcp_Server::kPort);
        if (!socket->waitForConnected(5000)) {
            qWarning() << "connect" << socket->errorString();
            return nullptr;
        }
        return QTest::qWaitFor([&] { return m_server->clientKeys().contains(moduleKey(port)); }, 5000)
                   ? std::move(socket)
                   : nullptr;
    }

    bool filed(quint16 port) { return m_server->clientKeys().contains(moduleKey(port)); }

    // What the module PC sent with its cable out waits for the host's hardware address and would
    // leave once the cable is back; a restarted module sends nothing of the old connection.
    bool forgetUnsentPackets()
    {
        QProcess flush;
        flush.start(QStringLiteral("nsenter"),
                    m_network.inPc(m_pc, QStringLiteral("ip"), {QStringLiteral("neigh"), QStringLiteral("flush"),
                                                                 QStringLiteral("dev"), QStringLiteral("eth0")}));
        return flush.waitForFinished(10000) && flush.exitStatus() == QProcess::NormalExit && flush.exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(kHost, &error), qPrintable(error));
        QStringList addresses;
        for (int i = 0; i < kModuleAddresses; ++i)
            addresses << HallNetwork::address(kFirstModule + i);
        m_pc = m_network.addPc(addresses, &error);
        QVERIFY2(m_pc >= 0, qPrintable(error));
        // First asked for from another thread, as a smart-switch command on the UDP thread may.
        std::unique_ptr<QThread> asker(QThread::create([this] { m_server = Tcp_Server::instance(); }));
        asker->start();
        QVERIFY(asker->wait(10000));
        QCOMPARE(m_server->thread(), QThread::currentThread());
        m_server->startListening();
        QTRY_VERIFY(m_server->isListening());
    }

    void init()
    {
        QVERIFY(m_nextModule < kFirstModule + kModuleAddresses);
        m_module = HallNetwork::address(m_nextModule++);
    }

    void cleanup()
    {
        QVERIFY(m_network.setLinkUp(m_pc, true));
        QVERIFY(packetdrop::passAll(m_network, m_pc));
    }

    // The cable goes with the module idle (only keepalive can tell) or with commands waiting in
    // the kernel for an acknowledgement that never comes; or the host is busy past the bound, and
    // the next command must find the module offline before any check has looked.
    void vanishedModuleGoesOfflineWithinTheBound_data()
    {
        QTest::addColumn<int>("commands");
        QTest::addColumn<bool>("loopBusy");
        QTest::newRow("idle") << 0 << false;
        QTest::newRow("commands waiting") << 5 << false;
        QTest::newRow("next command after the bound") << 1 << true;
    }

    void vanishedModuleGoesOfflineWithinTheBound()
    {
        QFETCH(int, commands);
        QFETCH(bool, loopBusy);
        CapturedLog log;
        const quint16 port = quint16(41001 + commands);
        auto module = connectModule(port);
        QVERIFY(module);

        QVERIFY(m_network.setLinkUp(m_pc, false));
        QElapsedTimer sinceCut;
        sinceCut.start();
        cutPower(module.get());
        QVERIFY(forgetUnsentPackets());
        // Within the bound nobody can tell a slow module from a gone one.
        for (int i = 0; i < commands; ++i) {
            QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("fens##1")}));
            QTest::qWait(200);
        }

        if (loopBusy) {
            QThread::msleep(quint64(boundMs() + 500));
            QVERIFY(filed(port));
            // A switch command finds it offline, and a forward command does not write to it.
            QVERIFY(!m_server->hasClient(moduleKey(port)));
            QVERIFY(!m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("fens##1")}));
        }
        // Keepalive ends an idle one within the bound; unacknowledged commands end theirs once
        // they have waited the bound, found by a watch that looks a twelfth of it apart.
        QTRY_VERIFY_WITH_TIMEOUT(!filed(port), int(boundMs() * 3 / 2 + 4000));
        QVERIFY2(sinceCut.elapsed() >= boundMs() / 2, qPrintable(QString::number(sinceCut.elapsed())));
        QCOMPARE(log.holding(QStringLiteral("%1:%2 掉线了").arg(m_module).arg(port)).size(), 1);
        QCOMPARE(endLines(log, port), 1);
        QVERIFY(!m_server->hasClient(moduleKey(port)));
        QVERIFY(!m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("lost")}));

        // Its commands now go the way of a module not connected: a connection of the host's own.
        QVERIFY(m_network.setLinkUp(m_pc, true));
        QTcpServer device;
        bool listening = false;
        QVERIFY(m_network.insidePc(m_pc, [&] { listening = device.listen(QHostAddress(m_module), port); }));
        QVERIFY2(listening, qPrintable(device.errorString()));
        DeviceSender::instance()->sendTcp(m_module, port, {QByteArrayLiteral("AB"), QByteArrayLiteral("CD")});
        QTRY_VERIFY(device.hasPendingConnections());
        QTcpSocket* own = device.nextPendingConnection();
        QTRY_COMPARE(own->bytesAvailable(), qint64(4));
        QCOMPARE(own->readAll(), QByteArray("ABCD"));
        QTRY_COMPARE(log.holding(QStringLiteral("发送指令关所有电源成功！")).size(), 1);
        device.close();

        // Back from a new port: taken at once, and nothing of the old one is left.
        auto back = connectModule(port + 100);
        QVERIFY(back);
        QVERIFY(m_server->hasClient(moduleKey(port + 100)));
        QCOMPARE(moduleConnections(), 1);
        QCOMPARE(endLines(log, port), 1);
        back->disconnectFromHost();
        QTRY_COMPARE(moduleConnections(), 0);
    }

    // A module back from a new port, three times: after a restart with its cable out (the old
    // connection answers the host's question with a reset), or behind a NAT mapping that expired
    // (nothing of the old connection reaches the host any more, so it answers nothing). The
    // host must not wait for keepalive to end the old connection: it asks the address's other
    // connections for a sign of life at once, and ends the stale one within about 4 s of the
    // question, with one line, whatever that connection did before. A live connection of the
    // same address answers and stays, and commands then reach the new connection.
    void moduleBackFromANewPortReplacesItsStaleConnection_data()
    {
        QTest::addColumn<int>("commands");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("stale connection idle, reset") << 0 << false;
        QTest::newRow("stale connection with commands waiting, reset") << 2 << false;
        QTest::newRow("stale connection idle, dropped") << 0 << true;
        QTest::newRow("stale connection with commands waiting, dropped") << 2 << true;
    }

    void moduleBackFromANewPortReplacesItsStaleConnection()
    {
        QFETCH(int, commands);
        QFETCH(bool, dropped);
        CapturedLog log;
        const quint16 base = quint16(42000 + commands * 100 + (dropped ? 1000 : 0));
        auto sibling = connectModule(base);
        QVERIFY(sibling);
        quint16 port = base + 1;
        auto module = connectModule(port);
        QVERIFY(module);

        std::vector<std::unique_ptr<QTcpSocket>> behindNat;
        for (int reboot = 0; reboot < 3; ++reboot) {
            if (dropped) {
                // It keeps its socket, but nothing of it reaches the host: commands written now
                // wait for acknowledgements that never come.
                QVERIFY(packetdrop::dropFrom(m_network, m_pc, {port}));
                for (int i = 0; i < commands; ++i)
                    QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("fens##2")}));
                behindNat.push_back(std::move(module));
            } else {
                QVERIFY(m_network.setLinkUp(m_pc, false));
                for (int i = 0; i < commands; ++i)
                    QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("fens##2")}));
                cutPower(module.get());
                QVERIFY(forgetUnsentPackets());
                QVERIFY(m_network.setLinkUp(m_pc, true));
            }

            const quint16 stale = port;
            port = quint16(port + 1);
            module = connectModule(port);
            QVERIFY(module);
            QElapsedTimer sinceBack;
            sinceBack.start();
            // Well before keepalive would look at it (half the bound, in the full-bound run).
            QTRY_VERIFY_WITH_TIMEOUT(!filed(stale), Tcp_Client::kChallengeMs + 5000);
            if (dropped) {
                QVERIFY2(sinceBack.elapsed() < Tcp_Client::kChallengeMs + 2000, qPrintable(QString::number(sinceBack.elapsed())));
                QCOMPARE(log.holding(QStringLiteral("%1:%2 掉线了（模块已从新端口重新连接").arg(m_module).arg(stale)).size(), 1);
            }
            QCOMPARE(endLines(log, stale), 1);
            QCOMPARE(moduleConnections(), 2);
            QVERIFY(filed(base));
            QVERIFY(filed(port));
            // A command for the old port now goes the offline way; the new connection takes its own.
            QVERIFY(!m_server->sendToClient(moduleKey(stale), {QByteArrayLiteral("old")}));
            QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("new")}));
            QTRY_COMPARE(module->bytesAvailable(), qint64(3));
            QCOMPARE(module->readAll(), QByteArray("new"));
        }
        // The old connections behind the NAT heard of their end: a reset, not more commands.
        for (const auto& old : behindNat)
            QTRY_COMPARE(old->state(), QAbstractSocket::UnconnectedState);

        // The live one was never ended, and commands still reach both.
        QCOMPARE(endLines(log, base), 0);
        QVERIFY(m_server->sendToClient(moduleKey(base), {QByteArrayLiteral("still")}));
        QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("back")}));
        QTRY_COMPARE(sibling->bytesAvailable(), qint64(5));
        QTRY_COMPARE(module->bytesAvailable(), qint64(4));
        sibling->disconnectFromHost();
        module->disconnectFromHost();
        QTRY_COMPARE(moduleConnections(), 0);
    }

    // A module's connections on a link that loses packets at random each way (Wi-Fi, a busy
    // router): three live and idle, and a fourth that comes back from a new port every second or
    // two, every fourth time with its old connection stale behind a NAT (nothing of it reaches
    // the host). Each return asks the three again, and at 5 % a single probe, or its answer, is
    // lost about one time in ten: none may be ended (at most one in a thousand questions may go
    // unheard), and each stale one still ends within about the answer window.
    void liveConnectionsStayOnALossyLink_data()
    {
        QTest::addColumn<int>("lossPercent");
        QTest::addColumn<int>("endedAllowed");
        QTest::newRow("1 % each way") << 1 << 0;
        QTest::newRow("3 % each way") << 3 << 1;
        QTest::newRow("5 % each way") << 5 << 1;
    }

    void liveConnectionsStayOnALossyLink()
    {
        // With the shortened bound the modules' own keepalive would probe them meanwhile.
        if (TcpLiveness::boundSeconds() < 60)
            QSKIP("needs the full bound");
        QFETCH(int, lossPercent);
        QFETCH(int, endedAllowed);
        constexpr int kReturns = 12;
        CapturedLog log;
        const quint16 base = quint16(46000 + lossPercent * 100);
        std::vector<std::unique_ptr<QTcpSocket>> live;
        for (quint16 port = base; port < base + 3; ++port) {
            live.push_back(connectModule(port));
            QVERIFY(live.back());
        }
        quint16 port = quint16(base + 10);
        auto fourth = connectModule(port);
        QVERIFY(fourth);
        QVERIFY(packetdrop::lossy(m_network, m_pc, Tcp_Server::kPort, lossPercent));
        QTest::qWait(1000);

        std::vector<std::unique_ptr<QTcpSocket>> behindNat;
        int questions = 0;
        for (int back = 0; back < kReturns; ++back) {
            const bool stale = back % 4 == 3;
            const quint16 old = port;
            if (stale) {
                QVERIFY(packetdrop::dropFrom(m_network, m_pc, {old}));
                behindNat.push_back(std::move(fourth));
            } else {
                fourth->disconnectFromHost();
                QTRY_VERIFY_WITH_TIMEOUT(!filed(old), 10000);
            }
            port = quint16(port + 1);
            fourth = connectModule(port);
            QVERIFY(fourth);
            QElapsedTimer sinceBack;
            sinceBack.start();
            for (quint16 livePort = base; livePort < base + 3; ++livePort)
                questions += filed(livePort) ? 1 : 0;
            if (stale) {
                QTRY_VERIFY_WITH_TIMEOUT(!filed(old), Tcp_Client::kChallengeMs + 5000);
                QVERIFY2(sinceBack.elapsed() < Tcp_Client::kChallengeMs + 2000, qPrintable(QString::number(sinceBack.elapsed())));
                QCOMPARE(log.holding(QStringLiteral("%1:%2 掉线了（模块已从新端口重新连接").arg(m_module).arg(old)).size(), 1);
            }
            // Idle again before the next return.
            QTest::qWait(1000);
        }
        int ended = 0;
        for (quint16 livePort = base; livePort < base + 3; ++livePort)
            ended += endLines(log, livePort);
        QVERIFY2(ended <= endedAllowed, qPrintable(QStringLiteral("%1 of %2 questions").arg(ended).arg(questions)));
        QCOMPARE(moduleConnections(), 4 - ended);

        QVERIFY(packetdrop::passAll(m_network, m_pc));
        for (quint16 livePort = base; livePort < base + 3; ++livePort) {
            if (filed(livePort))
                QVERIFY(m_server->sendToClient(moduleKey(livePort), {QByteArrayLiteral("still")}));
        }
        for (const auto& socket : live) {
            if (filed(socket->localPort()))
                QTRY_COMPARE(socket->bytesAvailable(), qint64(5));
            socket->disconnectFromHost();
        }
        fourth->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(moduleConnections(), 0, 10000);
    }

    // Neighbour: a device server with four serial ports holds a connection from each port of one
    // address. Each in turn closes and comes back from a new port; every time the others are
    // asked for a sign of life, answer and stay, idle or just written to, and commands reach all.
    void connectionsOfOneDeviceServerStayThroughEachOthersReconnects()
    {
        CapturedLog log;
        std::vector<quint16> ports = {44001, 44002, 44003, 44004};
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (quint16 port : ports) {
            sockets.push_back(connectModule(port));
            QVERIFY(sockets.back());
        }
        for (size_t i = 0; i < ports.size(); ++i) {
            // One of the others has just been written to: its answer is the acknowledgement.
            const size_t written = (i + 1) % ports.size();
            QVERIFY(m_server->sendToClient(moduleKey(ports[written]), {QByteArrayLiteral("w")}));
            const quint16 old = ports[i];
            sockets[i]->disconnectFromHost();
            QTRY_VERIFY(!filed(old));
            ports[i] = quint16(old + 10);
            sockets[i] = connectModule(ports[i]);
            QVERIFY(sockets[i]);
            // Past the time an answer may take.
            QTest::qWait(Tcp_Client::kChallengeMs + 1000);
            QCOMPARE(moduleConnections(), int(ports.size()));
            for (size_t j = 0; j < ports.size(); ++j) {
                QVERIFY(filed(ports[j]));
                QCOMPARE(endLines(log, ports[j]), 0);
            }
            QTRY_COMPARE(sockets[written]->bytesAvailable(), qint64(1));
            sockets[written]->readAll();
        }
        for (size_t j = 0; j < ports.size(); ++j)
            QVERIFY(m_server->sendToClient(moduleKey(ports[j]), {QByteArrayLiteral("all")}));
        for (const auto& socket : sockets)
            QTRY_COMPARE(socket->bytesAvailable(), qint64(3));
        QCOMPARE(log.holding(QStringLiteral("掉线了")).size(), 0);
        for (const auto& socket : sockets)
            socket->disconnectFromHost();
        QTRY_COMPARE(moduleConnections(), 0);
    }

    // Neighbour: a live module stays connected through several bounds of silence, and through a
    // spell where only it talks (the host hears it but writes nothing, so nothing of the host's
    // is acknowledged meanwhile); then a command reaches it on the same connection.
    void liveModuleKeepsItsIdleConnection()
    {
        if (TcpLiveness::boundSeconds() > 10)
            QSKIP("needs the shortened bound");
        CapturedLog log;
        QSignalSpy accepted(m_server, &Tcp_Server::clientAccepted);
        const quint16 port = 43001;
        auto module = connectModule(port);
        QVERIFY(module);
        QCOMPARE(accepted.size(), 1);
        auto* client = accepted.at(0).at(0).value<Tcp_Client*>();
        QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("hello")}));
        QTRY_COMPARE(module->bytesAvailable(), qint64(5));
        module->readAll();

        QTest::qWait(int(boundMs() * 3));
        for (int i = 0; i < 6; ++i) {
            module->write("ping");
            QVERIFY(module->waitForBytesWritten(2000));
            QTest::qWait(int(boundMs() / 3));
        }
        QVERIFY(m_server->hasClient(moduleKey(port)));
        QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("fens##3")}));
        QVERIFY(m_server->sendToClient(moduleKey(port), {QByteArrayLiteral("fenx##3")}));
        QTRY_COMPARE(module->bytesAvailable(), qint64(14));
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(moduleConnections(), 1);
        QVERIFY(filed(port));
        QVERIFY(client->socket()->state() == QAbstractSocket::ConnectedState);
        QCOMPARE(endLines(log, port), 0);
        module->disconnectFromHost();
        QTRY_COMPARE(moduleConnections(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDeviceLiveness)
#include "tst_device_liveness.moc"
