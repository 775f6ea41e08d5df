// Asking a connection for a sign of life, on this kernel with real loopback sockets inside the
// test's private namespace: a live peer answers the keepalive probe (or the retransmission of data
// in flight) at once, a peer whose packets are dropped answers nothing and is found silent after
// the full wait and not before, a peer whose socket is gone answers with a reset. A live peer
// whose first answers are lost answers a later probe of the same question, also on a link that
// loses packets at random. The connection's own keepalive settings are back afterwards.
#include "peerchallenge.h"
#include "tcpliveness.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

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

// From now on each packet to or from the listener's port is lost with this chance, each way on
// its own, and nothing at all leaves the gone ports.
bool lossy(quint16 listenerPort, int percent, const QList<quint16>& gone)
{
    const QByteArray port = QByteArray::number(listenerPort);
    const QByteArray chance = " numgen random mod 100 < " + QByteArray::number(percent) + " drop\n";
    QByteArray script = "add table inet qvchallenge\ndelete table inet qvchallenge\n"
                        "add table inet qvchallenge\n"
                        "add chain inet qvchallenge out { type filter hook output priority 0; policy accept; }\n";
    for (quint16 goneQuiet : gone)
        script += "add rule inet qvchallenge out tcp sport " + QByteArray::number(goneQuiet) + " drop\n";
    script += "add rule inet qvchallenge out tcp sport " + port + chance;
    script += "add rule inet qvchallenge out tcp dport " + port + chance;
    return nft(script);
}

int option(qintptr fd, int level, int name)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(int(fd), level, name, &value, &size) == 0 ? value : -1;
}

// Keepalive probes sent since the peer was last heard.
int unansweredProbes(qintptr fd)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? int(info.tcpi_probes) : -1;
}

// The host end's own keepalive, as a listener would give it.
constexpr int kOwnIdle = 60, kOwnInterval = 10, kOwnCount = 3;

// A connection over loopback: the client's end, and the host's end with its own keepalive.
struct Connection
{
    QTcpServer listener;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> host;

    bool open()
    {
        if (!listener.listen(QHostAddress::LocalHost))
            return false;
        client.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!client.waitForConnected(5000) || !listener.waitForNewConnection(5000))
            return false;
        host.reset(listener.nextPendingConnection());
        host->setParent(nullptr);
        host->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        const int fd = int(host->socketDescriptor());
        return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kOwnIdle, sizeof kOwnIdle) == 0
               && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kOwnInterval, sizeof kOwnInterval) == 0
               && ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kOwnCount, sizeof kOwnCount) == 0;
    }
    // The own settings, and as many probes left before the kernel gives up as its own count
    // allows: a question's unanswered probes, which the kernel counts until the peer is heard,
    // raise the count by as many.
    bool ownKeepalive() const
    {
        const qintptr fd = host->socketDescriptor();
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
            return false;
        return option(fd, SOL_SOCKET, SO_KEEPALIVE) == 1 && option(fd, IPPROTO_TCP, TCP_KEEPIDLE) == kOwnIdle
               && option(fd, IPPROTO_TCP, TCP_KEEPINTVL) == kOwnInterval
               && option(fd, IPPROTO_TCP, TCP_KEEPCNT) - int(info.tcpi_probes) == kOwnCount;
    }
};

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
        // Its answers to the first probes are lost; a later probe of the same question gets through.
        QTest::newRow("live, first answers lost") << "muted" << 1500 << false << PeerChallenge::Answer::Alive << 2000
                                                  << wait - 300;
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

        Connection connection;
        QVERIFY(connection.open());
        QTcpSocket& client = connection.client;
        const std::unique_ptr<QTcpSocket>& host = connection.host;
        const qintptr fd = host->socketDescriptor();
        client.write("hello");
        QVERIFY(client.waitForBytesWritten(5000));
        QTRY_COMPARE(host->bytesAvailable(), qint64(5));
        host->readAll();
        QTest::qWait(idleMs);

        if (peer != QLatin1String("live"))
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
        if (peer == QLatin1String("muted"))
            QTimer::singleShot(2000, [] { QVERIFY(passAll()); });
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, PeerChallenge::kAnswerMs + 5000);
        const qint64 tookMs = sinceAsked.elapsed();
        QCOMPARE(answered.at(0).at(0).value<QAbstractSocket*>(), host.get());
        QCOMPARE(answered.at(0).at(1).value<PeerChallenge::Answer>(), expected);
        QVERIFY2(tookMs >= atLeastMs && tookMs <= atMostMs, qPrintable(QString::number(tookMs)));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(challenge.waitingCount(), 0);

        if (expected != PeerChallenge::Answer::Ended) {
            QVERIFY(connection.ownKeepalive());
        }
        if (expected == PeerChallenge::Answer::Alive) {
            // Still a working connection both ways.
            host->write("back");
            QVERIFY(host->waitForBytesWritten(5000));
            QTRY_COMPARE(client.bytesAvailable(), qint64(inFlight ? 8 : 4));
        }
    }

    // A peer that pauses (a tablet dozing) is asked again before it answered the first question:
    // the probes of both count against the connection's keepalive, yet the kernel must leave the
    // answer to the question and not end the connection itself. Back once more probes have gone
    // unanswered than the first question's count allowed (a count the kernel would have ended the
    // connection at), with a few of the second question's probes still to come, it answers the
    // second question and keeps its connection and its own settings.
    void askedAgainBeforeItAnswered()
    {
        Connection connection;
        QVERIFY(connection.open());
        QTcpSocket& client = connection.client;
        const std::unique_ptr<QTcpSocket>& host = connection.host;
        const qintptr fd = host->socketDescriptor();
        QTest::qWait(1200);

        QVERIFY(dropFrom(client.localPort()));
        PeerChallenge challenge;
        QSignalSpy answered(&challenge, &PeerChallenge::answered);
        QVERIFY(challenge.ask(host.get()));
        const int firstQuestionsCount = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, PeerChallenge::kAnswerMs + 5000);
        QCOMPARE(answered.at(0).at(1).value<PeerChallenge::Answer>(), PeerChallenge::Answer::Silent);
        QVERIFY(connection.ownKeepalive());
        QVERIFY(challenge.ask(host.get()));
        // Counted by the kernel, not the clock: a loaded machine's late turns do not shorten what
        // is left of the question. Ended meanwhile, it is answered at once.
        QTRY_VERIFY_WITH_TIMEOUT(unansweredProbes(fd) > firstQuestionsCount || answered.size() > 1,
                                 PeerChallenge::kAnswerMs);
        QVERIFY(passAll());
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 2, PeerChallenge::kAnswerMs + 5000);
        QCOMPARE(answered.at(1).at(1).value<PeerChallenge::Answer>(), PeerChallenge::Answer::Alive);
        QVERIFY(connection.ownKeepalive());
        host->write("back");
        QVERIFY(host->waitForBytesWritten(5000));
        QTRY_COMPARE(client.bytesAvailable(), qint64(4));
    }

    // A peer left unanswered twice (asked again while it pauses) has its connection's own keepalive
    // afterwards: the questions' probes, which the kernel counts against it until the peer is
    // heard, do not cut it short. Back from the pause, the peer keeps its connection through the
    // next keepalive turns, idle, and the watch puts the own count back; gone for good, it loses
    // the connection after its own count of probes, not at once and not never.
    void unansweredQuestionsLeaveTheOwnKeepalive_data()
    {
        QTest::addColumn<bool>("comesBack");
        QTest::newRow("back after the pause, idle") << true;
        QTest::newRow("gone for good") << false;
    }

    void unansweredQuestionsLeaveTheOwnKeepalive()
    {
        QFETCH(bool, comesBack);
        // Short own figures, so that its keepalive turns come within the test.
        TcpLiveness::Policy policy;
        policy.boundSeconds = 12;
        policy.keepaliveIdleSeconds = 2;
        policy.keepaliveIntervalSeconds = 1;
        policy.keepaliveProbes = 3;
        Connection connection;
        QVERIFY(connection.open());
        QTcpSocket& client = connection.client;
        const std::unique_ptr<QTcpSocket>& host = connection.host;
        GonePeerWatch watch(policy);
        watch.watch(host.get());
        QSignalSpy hostEnded(host.get(), &QAbstractSocket::disconnected);
        QTest::qWait(1200);

        QVERIFY(dropFrom(client.localPort()));
        PeerChallenge challenge;
        QSignalSpy answered(&challenge, &PeerChallenge::answered);
        for (int round = 1; round <= 2; ++round) {
            QVERIFY(challenge.ask(host.get()));
            QTRY_COMPARE_WITH_TIMEOUT(answered.size(), round, PeerChallenge::kAnswerMs + 5000);
            QCOMPARE(answered.last().at(1).value<PeerChallenge::Answer>(), PeerChallenge::Answer::Silent);
        }
        QElapsedTimer sinceAnswer;
        sinceAnswer.start();
        const int fd = int(host->socketDescriptor());
        QVERIFY2(option(fd, IPPROTO_TCP, TCP_KEEPCNT) > policy.keepaliveProbes,
                 "the questions' probes count against the connection");
        if (!comesBack) {
            // Three probes a second apart after the answer, then the kernel gives up.
            QTRY_COMPARE_WITH_TIMEOUT(hostEnded.size(), 1, 15000);
            const qint64 endedAfter = sinceAnswer.elapsed();
            QVERIFY2(endedAfter >= 1500, qPrintable(QString::number(endedAfter)));
            return;
        }
        QVERIFY(passAll());
        // Several keepalive turns of the idle connection, and the watch's checks.
        QTest::qWait(3 * (policy.keepaliveIdleSeconds + policy.keepaliveIntervalSeconds) * 1000);
        QCOMPARE(hostEnded.size(), 0);
        QCOMPARE(host->state(), QAbstractSocket::ConnectedState);
        QTRY_COMPARE_WITH_TIMEOUT(option(fd, IPPROTO_TCP, TCP_KEEPCNT), policy.keepaliveProbes, 5000);
        host->write("back");
        QVERIFY(host->waitForBytesWritten(5000));
        QTRY_COMPARE(client.bytesAvailable(), qint64(4));
    }

    // Many live idle connections asked at once, round after round, on a link that loses packets
    // at random each way (Wi-Fi, a busy router): about a thousand questions at each loss, and
    // hardly any live peer may go unheard (at 5 % a single probe is lost, or its answer, about one
    // time in ten). Beside them in every round, peers gone for good are found silent after the
    // full wait and peers whose sockets are gone answer with a reset within it.
    void liveOnALossyLink_data()
    {
        QTest::addColumn<int>("lossPercent");
        QTest::addColumn<int>("silentAllowed");
        QTest::newRow("1 % each way") << 1 << 0;
        QTest::newRow("3 % each way") << 3 << 1;
        QTest::newRow("5 % each way") << 5 << 1;
    }

    void liveOnALossyLink()
    {
        QFETCH(int, lossPercent);
        QFETCH(int, silentAllowed);
        constexpr int kLive = 250;
        constexpr int kRounds = 4;
        constexpr int kGone = 3;
        constexpr int kReset = 3;
        struct Pair
        {
            std::unique_ptr<QTcpSocket> client;
            std::unique_ptr<QTcpSocket> host;
        };
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        listener.setMaxPendingConnections(kLive + kGone + kReset);
        // In batches well inside the listen queue, which nobody empties while a client waits.
        const auto connectPairs = [&listener](int count, std::vector<Pair>* pairs) {
            for (int first = 0; first < count; first += 20) {
                std::vector<Pair> made(size_t(qMin(20, count - first)));
                for (Pair& pair : made) {
                    pair.client = std::make_unique<QTcpSocket>();
                    pair.client->connectToHost(QHostAddress::LocalHost, listener.serverPort());
                }
                for (Pair& pair : made) {
                    if (!pair.client->waitForConnected(5000)
                        || (!listener.hasPendingConnections() && !listener.waitForNewConnection(5000)))
                        return false;
                    pair.host.reset(listener.nextPendingConnection());
                    pair.host->setParent(nullptr);
                    // The connection's own keepalive, as a listener would give it.
                    pair.host->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
                }
                for (Pair& pair : made)
                    pairs->push_back(std::move(pair));
            }
            return true;
        };
        std::vector<Pair> live;
        QVERIFY(connectPairs(kLive, &live));
        const int ownIdle = option(live.front().host->socketDescriptor(), IPPROTO_TCP, TCP_KEEPIDLE);
        QTest::qWait(1000);

        int questions = 0;
        int silent = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<Pair> gone, reset;
            QVERIFY(connectPairs(kGone, &gone));
            QVERIFY(connectPairs(kReset, &reset));
            QList<quint16> quiet, resetPorts;
            for (const Pair& pair : gone)
                quiet << pair.client->localPort();
            // Gone without a word: the reset is dropped, and only the host's probe meets the
            // peer's kernel, which answers with another.
            for (const Pair& pair : reset)
                resetPorts << pair.client->localPort();
            QVERIFY(lossy(listener.serverPort(), 0, quiet + resetPorts));
            for (const Pair& pair : reset) {
                const linger now{1, 0};
                ::setsockopt(int(pair.client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
                pair.client->abort();
            }
            QVERIFY(lossy(listener.serverPort(), lossPercent, quiet));

            PeerChallenge challenge;
            QElapsedTimer sinceAsked;
            QHash<QAbstractSocket*, QPair<PeerChallenge::Answer, qint64>> answers;
            connect(&challenge, &PeerChallenge::answered, this,
                    [&](QAbstractSocket* socket, PeerChallenge::Answer answer) {
                        answers.insert(socket, qMakePair(answer, sinceAsked.elapsed()));
                    });
            QSignalSpy finished(&challenge, &PeerChallenge::finished);
            sinceAsked.start();
            for (const std::vector<Pair>* pairs : {&live, &gone, &reset}) {
                for (const Pair& pair : *pairs)
                    QVERIFY(challenge.ask(pair.host.get()));
            }
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, PeerChallenge::kAnswerMs + 5000);
            QVERIFY(passAll());

            for (const Pair& pair : live) {
                QVERIFY(answers.contains(pair.host.get()));
                const auto answer = answers.value(pair.host.get());
                // The kernel never ends a live connection while it is asked.
                QVERIFY(answer.first != PeerChallenge::Answer::Ended);
                ++questions;
                if (answer.first == PeerChallenge::Answer::Silent)
                    ++silent;
                QCOMPARE(pair.host->state(), QAbstractSocket::ConnectedState);
            }
            for (const Pair& pair : gone) {
                const auto answer = answers.value(pair.host.get());
                QCOMPARE(answer.first, PeerChallenge::Answer::Silent);
                QVERIFY2(answer.second >= PeerChallenge::kAnswerMs && answer.second < PeerChallenge::kAnswerMs + 2000,
                         qPrintable(QString::number(answer.second)));
            }
            for (const Pair& pair : reset) {
                const auto answer = answers.value(pair.host.get());
                QVERIFY(answers.contains(pair.host.get()));
                QVERIFY(answer.first != PeerChallenge::Answer::Alive);
                QVERIFY2(answer.second < PeerChallenge::kAnswerMs + 2000, qPrintable(QString::number(answer.second)));
            }
            // Idle again before the next round, as connections are between newcomers.
            QTest::qWait(1000);
        }
        qInfo("%d questions at %d %% loss each way, %d live peers found silent", questions, lossPercent, silent);
        QVERIFY2(silent <= silentAllowed, qPrintable(QString::number(silent)));

        // Each is still a working connection with its own keepalive settings.
        for (const Pair& pair : live) {
            QCOMPARE(option(pair.host->socketDescriptor(), IPPROTO_TCP, TCP_KEEPIDLE), ownIdle);
            pair.host->write("x");
        }
        for (const Pair& pair : live)
            QTRY_COMPARE(pair.client->bytesAvailable(), qint64(1));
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
