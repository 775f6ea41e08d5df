// The plain TCP command server on port 5000, with real loopback connections: listening while the
// port is held elsewhere, commands handed to the hub, the connection map and its keys, writes
// from other threads, and many connections coming and going.
#include "command_hub.h"
#include "tcp_client.h"
#include "tcp_server.h"

#include <QDir>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

namespace {

// Adds user and system CPU time of the whole process in milliseconds, so a test can tell waiting
// on a timer from spinning in a loop.
qint64 cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Ends the connection with a reset, as a device that restarts does: no TIME_WAIT keeps the local
// port, so the next connection can come from the same one.
void resetConnection(QTcpSocket* socket)
{
    // Lingering switched on with a zero timeout is what makes the close below send a reset instead
    // of a normal shutdown.
    const linger reset{1, 0};
    setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket->abort();
}

// Counts the descriptors open in this process; comparing a count taken before with one taken after
// shows any socket left open.
int openFileCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

}  // namespace

class TestTcpServer : public QObject
{
    Q_OBJECT
private:
    // Points at the process-wide instance, so state such as listening and the connection map
    // carries over from one test function to the next.
    Tcp_Server* m_server = nullptr;

    // A client of port 5000, from `localPort` when given; null unless the server filed it.
    std::unique_ptr<QTcpSocket> connectClient(quint16 localPort = 0)
    {
        // Listening is requested on every call and awaited up to 5 s, so any test can be the first
        // to need a listening server.
        m_server->startListening();
        if (!QTest::qWaitFor([&] { return m_server->isListening(); }, 5000)) {
            qWarning("not listening");
            return nullptr;
        }
        auto socket = std::make_unique<QTcpSocket>();
        if (localPort && !socket->bind(QHostAddress(QStringLiteral("127.0.0.1")), localPort)) {
            qWarning() << "bind" << socket->errorString();
            return nullptr;
        }
        socket->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), Tcp_Server::kPort);
        if (!socket->waitForConnected(5000)) {
            qWarning() << "connect" << socket->errorString();
            return nullptr;
        }
        const quint64 key = Tcp_Server::clientKey(0x7F000001, socket->localPort());
        return QTest::qWaitFor([&] { return m_server->hasClient(key); }, 5000) ? std::move(socket) : nullptr;
    }

private slots:
    // Qt Test runs the slots in the order they are declared, and the first test depends on this
    // instance never having listened.
    void initTestCase() { m_server = Tcp_Server::instance(); }

    // First: the one server of the process has not listened yet.
    void listensOnceThePortIsFreeWithoutSpinning()
    {
        QVERIFY(!m_server->isListening());
        QTcpServer holder;
        // Holding port 5000 on every address makes each listen attempt by the server fail until
        // close() below.
        QVERIFY(holder.listen(QHostAddress::Any, Tcp_Server::kPort));

        // The warning is expected while the port is held; ignoring it stops Qt Test from counting
        // it as unexpected output.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^TCP端口5000监听失败")));
        const qint64 cpuBefore = cpuMs();
        m_server->startListening();
        QVERIFY(!m_server->isListening());
        QTest::qWait(2500);
        QVERIFY(!m_server->isListening());
        // Four attempts at most in 2.5 s, with under 500 ms of CPU, shows that retries are paced
        // by a timer rather than looping.
        QVERIFY2(m_server->listenAttempts() <= 4, qPrintable(QString::number(m_server->listenAttempts())));
        QVERIFY2(cpuMs() - cpuBefore < 500, qPrintable(QString::number(cpuMs() - cpuBefore)));

        holder.close();
        QTRY_VERIFY_WITH_TIMEOUT(m_server->isListening(), 5000);
        QVERIFY(connectClient());
    }

    void keysOfConfiguredAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<quint64>("key");
        QTest::newRow("loopback") << "127.0.0.1" << 40001 << Q_UINT64_C(0x7F0000019C41);
        // 0xFFFFFFFF shifted left 16 bits needs 48 bits; the expected key shows the shift is done
        // in 64 bits.
        QTest::newRow("top address, no 32-bit wrap") << "255.255.255.255" << 65535 << Q_UINT64_C(0xFFFFFFFFFFFF);
        QTest::newRow("not an address") << "relay-1" << 5 << Q_UINT64_C(5);
        QTest::newRow("IPv6") << "::1" << 7 << Q_UINT64_C(7);
    }

    void keysOfConfiguredAddresses()
    {
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(quint64, key);
        QCOMPARE(Tcp_Server::clientKey(address, port), key);
    }

    // Each expected command is the upper-case hex of the bytes received. In these rows, nothing
    // comes out below 10 bytes. Once there are 10 or more, everything buffered comes out as one
    // command, as with 12 bytes from 6+6 and 20 bytes from two codes sent together.
    void commandsFromAPeer_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("commands");
        QTest::newRow("code in one piece") << QList<QByteArray>{"OPOF0101##"}
                                           << QStringList{QStringLiteral("4F504F46303130312323")};
        QTest::newRow("6 then 6 bytes") << QList<QByteArray>{"OPOF01", "01##AB"}
                                        << QStringList{QStringLiteral("4F504F46303130312323414"
                                                                      "2")};
        QTest::newRow("two codes at once") << QList<QByteArray>{"OPOF0101##OPRE0202##"}
                                           << QStringList{QStringLiteral("4F504F46303130312323"
                                                                         "4F50524530323032"
                                                                         "2323")};
        QTest::newRow("9 bytes wait") << QList<QByteArray>{"OPOF0101#"} << QStringList{};
        QTest::newRow("binary bytes") << QList<QByteArray>{QByteArray("\x00\xff\x10\x01\x02\x03\x04\x05\x06\x07", 10)}
                                      << QStringList{QStringLiteral("00FF1001020304050607")};
    }

    void commandsFromAPeer()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, commands);
        auto client = connectClient();
        QVERIFY(client);
        // The spy is made after connecting, so it counts only the commands from this row's bytes.
        QSignalSpy spy(Command_Hub::instance(), &Command_Hub::Exec_Command);
        for (int i = 0; i < pieces.size(); ++i) {
            client->write(pieces.at(i));
            QVERIFY(client->waitForBytesWritten(5000));
            // Nothing may come out before the last piece is in.
            if (i + 1 < pieces.size())
                QVERIFY(!spy.wait(200));
        }
        // With no command expected, silence for 300 ms is taken as proof that the bytes are still
        // held.
        if (commands.isEmpty())
            QVERIFY(!spy.wait(300));
        else
            QTRY_COMPARE_WITH_TIMEOUT(spy.size(), commands.size(), 5000);
        QStringList received;
        for (const QList<QVariant>& call : qAsConst(spy))
            received << call.at(0).toString();
        QCOMPARE(received, commands);
    }

    void peerIsFiledUnderItsAddressAndPort()
    {
        // A fixed local port makes the key known in advance: 0x7F0000019C41, the same as the first
        // key row.
        auto client = connectClient(40001);
        QVERIFY(client);
        QVERIFY(m_server->hasClient(Q_UINT64_C(0x7F0000019C41)));
        // clientKeys() and the string form of clientKey() must agree with the numeric key that
        // hasClient() accepts.
        QVERIFY(m_server->clientKeys().contains(Tcp_Server::clientKey(QStringLiteral("127.0.0.1"), 40001)));
        client->disconnectFromHost();
        QTRY_VERIFY(!m_server->hasClient(Q_UINT64_C(0x7F0000019C41)));
    }

    // The older connection's end is seen only after a newer one from the same address and port
    // took its key: the newer entry must stay.
    void lateDisconnectOfAnOlderConnectionKeepsTheNewer()
    {
        QSignalSpy accepted(m_server, &Tcp_Server::clientAccepted);
        const quint64 key = Tcp_Server::clientKey(QStringLiteral("127.0.0.1"), 40003);
        auto first = connectClient(40003);
        QVERIFY(first);
        QCOMPARE(accepted.size(), 1);
        auto* older = accepted.at(0).at(0).value<Tcp_Client*>();
        QCOMPARE(older->key(), key);
        const int live = Tcp_Client::liveCount();

        // Blocking the server-side socket's signals holds back its disconnect handling, so that
        // handling can be run later, after the newer connection has taken the key.
        older->socket()->blockSignals(true);
        resetConnection(first.get());
        QTRY_COMPARE(older->socket()->state(), QAbstractSocket::UnconnectedState);
        // Reconnecting from port 40003 right away works only because the reset left no TIME_WAIT
        // on it.
        auto second = connectClient(40003);
        QVERIFY(second);
        QTRY_COMPARE(accepted.size(), 2);
        auto* newer = accepted.at(1).at(0).value<Tcp_Client*>();
        QVERIFY(newer != older);

        older->socket()->blockSignals(false);
        // Delivers the disconnect that was held back. The older object must be deleted, so the
        // live count drops back to what it was while only it existed, but the key must remain.
        QMetaObject::invokeMethod(older, "disconnectedSlot");
        QTRY_COMPARE(Tcp_Client::liveCount(), live);
        QVERIFY(m_server->hasClient(key));

        // And the newer one is the one written to.
        QVERIFY(m_server->sendToClient(key, {QByteArrayLiteral("to-newer")}));
        // 8 is the length of "to-newer"; anything arriving at the first client would be lost, so
        // this shows the map points at the newer connection.
        QTRY_COMPARE(second->bytesAvailable(), qint64(8));
        QCOMPARE(second->readAll(), QByteArray("to-newer"));
        second->disconnectFromHost();
        QTRY_VERIFY(!m_server->hasClient(key));
    }

    void writesFromAnotherThreadReturnOnceSent()
    {
        auto device = connectClient(40004);
        auto other = connectClient(40005);
        QVERIFY(device && other);
        const quint64 key = Tcp_Server::clientKey(QStringLiteral("127.0.0.1"), 40004);

        bool found = false;
        // Both flags start at the opposite of the expected result, so a send that never ran fails
        // the checks.
        bool missing = true;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            found = m_server->sendToClient(key, {QByteArrayLiteral("AB"), QByteArrayLiteral("CD")});
            missing = m_server->sendToClient(Tcp_Server::clientKey(QStringLiteral("127.0.0.1"), 40099),
                                             {QByteArrayLiteral("lost")});
        }));
        worker->start();
        // QTRY_VERIFY processes events between checks, so the main thread keeps serving the server
        // while the worker's sends are under way.
        QTRY_VERIFY(worker->isFinished());
        QVERIFY(found);
        QVERIFY(!missing);
        // The two pieces arrive back to back as "ABCD" at the addressed peer only; the other peer
        // gets nothing within 100 ms.
        QTRY_COMPARE(device->bytesAvailable(), qint64(4));
        QCOMPARE(device->readAll(), QByteArray("ABCD"));
        QVERIFY(!other->waitForReadyRead(100));

        // Every filed connection gets its own copy, 3 bytes each.
        m_server->sendToAll(QByteArrayLiteral("ALL"));
        QTRY_COMPARE(device->bytesAvailable(), qint64(3));
        QTRY_COMPARE(other->bytesAvailable(), qint64(3));
        QCOMPARE(device->readAll() + other->readAll(), QByteArray("ALLALL"));
    }

    void thousandsOfConnectionsLeaveNothingBehind()
    {
        // Starting from zero connections and zero live client objects lets the final checks prove
        // that every one of the 2000 connections (40 batches of 50) was freed.
        QTRY_COMPARE(m_server->clientCount(), 0);
        QTRY_COMPARE(Tcp_Client::liveCount(), 0);
        const int filesBefore = openFileCount();
        // Two log lines per connection would bury the test's own output.
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
        // The guard restores the default logging rules even when a QVERIFY returns early.
        auto restoreLog = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
        constexpr int kBatches = 40;
        constexpr int kPerBatch = 50;
        for (int batch = 0; batch < kBatches; ++batch) {
            std::vector<std::unique_ptr<QTcpSocket>> sockets;
            for (int i = 0; i < kPerBatch; ++i) {
                sockets.push_back(std::make_unique<QTcpSocket>());
                sockets.back()->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), Tcp_Server::kPort);
            }
            for (auto& socket : sockets)
                QVERIFY(socket->waitForConnected(5000));
            // Each batch must be fully accepted and then fully removed before the next, which
            // limits how many sockets are open at once to 50 on each side.
            QTRY_COMPARE(m_server->clientCount(), kPerBatch);
            for (int i = 0; i < kPerBatch; ++i) {
                // Half end politely, half with a reset.
                if (i % 2)
                    sockets[size_t(i)]->disconnectFromHost();
                else
                    sockets[size_t(i)]->abort();
            }
            QTRY_COMPARE(m_server->clientCount(), 0);
        }
        QTRY_COMPARE(Tcp_Client::liveCount(), 0);
        // A leaked server-side socket would keep a descriptor open and leave this count above the
        // starting value.
        QTRY_COMPARE(openFileCount(), filesBefore);
    }
};

// Runs the tests under a QCoreApplication, with no GUI; the included moc file supplies the
// meta-object code that Q_OBJECT needs in a .cpp file.
QTEST_GUILESS_MAIN(TestTcpServer)
#include "tst_tcp_server.moc"
