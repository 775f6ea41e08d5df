// Asking a connection for a sign of life, on this kernel with real loopback sockets inside the
// test's private namespace: a live peer answers the keepalive probe (or the retransmission of data
// in flight) at once, a peer whose packets are dropped answers nothing and is found silent after
// the full wait and not before, a peer whose socket is gone answers with a reset. The
// connection's own keepalive settings are back afterwards.
#include "peerchallenge.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

Q_DECLARE_METATYPE(PeerChallenge::Answer)

namespace {

bool nft(const QByteArray& script)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
    if (!process.waitForStarted(10000))
        return false;
    process.write(script);
    process.closeWriteChannel();
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << "nft:" << process.readAll();
    return ok;
}

// Nothing the peer sends from this port arrives (the rule lives in the test's own namespace).
bool dropFrom(quint16 port)
{
    return nft("add table inet qvchallenge\n"
               "add chain inet qvchallenge out { type filter hook output priority 0; policy accept; }\n"
               "add rule inet qvchallenge out tcp sport "
               + QByteArray::number(port) + " drop\n");
}

bool passAll()
{
    return nft("add table inet qvchallenge\ndelete table inet qvchallenge\n");
}

int option(qintptr fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(int(fd), level, name, &value, &size) == 0 ? value : -1;
}

}  // namespace

class TestPeerChallenge : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<PeerChallenge::Answer>();
        qRegisterMetaType<QAbstractSocket*>();
    }
    void cleanup() { QVERIFY(passAll()); }

    // How the peer behaves, whether the connection had just been used or idles past the probe
    // time, and whether the host's data waits in flight (then the kernel sends no keepalive probe
    // and its retransmission asks instead).
    void answers_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<bool>("inFlight");
        QTest::addColumn<PeerChallenge::Answer>("expected");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("atMostMs");
        const int wait = PeerChallenge::kAnswerMs;
        QTest::newRow("live, idle") << "live" << 1500 << false << PeerChallenge::Answer::Alive << 0 << 2000;
        QTest::newRow("live, used 0.2 s before") << "live" << 200 << false << PeerChallenge::Answer::Alive << 0 << 2500;
        QTest::newRow("live, data in flight") << "live" << 1500 << true << PeerChallenge::Answer::Alive << 0 << 2000;
        QTest::newRow("dropped, idle") << "dropped" << 1500 << false << PeerChallenge::Answer::Silent << wait << wait + 3000;
        QTest::newRow("dropped, used 0.2 s before") << "dropped" << 200 << false << PeerChallenge::Answer::Silent << wait << wait + 3000;
        QTest::newRow("dropped, data in flight")
            << "dropped" << 1500 << true << PeerChallenge::Answer::Silent << wait << wait + 3000;
        QTest::newRow("reset, idle") << "reset" << 1500 << false << PeerChallenge::Answer::Ended << 0 << 2000;
        QTest::newRow("reset, data in flight") << "reset" << 1500 << true << PeerChallenge::Answer::Ended << 0 << 2000;
    }

    void answers()
    {
        QFETCH(QString, peer);
        QFETCH(int, idleMs);
        QFETCH(bool, inFlight);
        QFETCH(PeerChallenge::Answer, expected);
        QFETCH(int, atLeastMs);
        QFETCH(int, atMostMs);

        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(listener.waitForNewConnection(5000));
        std::unique_ptr<QTcpSocket> host(listener.nextPendingConnection());
        host->setParent(nullptr);
        const qintptr fd = host->socketDescriptor();
        // The connection's own keepalive, as a listener would give it.
        host->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        const int idle = 60, interval = 10, count = 3;
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(int(fd), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        client.write("hello");
        QVERIFY(client.waitForBytesWritten(5000));
        QTRY_COMPARE(host->bytesAvailable(), qint64(5));
        host->readAll();
        QTest::qWait(idleMs);

        if (peer == QLatin1String("dropped") || peer == QLatin1String("reset"))
            QVERIFY(dropFrom(client.localPort()));
        if (peer == QLatin1String("reset")) {
            // Gone without a word: its reset is dropped, and only the host's next packet meets
            // the peer's kernel, which knows the connection no more.
            const linger now{1, 0};
            ::setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            client.abort();
            QVERIFY(passAll());
        }
        if (inFlight) {
            // Asked at once: a live peer's acknowledgement (delayed a little, as it reads
            // nothing yet) comes after the question.
            QCOMPARE(::send(int(fd), "data", 4, MSG_NOSIGNAL), ssize_t(4));
        }

        PeerChallenge challenge;
        QSignalSpy answered(&challenge, &PeerChallenge::answered);
        QSignalSpy finished(&challenge, &PeerChallenge::finished);
        QElapsedTimer sinceAsked;
        sinceAsked.start();
        QVERIFY(challenge.ask(host.get()));
        QVERIFY(!challenge.ask(host.get()));
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 1);
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, PeerChallenge::kAnswerMs + 5000);
        const qint64 tookMs = sinceAsked.elapsed();
        QCOMPARE(answered.at(0).at(0).value<QAbstractSocket*>(), host.get());
        QCOMPARE(answered.at(0).at(1).value<PeerChallenge::Answer>(), expected);
        QVERIFY2(tookMs >= atLeastMs && tookMs <= atMostMs, qPrintable(QString::number(tookMs)));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(challenge.waitingCount(), 0);

        if (expected != PeerChallenge::Answer::Ended) {
            QCOMPARE(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
            QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), idle);
            QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), interval);
            QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPCNT), count);
        }
        if (expected == PeerChallenge::Answer::Alive) {
            // Still a working connection both ways.
            host->write("back");
            QVERIFY(host->waitForBytesWritten(5000));
            QTRY_COMPARE(client.bytesAvailable(), qint64(inFlight ? 8 : 4));
        }
    }

    // A socket closed here, or destroyed, while it is asked is answered as ended at once (its
    // peer may never answer), and the round finishes.
    void socketsThatGoWhileAsked()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        QTcpSocket first, second;
        first.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        second.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(first.waitForConnected(5000) && second.waitForConnected(5000));
        QTRY_VERIFY(listener.hasPendingConnections());
        QTcpSocket* closed = listener.nextPendingConnection();
        QTRY_VERIFY(listener.hasPendingConnections());
        QTcpSocket* destroyed = listener.nextPendingConnection();
        QVERIFY(dropFrom(first.localPort()));
        QVERIFY(dropFrom(second.localPort()));

        PeerChallenge challenge;
        QSignalSpy answered(&challenge, &PeerChallenge::answered);
        QSignalSpy finished(&challenge, &PeerChallenge::finished);
        QVERIFY(challenge.ask(closed));
        QVERIFY(challenge.ask(destroyed));
        QCOMPARE(challenge.waitingCount(), 2);
        closed->abort();
        QCOMPARE(answered.size(), 1);
        QCOMPARE(answered.at(0).at(1).value<PeerChallenge::Answer>(), PeerChallenge::Answer::Ended);
        delete destroyed;
        QCOMPARE(answered.size(), 2);
        QCOMPARE(answered.at(1).at(1).value<PeerChallenge::Answer>(), PeerChallenge::Answer::Ended);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(challenge.waitingCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPeerChallenge)
#include "tst_peer_challenge.moc"
