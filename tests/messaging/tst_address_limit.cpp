// The per-address limit of the message server with clients as a hall has them: 64 connections
// from one PC (slow downloads, clients polling every 2-20 s, a reader paused with its window
// closed), on a LAN of network namespaces. Newcomers of that address wait while its idle
// connections are asked for a sign of life: no connection that answers is closed for them; gone
// ones (their packets dropped, or their sockets reset) make room within seconds, as many as the
// newcomers need, the longest silent first, so a client that pauses loses at most one connection
// per newcomer. Beside it, a client that floods the host with connections costs it little, and
// other addresses are served.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <sys/socket.h>
#include <vector>

#include "captured_log.h"
#include "hall_host_clients.h"
#include "hall_network.h"
#include "packet_drop.h"
#include "peerchallenge.h"
#include "process_state.h"

namespace {

constexpr quint32 kDownloadType = 0x3001000b;
constexpr quint32 kHeartbeat = FrameCodec::kHeartbeatType;
constexpr int kLimit = Tcp_MessagePush_Server::kMaxConnectionsPerAddress;

const int kCrowdByte = 2;  // the PC at the limit
const int kOtherByte = 3;  // a PC of its own, served beside it
const int kFloodByte = 4;  // the PC that floods the host

using hostclients::DownloadHandler;
using hostclients::g_cutShort;
using hostclients::g_downloadPath;
using hostclients::kHostByte;
using hostclients::request;

// A client on a PC: its socket was made inside the PC's namespace and stays there.
struct Client
{
    std::unique_ptr<QTcpSocket> socket;
    FrameCodec::Reader reader{FrameCodec::Kind::Reply};
    QList<quint32> seqs;
    QList<QByteArray> payloads;
    quint32 sent = 0;
    // Polls, or reads a download slowly.
    std::unique_ptr<QTimer> timer;

    void take(const QByteArray& bytes)
    {
        reader.append(bytes.constData(), std::size_t(bytes.size()));
        FrameCodec::Frame frame;
        while (reader.next(frame) == FrameCodec::Reader::Result::Complete) {
            seqs << frame.seq;
            payloads << QByteArray(frame.payload, int(frame.length));
        }
    }
    void takeAll() { take(socket->readAll()); }
    void send(quint32 type)
    {
        ++sent;
        socket->write(request(type, sent));
    }
    bool open() const { return socket->state() == QAbstractSocket::ConnectedState; }
    quint16 port() const { return socket->localPort(); }
};

}  // namespace

class TestAddressLimit : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    HallNetwork m_net;
    int m_crowdPc = -1;
    int m_otherPc = -1;
    int m_floodPc = -1;
    Tcp_MessagePush_Server* m_server = nullptr;
    QByteArray m_content;

    std::unique_ptr<Client> connectFrom(int pc)
    {
        auto client = std::make_unique<Client>();
        client->socket = hostclients::socketFrom(m_net, pc);
        if (!client->socket || !hostclients::connectedWithin(client->socket.get(), 10000))
            return nullptr;
        return client;
    }
    // A client that polls every `seconds`, reading every reply.
    std::unique_ptr<Client> poller(int pc, int seconds)
    {
        std::unique_ptr<Client> client = connectFrom(pc);
        if (!client)
            return nullptr;
        Client* raw = client.get();
        QObject::connect(raw->socket.get(), &QTcpSocket::readyRead, [raw] { raw->takeAll(); });
        raw->timer = std::make_unique<QTimer>();
        QObject::connect(raw->timer.get(), &QTimer::timeout, [raw] { raw->send(kHeartbeat); });
        raw->send(kHeartbeat);
        raw->timer->start(seconds * 1000);
        return client;
    }
    // A client that downloads the file and reads about 200 KB a second of it.
    std::unique_ptr<Client> slowDownloader(int pc)
    {
        std::unique_ptr<Client> client = connectFrom(pc);
        if (!client)
            return nullptr;
        Client* raw = client.get();
        // A small read buffer, so that what it does not take waits in the kernel and its window.
        raw->socket->setReadBufferSize(32 * 1024);
        raw->timer = std::make_unique<QTimer>();
        QObject::connect(raw->timer.get(), &QTimer::timeout, [raw] { raw->take(raw->socket->read(20 * 1024)); });
        raw->send(kDownloadType);
        raw->timer->start(100);
        return client;
    }
    QList<Tcp_MessagePush_Session*> sessionsFrom(int lastByte) const { return hostclients::sessionsFrom(m_server, lastByte); }
    // Rounds of questions under way (a finished one may wait a moment for its release).
    int roundsAsking() const
    {
        int asking = 0;
        for (PeerChallenge* challenge : m_server->findChildren<PeerChallenge*>(QString(), Qt::FindDirectChildrenOnly))
            asking += challenge->waitingCount() > 0 ? 1 : 0;
        return asking;
    }
    // Newcomers that each ask for a heartbeat and, when refused, connect again a second later, as
    // clients do. Returns once all are served, or false after timeoutMs.
    bool newcomersServed(int pc, int count, int timeoutMs, std::vector<std::unique_ptr<Client>>* served)
    {
        QElapsedTimer timer;
        timer.start();
        std::vector<std::unique_ptr<Client>> trying;
        std::vector<qint64> retryAt(size_t(count), 0);
        trying.resize(size_t(count));
        int done = 0;
        while (done < count && timer.elapsed() < timeoutMs) {
            for (size_t i = 0; i < trying.size(); ++i) {
                auto& client = trying[i];
                if (retryAt[i] < 0)
                    continue;
                if (!client && timer.elapsed() >= retryAt[i]) {
                    client = connectFrom(pc);
                    if (client)
                        client->send(kHeartbeat);
                }
                if (!client)
                    continue;
                client->takeAll();
                if (!client->seqs.isEmpty()) {
                    served->push_back(std::move(client));
                    retryAt[i] = -1;
                    ++done;
                } else if (!client->open()) {
                    client.reset();
                    retryAt[i] = timer.elapsed() + 1000;
                }
            }
            QTest::qWait(20);
        }
        return done == count;
    }

    // The crowd PC's 64 connections, live and idle, each with a heartbeat answered; every reply
    // is read as it comes.
    bool crowdAtTheLimit(std::vector<std::unique_ptr<Client>>* crowd)
    {
        for (int i = 0; i < kLimit; ++i) {
            std::unique_ptr<Client> client = connectFrom(m_crowdPc);
            if (!client)
                return false;
            Client* raw = client.get();
            QObject::connect(raw->socket.get(), &QTcpSocket::readyRead, [raw] { raw->takeAll(); });
            crowd->push_back(std::move(client));
        }
        QList<Client*> all;
        for (const auto& client : *crowd)
            all << client.get();
        return heartbeatsAnswered(all) && QTest::qWaitFor([this] { return sessionsFrom(kCrowdByte).size() == kLimit; }, 20000);
    }
    // Each client sends a heartbeat; true once every one has its reply on the same connection.
    static bool heartbeatsAnswered(const QList<Client*>& clients)
    {
        for (Client* client : clients)
            client->send(kHeartbeat);
        return QTest::qWaitFor(
            [&clients] {
                for (Client* client : clients) {
                    if (client->seqs.isEmpty() || client->seqs.last() != client->sent)
                        return false;
                }
                return true;
            },
            20000);
    }
    // The ports of the host's connections from the crowd PC.
    QSet<quint16> crowdPortsAtHost() const
    {
        QSet<quint16> ports;
        for (Tcp_MessagePush_Session* session : sessionsFrom(kCrowdByte))
            ports << session->peerPort();
        return ports;
    }
    // Newcomers of the crowd PC that each ask for a heartbeat once (no second try). Returns how
    // many were served once each is served or closed unanswered, or -1 after 30 s; `meanwhile`
    // runs on every turn of the wait.
    int newcomersDecided(int count, std::vector<std::unique_ptr<Client>>* newcomers, const std::function<void()>& meanwhile)
    {
        std::vector<Client*> wave;
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<Client> client = connectFrom(m_crowdPc);
            if (!client)
                return -1;
            client->send(kHeartbeat);
            wave.push_back(client.get());
            newcomers->push_back(std::move(client));
        }
        int served = 0;
        const bool decided = QTest::qWaitFor(
            [&] {
                meanwhile();
                served = 0;
                for (Client* client : wave) {
                    client->takeAll();
                    if (!client->seqs.isEmpty())
                        ++served;
                    else if (client->open())
                        return false;
                }
                return true;
            },
            30000);
        return decided ? served : -1;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_net.create(HallNetwork::address(kHostByte), &error), qPrintable(error));
        m_crowdPc = m_net.addPc({HallNetwork::address(kCrowdByte)}, &error);
        QVERIFY2(m_crowdPc >= 0, qPrintable(error));
        m_otherPc = m_net.addPc({HallNetwork::address(kOtherByte)}, &error);
        QVERIFY2(m_otherPc >= 0, qPrintable(error));
        m_floodPc = m_net.addPc({HallNetwork::address(kFloodByte)}, &error);
        QVERIFY2(m_floodPc >= 0, qPrintable(error));

        QVERIFY(m_dir.isValid());
        QVERIFY(hostclients::setUpHost(m_dir.path(), {{kDownloadType, &createHandler<DownloadHandler>}}));
        m_server = Tcp_MessagePush_Server::instance();

        g_downloadPath = m_dir.filePath(QStringLiteral("media.bin"));
        m_content = hostclients::content(4 * 1024 * 1024);
        QFile file(g_downloadPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(m_content), qint64(m_content.size()));
    }

    void cleanup()
    {
        QVERIFY(packetdrop::passAll(m_net, m_crowdPc));
    }

    // Stage by stage on one crowd of 64: the 64th is served at once as always; ten newcomers
    // while all 64 live are refused once the 64 have answered, none of them closed; with ten of
    // them gone behind dropped packets, and then five whose sockets were reset, newcomers take
    // their places within a few seconds; through it all every download arrives whole, the paused
    // reader gets its file once it reads again, and every poll is answered.
    void liveClientsAtTheLimitAreNeverClosed()
    {
        CapturedLog log;
        g_cutShort.clear();
        std::vector<std::unique_ptr<Client>> downloaders;
        std::vector<std::unique_ptr<Client>> pollers;
        for (int i = 0; i < 8; ++i) {
            downloaders.push_back(slowDownloader(m_crowdPc));
            QVERIFY(downloaders.back());
        }
        std::unique_ptr<Client> paused = connectFrom(m_crowdPc);
        QVERIFY(paused);
        paused->socket->setReadBufferSize(16 * 1024);
        paused->send(kDownloadType);
        for (int i = 0; i < 54; ++i) {
            pollers.push_back(poller(m_crowdPc, 2 + i % 19));
            QVERIFY(pollers.back());
        }
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kCrowdByte).size(), kLimit - 1, 20000);

        // The everyday path: the 64th is served at once, with nobody asked.
        QElapsedTimer sinceLast;
        sinceLast.start();
        pollers.push_back(poller(m_crowdPc, 20));
        QVERIFY(pollers.back());
        QTRY_COMPARE_WITH_TIMEOUT(pollers.back()->seqs.size(), 1, 10000);
        QVERIFY2(sinceLast.elapsed() < 2000, qPrintable(QString::number(sinceLast.elapsed())));
        QCOMPARE(roundsAsking(), 0);
        QCOMPARE(sessionsFrom(kCrowdByte).size(), kLimit);

        const auto pollsAnswered = [&pollers] {
            for (const auto& client : pollers) {
                if (client->open() && client->seqs.size() != int(client->sent))
                    return false;
            }
            return true;
        };
        const auto openCount = [](const std::vector<std::unique_ptr<Client>>& clients) {
            int open = 0;
            for (const auto& client : clients)
                open += client->open() ? 1 : 0;
            return open;
        };

        // Ten newcomers while all 64 live: each waits for the answers, then is refused unanswered.
        std::vector<std::unique_ptr<Client>> refused;
        for (int i = 0; i < 10; ++i) {
            refused.push_back(connectFrom(m_crowdPc));
            QVERIFY(refused.back());
            refused.back()->send(kHeartbeat);
        }
        QTRY_COMPARE_WITH_TIMEOUT(openCount(refused), 0, 20000);
        for (auto& client : refused) {
            client->takeAll();
            QVERIFY(client->seqs.isEmpty());
        }
        QCOMPARE(openCount(downloaders) + openCount(pollers) + (paused->open() ? 1 : 0), kLimit);
        QCOMPARE(log.holding(QStringLiteral("复位关闭")).size(), 0);
        QCOMPARE(log.holding(QStringLiteral("%1已有%2个连接且都有应答").arg(HallNetwork::address(kCrowdByte)).arg(kLimit)).size(), 1);

        // Ten pollers vanish behind dropped packets: newcomers take their places within seconds, a
        // round closing as many as its newcomers need (up to 8 wait for one), so two rounds.
        const QString madeRoomText = QStringLiteral("%1已有%2个连接，其中").arg(HallNetwork::address(kCrowdByte)).arg(kLimit);
        QList<quint16> gonePorts;
        for (int i = 0; i < 10; ++i) {
            pollers[size_t(i)]->timer->stop();
            gonePorts << pollers[size_t(i)]->port();
        }
        QTRY_VERIFY_WITH_TIMEOUT(pollsAnswered(), 10000);
        QVERIFY(packetdrop::dropFrom(m_net, m_crowdPc, gonePorts));
        std::vector<std::unique_ptr<Client>> newcomers;
        QElapsedTimer sinceGone;
        sinceGone.start();
        QVERIFY(newcomersServed(m_crowdPc, 10, 30000, &newcomers));
        QVERIFY2(sinceGone.elapsed() < 3 * PeerChallenge::kAnswerMs + 4000, qPrintable(QString::number(sinceGone.elapsed())));
        const QStringList madeRoom = log.holding(madeRoomText);
        QVERIFY2(!madeRoom.isEmpty() && madeRoom.size() <= 2, qPrintable(madeRoom.join(QLatin1Char('\n'))));
        for (quint16 port : gonePorts)
            QVERIFY2(madeRoom.join(QLatin1Char('\n')).contains(QString::number(port)), qPrintable(madeRoom.join(QLatin1Char('\n'))));
        QCOMPARE(sessionsFrom(kCrowdByte).size(), kLimit);

        // Five more vanish with their sockets reset while their link drops everything: the host's
        // question meets a reset, and newcomers are served within seconds.
        QList<quint16> resetPorts;
        for (int i = 10; i < 15; ++i) {
            pollers[size_t(i)]->timer->stop();
            resetPorts << pollers[size_t(i)]->port();
        }
        QTRY_VERIFY_WITH_TIMEOUT(pollsAnswered(), 10000);
        QVERIFY(packetdrop::dropFrom(m_net, m_crowdPc, resetPorts));
        const linger reset{1, 0};
        for (int i = 10; i < 15; ++i) {
            QTcpSocket* socket = pollers[size_t(i)]->socket.get();
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            socket->abort();
        }
        QVERIFY(packetdrop::passAll(m_net, m_crowdPc));
        QCOMPARE(sessionsFrom(kCrowdByte).size(), kLimit);
        QElapsedTimer sinceReset;
        sinceReset.start();
        QVERIFY(newcomersServed(m_crowdPc, 5, 30000, &newcomers));
        QVERIFY2(sinceReset.elapsed() < 8000, qPrintable(QString::number(sinceReset.elapsed())));
        QCOMPARE(sessionsFrom(kCrowdByte).size(), kLimit);

        // Nothing live was touched: every download whole, the paused reader's too, every poll
        // answered, no download cut.
        for (const auto& client : downloaders) {
            QVERIFY(client->open());
            QTRY_COMPARE_WITH_TIMEOUT(client->payloads.size(), 1, 60000);
            QVERIFY(client->payloads.first() == m_content);
        }
        QVERIFY(paused->open());
        paused->socket->setReadBufferSize(0);
        QObject::connect(paused->socket.get(), &QTcpSocket::readyRead, [&paused] { paused->takeAll(); });
        paused->takeAll();
        QTRY_COMPARE_WITH_TIMEOUT(paused->payloads.size(), 1, 30000);
        QVERIFY(paused->payloads.first() == m_content);
        for (size_t i = 15; i < pollers.size(); ++i)
            QVERIFY(pollers[i]->open());
        QTRY_VERIFY_WITH_TIMEOUT(pollsAnswered(), 10000);
        QVERIFY(g_cutShort.isEmpty());
        QCOMPARE(log.holding(madeRoomText).size(), madeRoom.size() + 1);

        for (auto& client : pollers)
            client->timer.reset();
        pollers.clear();
        downloaders.clear();
        newcomers.clear();
        refused.clear();
        paused.reset();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kCrowdByte).size(), 0, 10000);
    }

    // A tablet holding 16 of the crowd's 64 idle connections pauses (nothing passes either way)
    // while newcomers arrive: each newcomer takes at most one of its connections, and the others
    // answer on their same connections after the pause. A pause the question outlasts leaves the
    // tablet silent, so every newcomer is served; a shorter one may be answered in time, and then
    // the newcomer is refused and nothing closed.
    void pausedClientLosesAtMostOnePerNewcomer_data()
    {
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<int>("firstWave");
        QTest::addColumn<int>("secondWave");
        QTest::newRow("2 s, 1 newcomer") << 2000 << 1 << 0;
        QTest::newRow("2 s, 3 newcomers") << 2000 << 3 << 0;
        QTest::newRow("6 s, 1 newcomer") << 6000 << 1 << 0;
        QTest::newRow("6 s, 3 newcomers") << 6000 << 3 << 0;
        QTest::newRow("20 s, 1 and then 3 newcomers") << 20000 << 1 << 3;
    }
    void pausedClientLosesAtMostOnePerNewcomer()
    {
        QFETCH(int, pauseMs);
        QFETCH(int, firstWave);
        QFETCH(int, secondWave);
        CapturedLog log;
        std::vector<std::unique_ptr<Client>> crowd;
        QVERIFY(crowdAtTheLimit(&crowd));
        QList<Client*> tablet;
        QList<Client*> others;
        QList<quint16> tabletPorts;
        for (size_t i = 0; i < crowd.size(); ++i) {
            (i < 16 ? tablet : others) << crowd[i].get();
            if (i < 16)
                tabletPorts << crowd[i]->port();
        }
        // Idle a second at least, as between heartbeats: the question's probe goes out at once.
        QTest::qWait(1100);

        QVERIFY(packetdrop::dropBothWays(m_net, m_crowdPc, tabletPorts));
        QElapsedTimer pause;
        pause.start();
        bool paused = true;
        bool resumed = true;
        const auto endPauseWhenDue = [&] {
            if (paused && pause.elapsed() >= pauseMs) {
                resumed = packetdrop::passAll(m_net, m_crowdPc);
                paused = false;
            }
        };
        std::vector<std::unique_ptr<Client>> newcomers;
        int served = 0;
        for (const int wave : {firstWave, secondWave}) {
            if (wave == 0)
                continue;
            // Asked this long before the pause ends, the tablet cannot answer in time: with room
            // for a busy machine's delays.
            const bool outlasted = pauseMs - pause.elapsed() >= PeerChallenge::kAnswerMs + 2000;
            const int servedNow = newcomersDecided(wave, &newcomers, endPauseWhenDue);
            QVERIFY2(servedNow >= 0, "a newcomer was neither served nor refused");
            if (outlasted)
                QCOMPARE(servedNow, wave);
            served += servedNow;
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                endPauseWhenDue();
                return !paused;
            },
            pauseMs + 1000));
        QVERIFY(resumed);

        // The room came from the tablet alone, one connection per newcomer served.
        const QSet<quint16> atHost = crowdPortsAtHost();
        QList<Client*> kept;
        QList<Client*> closed;
        for (Client* client : tablet)
            (atHost.contains(client->port()) ? kept : closed) << client;
        for (Client* client : others)
            QVERIFY2(atHost.contains(client->port()), qPrintable(QString::number(client->port())));
        QCOMPARE(closed.size(), served);
        QVERIFY(closed.size() <= firstWave + secondWave);
        QCOMPARE(sessionsFrom(kCrowdByte).size(), kLimit);
        const QString madeRoom = log.holding(QStringLiteral("%1已有%2个连接，其中").arg(HallNetwork::address(kCrowdByte)).arg(kLimit)).join(QLatin1Char('\n'));
        for (Client* client : closed)
            QVERIFY2(madeRoom.contains(QString::number(client->port())), qPrintable(madeRoom));

        // The tablet's other connections, and everyone else's, answer on the same connections;
        // those closed learn of it at their first word.
        QVERIFY(heartbeatsAnswered(kept + others));
        for (Client* client : closed)
            client->send(kHeartbeat);
        QVERIFY(QTest::qWaitFor(
            [&closed] {
                for (Client* client : closed) {
                    if (client->open())
                        return false;
                }
                return true;
            },
            20000));

        crowd.clear();
        newcomers.clear();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kCrowdByte).size(), 0, 10000);
    }

    // Two groups of the crowd fall silent, one heard from last 1.5 s before the other: the
    // newcomers take the places of the group silent longer first.
    void longestSilentMakesRoomFirst_data()
    {
        QTest::addColumn<int>("newcomers");
        QTest::addColumn<int>("olderClosed");
        QTest::addColumn<int>("youngerClosed");
        QTest::newRow("one newcomer") << 1 << 1 << 0;
        QTest::newRow("five newcomers for four silent longer") << 5 << 4 << 1;
    }
    void longestSilentMakesRoomFirst()
    {
        QFETCH(int, newcomers);
        QFETCH(int, olderClosed);
        QFETCH(int, youngerClosed);
        std::vector<std::unique_ptr<Client>> crowd;
        QVERIFY(crowdAtTheLimit(&crowd));
        QList<Client*> older;
        QList<Client*> younger;
        QList<quint16> silentPorts;
        for (size_t i = 0; i < 8; ++i) {
            (i < 4 ? older : younger) << crowd[i].get();
            silentPorts << crowd[i]->port();
        }
        QTest::qWait(1500);
        QVERIFY(heartbeatsAnswered(younger));
        QVERIFY(packetdrop::dropBothWays(m_net, m_crowdPc, silentPorts));

        std::vector<std::unique_ptr<Client>> arrived;
        QCOMPARE(newcomersDecided(newcomers, &arrived, [] {}), newcomers);
        const QSet<quint16> atHost = crowdPortsAtHost();
        const auto closedOf = [&atHost](const QList<Client*>& group) {
            int closed = 0;
            for (Client* client : group)
                closed += atHost.contains(client->port()) ? 0 : 1;
            return closed;
        };
        QCOMPARE(closedOf(older), olderClosed);
        QCOMPARE(closedOf(younger), youngerClosed);
        QCOMPARE(sessionsFrom(kCrowdByte).size(), kLimit);

        QVERIFY(packetdrop::passAll(m_net, m_crowdPc));
        crowd.clear();
        arrived.clear();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kCrowdByte).size(), 0, 10000);
    }

    // The crowd's 64 connections live and idle on a link that loses packets at random each way
    // (Wi-Fi, a router in front of many clients), and a newcomer every couple of seconds: each
    // newcomer has the 64 asked, and at 5 % a single probe, or its answer, is lost about one time
    // in ten. Live ones must still answer: the newcomers are refused and no live one is closed
    // (at most one in a thousand questions may go unheard). Then five go, three behind dropped
    // packets and two reset, and five newcomers take their places within seconds.
    void liveClientsAtTheLimitOnALossyLink_data()
    {
        QTest::addColumn<int>("lossPercent");
        QTest::addColumn<int>("closedAllowed");
        QTest::newRow("1 % each way") << 1 << 0;
        QTest::newRow("3 % each way") << 3 << 1;
        QTest::newRow("5 % each way") << 5 << 1;
    }

    void liveClientsAtTheLimitOnALossyLink()
    {
        QFETCH(int, lossPercent);
        QFETCH(int, closedAllowed);
        constexpr int kRefusedNewcomers = 8;
        constexpr int kGone = 3;
        constexpr int kReset = 2;
        std::vector<std::unique_ptr<Client>> crowd;
        for (int i = 0; i < kLimit; ++i) {
            crowd.push_back(connectFrom(m_crowdPc));
            QVERIFY(crowd.back());
        }
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kCrowdByte).size(), kLimit, 20000);
        // Crowd connections (from the given one on) the host no longer holds.
        const auto closedSince = [this, &crowd](size_t first) {
            QSet<quint16> held;
            for (Tcp_MessagePush_Session* session : sessionsFrom(kCrowdByte))
                held.insert(session->socket()->peerPort());
            int closed = 0;
            for (size_t i = first; i < crowd.size(); ++i)
                closed += held.contains(crowd[i]->port()) ? 0 : 1;
            return closed;
        };
        QVERIFY(packetdrop::lossy(m_net, m_crowdPc, Tcp_MessagePush_Server::kDefaultPort, lossPercent));
        QTest::qWait(1000);

        int questions = 0;
        std::vector<std::unique_ptr<Client>> newcomers;
        for (int i = 0; i < kRefusedNewcomers; ++i) {
            questions += kLimit - closedSince(0);
            std::unique_ptr<Client> newcomer = connectFrom(m_crowdPc);
            QVERIFY(newcomer);
            // Refused once the 64 have answered; it asks again each second, so a refusal lost on
            // the link shows as the reset its next request meets.
            QElapsedTimer waited;
            waited.start();
            while (newcomer->open() && newcomer->seqs.isEmpty() && waited.elapsed() < PeerChallenge::kAnswerMs + 10000) {
                if (waited.elapsed() >= qint64(newcomer->sent) * 1000)
                    newcomer->send(kHeartbeat);
                QTest::qWait(50);
                newcomer->takeAll();
            }
            QVERIFY2(!newcomer->open() || !newcomer->seqs.isEmpty(), "the newcomer was neither served nor refused");
            // One served took the place of a live one; it stays.
            if (!newcomer->seqs.isEmpty())
                newcomers.push_back(std::move(newcomer));
            // Idle again before the next newcomer.
            QTest::qWait(1000);
        }
        const int closedLive = closedSince(0);
        qInfo("%d questions at %d %% loss each way, %d live connections closed", questions, lossPercent, closedLive);
        QVERIFY2(closedLive <= closedAllowed, qPrintable(QString::number(closedLive)));

        // Five go: newcomers take their places, the live ones stay.
        QList<quint16> gonePorts, resetPorts;
        for (int i = 0; i < kGone; ++i)
            gonePorts << crowd[size_t(i)]->port();
        for (int i = kGone; i < kGone + kReset; ++i)
            resetPorts << crowd[size_t(i)]->port();
        QVERIFY(packetdrop::dropOnlyFrom(m_net, m_crowdPc, gonePorts + resetPorts));
        const linger reset{1, 0};
        for (int i = kGone; i < kGone + kReset; ++i) {
            QTcpSocket* socket = crowd[size_t(i)]->socket.get();
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            socket->abort();
        }
        QVERIFY(packetdrop::dropOnlyFrom(m_net, m_crowdPc, gonePorts));
        QElapsedTimer sinceGone;
        sinceGone.start();
        QVERIFY(newcomersServed(m_crowdPc, kGone + kReset, 30000, &newcomers));
        QVERIFY2(sinceGone.elapsed() < 15000, qPrintable(QString::number(sinceGone.elapsed())));
        // The questions of these newcomers may go unheard by a live one as well, within the
        // same allowance: the gone ones have been silent about as long, so it can be taken for one
        // of them, which the next question then closes.
        const int closedInAll = closedSince(size_t(kGone + kReset));
        QVERIFY2(closedInAll <= closedAllowed, qPrintable(QString::number(closedInAll)));
        QCOMPARE(sessionsFrom(kCrowdByte).size(), kLimit);

        QVERIFY(packetdrop::passAll(m_net, m_crowdPc));
        crowd.clear();
        newcomers.clear();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kCrowdByte).size(), 0, 20000);
    }

    // A client at the limit opens 1,000 connections as fast as it can: one round of questions at
    // a time, a bounded number of descriptors and little processor time on the host, and a
    // client of another address served as before, its heartbeats answered at once.
    void floodAtTheLimitIsBounded()
    {
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < kLimit; ++i) {
            idle.push_back(connectFrom(m_floodPc));
            QVERIFY(idle.back());
        }
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kFloodByte).size(), kLimit, 20000);
        std::unique_ptr<Client> other = connectFrom(m_otherPc);
        QVERIFY(other);
        QObject::connect(other->socket.get(), &QTcpSocket::readyRead, [&other] { other->takeAll(); });
        const qint64 pid = QCoreApplication::applicationPid();
        const int descriptorsBefore = testprocess::openDescriptors(pid);

        auto flood = std::make_unique<QProcess>();
        flood->setProcessChannelMode(QProcess::MergedChannels);
        const QString script = QStringLiteral(
            "import resource, socket, sys, time\n"
            "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
            "socks = []\n"
            "for i in range(1000):\n"
            "    s = socket.socket()\n"
            "    s.setblocking(False)\n"
            "    try:\n"
            "        s.connect((sys.argv[1], 7123))\n"
            "    except BlockingIOError:\n"
            "        pass\n"
            "    socks.append(s)\n"
            "print('opened', len(socks), flush=True)\n"
            "time.sleep(float(sys.argv[2]))\n");
        flood->start(QStringLiteral("nsenter"),
                    m_net.inPc(m_floodPc, QStringLiteral("python3"),
                               {QStringLiteral("-c"), script, HallNetwork::address(kHostByte), QStringLiteral("12")}));
        QVERIFY(flood->waitForStarted(10000));
        const qint64 cpuBefore = testprocess::cpuMs(pid);
        QElapsedTimer watched;
        watched.start();
        int mostRounds = 0;
        int mostDescriptors = 0;
        qint64 slowestHeartbeat = 0;
        while (watched.elapsed() < 10000) {
            QElapsedTimer heartbeat;
            heartbeat.start();
            const int answered = other->seqs.size();
            other->send(kHeartbeat);
            while (other->seqs.size() == answered && heartbeat.elapsed() < 5000) {
                mostRounds = qMax(mostRounds, roundsAsking());
                mostDescriptors = qMax(mostDescriptors, testprocess::openDescriptors(pid));
                QTest::qWait(10);
            }
            slowestHeartbeat = qMax(slowestHeartbeat, heartbeat.elapsed());
            QTest::qWait(100);
        }
        const qint64 used = testprocess::cpuMs(pid) - cpuBefore;
        const qint64 elapsedMs = watched.elapsed();
        QVERIFY(flood->waitForFinished(30000));
        QVERIFY2(flood->readAll().contains("opened 1000"), "the flood did not run");
        flood.reset();

        QVERIFY2(mostRounds <= 1, qPrintable(QString::number(mostRounds)));
        // The newcomers that wait for a round, and the pipes to the flooding program.
        QVERIFY2(mostDescriptors <= descriptorsBefore + Tcp_MessagePush_Server::kWaitingPerAddress + 8,
                 qPrintable(QStringLiteral("%1 descriptors, %2 before").arg(mostDescriptors).arg(descriptorsBefore)));
        QVERIFY2(used < elapsedMs / 4, qPrintable(QStringLiteral("%1 ms of CPU in %2 ms").arg(used).arg(elapsedMs)));
        QVERIFY2(slowestHeartbeat < 2500, qPrintable(QString::number(slowestHeartbeat)));
        QCOMPARE(other->seqs.size(), int(other->sent));
        for (const auto& client : idle)
            QVERIFY(client->open());
        QCOMPARE(sessionsFrom(kFloodByte).size(), kLimit);
        QTRY_COMPARE_WITH_TIMEOUT(testprocess::openDescriptors(pid), descriptorsBefore, 10000);

        idle.clear();
        other.reset();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kFloodByte).size(), 0, 10000);
    }
};

QTEST_GUILESS_MAIN(TestAddressLimit)
#include "tst_address_limit.moc"
