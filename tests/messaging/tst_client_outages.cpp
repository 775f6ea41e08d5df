// Clients of the message server through outages as a hall's network has them, in real time with
// the real figures (the kernel's retransmission back-off cannot be scaled). PCs in network
// namespaces of their own: for each outage length one PC whose cable is pulled and put back, one
// whose cable never comes back, one on a sound link, and one on a slow lossy link that stalls.
// All run at once; when an outage begins, each PC's clients stand at different moments of a
// connection's life.
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "captured_log.h"
#include "framecodec.h"
#include "hall_host_clients.h"
#include "hall_network.h"
#include "tcpliveness.h"

namespace {

constexpr quint32 kLargeDownload = 0x3001000b;
constexpr quint32 kSmallDownload = 0x3001000c;
constexpr quint32 kHeartbeat = FrameCodec::kHeartbeatType;
using hostclients::kHostByte;

// The run, in seconds from its start.
constexpr int kPauseAt = 10;          // paused readers ask for a download and stop reading
constexpr int kSlowDownloadAt = 20;   // the download over the slow link
constexpr int kDownloadAt = 51;       // downloads that are under way when the link goes
constexpr int kOutageAt = 55;         // every outage begins (55 s into an idle spell begun at 0)
constexpr int kResumeAfter = 5;       // paused readers read again this long after the link is back
// Idle clients talk again once keepalive would have given up on them (5 minutes after their
// last word) had no probe been answered after the outage.
constexpr int kFinalAt = kOutageAt + 300 + 15;
// A peer gone for good is found within about 5 minutes of its last word.
constexpr int kGoneWithinSeconds = 300 + 25;

// Kept in memory too, to compare what arrives.
QByteArray g_large;
QByteArray g_small;
QString g_largePath;
QString g_smallPath;
// Downloads cut short (what becomes the 500 row), by the client's port.
QMap<quint16, FileStream::Result> g_cutShort;

template <quint32 Type>
class DownloadHandler : public BaseMessage
{
public:
    using BaseMessage::BaseMessage;
    void handle(QByteArray&) override
    {
        const quint16 port = m_session->peerPort();
        hostclients::replyWithFile(m_session, Type == kSmallDownload ? g_smallPath : g_largePath,
                                   [port](FileStream::Result fault, const QString&) { g_cutShort.insert(port, fault); });
    }
};

using hostclients::content;
using hostclients::run;

// Shown while the host's log is being captured.
void progress(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

enum class Role { Idle55, AfterRequest, Download, PausedReader, Poller };

const char* roleName(Role role)
{
    switch (role) {
    case Role::Idle55: return "idle 55 s when the link goes";
    case Role::AfterRequest: return "answered just before the link goes";
    case Role::Download: return "download under way";
    case Role::PausedReader: return "reader paused, window closed";
    case Role::Poller: return "polling";
    }
    return "";
}

struct Client
{
    Role role = Role::Idle55;
    QString name;
    std::unique_ptr<QTcpSocket> socket;
    FrameCodec::Reader reader{FrameCodec::Kind::Reply};
    quint16 port = 0;
    quint32 nextSeq = 1;
    QList<quint32> sent;
    QMap<quint32, quint32> typeOf;
    QList<quint32> answered;
    QStringList faults;
    bool paused = false;
    std::unique_ptr<QTimer> poll;
    bool served = false;    // seen on the host
    qint64 endedAtMs = -1;  // on the host, from the run's start

    void send(quint32 type)
    {
        typeOf.insert(nextSeq, type);
        sent << nextSeq;
        socket->write(hostclients::request(type, nextSeq++));
    }
    void pump()
    {
        if (paused)
            return;
        reader.appendFrom(socket.get());
        FrameCodec::Frame frame;
        FrameCodec::Reader::Result result;
        while ((result = reader.next(frame)) == FrameCodec::Reader::Result::Complete) {
            answered << frame.seq;
            const quint32 type = typeOf.value(frame.seq);
            if (frame.status != 200 || frame.type != type)
                faults << QStringLiteral("reply %1: type %2 status %3").arg(frame.seq).arg(frame.type, 0, 16).arg(frame.status);
            const QByteArray* expected = type == kLargeDownload ? &g_large : type == kSmallDownload ? &g_small : nullptr;
            if (expected
                && (frame.length != quint64(expected->size())
                    || std::memcmp(frame.payload, expected->constData(), size_t(expected->size())) != 0))
                faults << QStringLiteral("reply %1: the file is not whole (%2 bytes)").arg(frame.seq).arg(frame.length);
        }
        if (result != FrameCodec::Reader::Result::NeedMore)
            faults << QStringLiteral("a broken frame");
    }
    bool allAnswered() const { return answered == sent; }
};

struct Pc
{
    QString name;
    int index = -1;
    int lastByte = 0;
    int outageSeconds = 0;  // 0: none; -1: never back
    bool slow = false;
    bool back = false;
    qint64 backAtMs = -1;
    std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace

class TestClientOutages : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    HallNetwork m_net;
    Tcp_MessagePush_Server* m_server = nullptr;

    // Ports of the address that the host still serves.
    QSet<quint16> servedPorts(int lastByte) const
    {
        QSet<quint16> ports;
        for (Tcp_MessagePush_Session* session : hostclients::sessionsFrom(m_server, lastByte))
            ports.insert(session->peerPort());
        return ports;
    }
    std::unique_ptr<Client> connectFrom(const Pc& pc, Role role)
    {
        auto client = std::make_unique<Client>();
        client->role = role;
        client->name = QStringLiteral("%1, %2").arg(pc.name, QLatin1String(roleName(role)));
        client->socket = hostclients::socketFrom(m_net, pc.index);
        if (!client->socket || !hostclients::connectedWithin(client->socket.get(), 20000))
            return nullptr;
        client->port = client->socket->localPort();
        Client* raw = client.get();
        connect(raw->socket.get(), &QTcpSocket::readyRead, this, [raw] { raw->pump(); });
        return client;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(qEnvironmentVariableIsEmpty("QV_CLIENT_OUTAGE_SECONDS"));
        QCOMPARE(TcpLiveness::clientPolicy().boundSeconds, 180);
        QVERIFY(m_dir.isValid());
        g_large = content(12 * 1024 * 1024, 1);
        g_small = content(2 * 1024 * 1024, 2);
        g_largePath = m_dir.filePath(QStringLiteral("large.bin"));
        g_smallPath = m_dir.filePath(QStringLiteral("small.bin"));
        for (const auto& [path, bytes] : {std::make_pair(g_largePath, &g_large), std::make_pair(g_smallPath, &g_small)}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(*bytes), qint64(bytes->size()));
        }
        QString error;
        QVERIFY2(m_net.create(HallNetwork::address(kHostByte), &error), qPrintable(error));
        QVERIFY(hostclients::setUpHost(m_dir.path(), {{kLargeDownload, &createHandler<DownloadHandler<kLargeDownload>>},
                                                      {kSmallDownload, &createHandler<DownloadHandler<kSmallDownload>>}}));
        m_server = Tcp_MessagePush_Server::instance();
    }

    // Outages of 30 s to just under 3 minutes keep every connection and every reply whole; a PC
    // that never comes back loses its connections within about 5 minutes, each with its line
    // and its downloads reported; a sound link's idle client is kept through it all; a slow
    // lossy link (256 kbit each way, 5 % of frames lost each way, a 60 s stall) keeps its
    // download and its polling clients.
    void outagesKeepLiveClients()
    {
        CapturedLog log;
        struct Plan
        {
            const char* name;
            int outageSeconds;
            bool slow;
        };
        const Plan plans[] = {{"30 s outage", 30, false},   {"90 s outage", 90, false},
                              {"150 s outage", 150, false}, {"175 s outage", 175, false},
                              {"gone for good", -1, false}, {"sound link", 0, false},
                              {"slow lossy link", 60, true}};
        std::vector<Pc> pcs;
        int lastByte = 10;
        for (const Plan& plan : plans) {
            Pc pc;
            pc.name = QLatin1String(plan.name);
            pc.lastByte = lastByte++;
            pc.outageSeconds = plan.outageSeconds;
            pc.slow = plan.slow;
            QString error;
            pc.index = m_net.addPc({HallNetwork::address(pc.lastByte)}, &error);
            QVERIFY2(pc.index >= 0, qPrintable(error));
            const QString link = QStringLiteral("qvh%1").arg(pc.index);
            if (pc.slow) {
                // 256 kbit each way, and 5 % of the frames lost each way on the bridge, which
                // neither end hears of. The link adds no delay: there is no delaying queue here.
                QVERIFY(run({"tc", "qdisc", "replace", "dev", link, "root", "tbf", "rate", "256kbit", "burst", "4kb",
                             "latency", "400ms"}));
                QVERIFY(run(QStringList{"nsenter"} + m_net.inPc(pc.index, QStringLiteral("tc"),
                                                                {"qdisc", "replace", "dev", "eth0", "root", "tbf", "rate",
                                                                 "256kbit", "burst", "4kb", "latency", "400ms"})));
                const QString rules =
                    QStringLiteral("table bridge lossy {\n"
                                   " chain out { type filter hook output priority 0; oifname \"%1\" numgen random mod 100 < 5 drop; }\n"
                                   " chain in { type filter hook input priority 0; iifname \"%1\" numgen random mod 100 < 5 drop; }\n"
                                   "}\n")
                        .arg(link);
                QProcess nft;
                nft.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
                QVERIFY(nft.waitForStarted(10000));
                nft.write(rules.toUtf8());
                nft.closeWriteChannel();
                QVERIFY2(nft.waitForFinished(30000) && nft.exitCode() == 0, nft.readAllStandardError().constData());
            } else if (pc.outageSeconds != 0) {
                // About 1 MB/s toward the PC, so a download has data on the way when the link goes.
                QVERIFY(run({"tc", "qdisc", "replace", "dev", link, "root", "tbf", "rate", "8mbit", "burst", "32kb",
                             "latency", "100ms"}));
            }
            pcs.push_back(std::move(pc));
        }

        QElapsedTimer clock;
        clock.start();
        const auto seconds = [&clock] { return clock.elapsed() / 1000.0; };
        // Waits until the moment, keeping an eye on the host's connections meanwhile.
        const auto until = [&](qint64 atMs) {
            while (clock.elapsed() < atMs) {
                QTest::qWait(int(qBound<qint64>(1, atMs - clock.elapsed(), 250)));
                for (Pc& pc : pcs) {
                    if (pc.outageSeconds > 0 && !pc.back && clock.elapsed() >= qint64(kOutageAt + pc.outageSeconds) * 1000) {
                        QVERIFY(m_net.setLinkUp(pc.index, true));
                        pc.back = true;
                        pc.backAtMs = clock.elapsed();
                        progress(QStringLiteral("%1: link back at %2 s").arg(pc.name).arg(seconds()));
                    }
                    const QSet<quint16> served = servedPorts(pc.lastByte);
                    for (auto& client : pc.clients) {
                        if (served.contains(client->port))
                            client->served = true;
                        else if (client->served && client->endedAtMs < 0) {
                            client->endedAtMs = clock.elapsed();
                            progress(QStringLiteral("%1: ended on the host at %2 s").arg(client->name).arg(seconds()));
                        }
                        if (client->paused && pc.back && clock.elapsed() >= pc.backAtMs + kResumeAfter * 1000) {
                            client->paused = false;
                            client->socket->setReadBufferSize(0);
                            client->pump();
                        }
                    }
                }
            }
        };

        for (Pc& pc : pcs) {
            const QList<Role> roles = pc.slow ? QList<Role>{Role::Download, Role::Poller, Role::Poller}
                                              : pc.outageSeconds == 0 ? QList<Role>{Role::Idle55, Role::Poller}
                                                                      : QList<Role>{Role::Idle55, Role::AfterRequest, Role::Download,
                                                                                    Role::PausedReader, Role::Poller};
            for (int i = 0; i < roles.size(); ++i) {
                std::unique_ptr<Client> client = connectFrom(pc, roles.at(i));
                QVERIFY2(client, qPrintable(pc.name));
                if (roles.at(i) == Role::Idle55 || roles.at(i) == Role::AfterRequest)
                    client->send(kHeartbeat);
                if (roles.at(i) == Role::Poller) {
                    // The slow link's second poller asks every 3 s.
                    const bool fast = pc.slow && i == 2;
                    client->poll = std::make_unique<QTimer>();
                    client->poll->setInterval(fast ? 3000 : 10000);
                    Client* raw = client.get();
                    connect(client->poll.get(), &QTimer::timeout, this, [raw] { raw->send(kHeartbeat); });
                    client->send(kHeartbeat);
                    client->poll->start();
                }
                pc.clients.push_back(std::move(client));
            }
        }
        until(qint64(kPauseAt) * 1000);
        for (Pc& pc : pcs) {
            for (auto& client : pc.clients) {
                if (client->role == Role::PausedReader) {
                    // It reads 64 KiB and then nothing: the host's data waits behind a closed window.
                    client->paused = true;
                    client->socket->setReadBufferSize(64 * 1024);
                    client->send(kLargeDownload);
                    client->send(kHeartbeat);
                }
            }
        }
        until(qint64(kSlowDownloadAt) * 1000);
        for (Pc& pc : pcs) {
            for (auto& client : pc.clients) {
                if (pc.slow && client->role == Role::Download)
                    client->send(kSmallDownload);
            }
        }
        until(qint64(kDownloadAt) * 1000);
        for (Pc& pc : pcs) {
            for (auto& client : pc.clients) {
                if (!pc.slow && client->role == Role::Download)
                    client->send(kLargeDownload);
            }
        }
        until(qint64(kOutageAt - 2) * 1000);
        for (Pc& pc : pcs) {
            for (auto& client : pc.clients) {
                if (client->role == Role::AfterRequest)
                    client->send(kHeartbeat);
            }
        }
        // Answered before the link goes, right after.
        for (Pc& pc : pcs) {
            for (auto& client : pc.clients) {
                if (client->role == Role::AfterRequest)
                    QTRY_VERIFY2_WITH_TIMEOUT(client->answered.size() == 2, qPrintable(client->name), 1800);
            }
        }
        until(qint64(kOutageAt) * 1000);
        for (Pc& pc : pcs) {
            if (pc.outageSeconds != 0)
                QVERIFY(m_net.setLinkUp(pc.index, false));
            for (auto& client : pc.clients) {
                if (client->role == Role::Download && pc.outageSeconds != 0)
                    QVERIFY2(!client->allAnswered(), qPrintable(client->name + QStringLiteral(": the download was over")));
            }
        }
        progress(QStringLiteral("links went at %1 s").arg(seconds()));

        until(qint64(kFinalAt) * 1000);
        for (Pc& pc : pcs) {
            for (auto& client : pc.clients) {
                if (client->poll)
                    client->poll->stop();
                if (pc.outageSeconds >= 0 && (client->role == Role::Idle55 || client->role == Role::AfterRequest))
                    client->send(kHeartbeat);
            }
        }
        // Everything sent is answered on the links that came back, and the gone PC's connections
        // have all ended.
        const auto settled = [&] {
            for (Pc& pc : pcs) {
                for (auto& client : pc.clients) {
                    if (pc.outageSeconds >= 0 ? !client->allAnswered() : client->endedAtMs < 0)
                        return false;
                }
            }
            return true;
        };
        while (!settled() && clock.elapsed() < qint64(kFinalAt + 60) * 1000)
            until(clock.elapsed() + 250);
        progress(QStringLiteral("settled at %1 s").arg(seconds()));

        for (Pc& pc : pcs) {
            const QSet<quint16> served = servedPorts(pc.lastByte);
            for (auto& client : pc.clients) {
                const QString& name = client->name;
                if (pc.outageSeconds >= 0) {
                    QVERIFY2(client->faults.isEmpty(), qPrintable(name + QStringLiteral(": ") + client->faults.join(", ")));
                    QVERIFY2(client->allAnswered(),
                             qPrintable(QStringLiteral("%1: %2 of %3 answered").arg(name).arg(client->answered.size()).arg(client->sent.size())));
                    QVERIFY2(served.contains(client->port), qPrintable(name + QStringLiteral(": the host ended it")));
                    QVERIFY2(client->socket->state() == QAbstractSocket::ConnectedState, qPrintable(name));
                    QVERIFY2(!g_cutShort.contains(client->port), qPrintable(name + QStringLiteral(": reported cut short")));
                    continue;
                }
                QVERIFY2(client->endedAtMs >= 0, qPrintable(name + QStringLiteral(": not ended")));
                const double after = (client->endedAtMs - kOutageAt * 1000) / 1000.0;
                progress(QStringLiteral("%1: ended %2 s after the link went").arg(name).arg(after, 0, 'f', 1));
                QVERIFY2(after <= kGoneWithinSeconds, qPrintable(QStringLiteral("%1: ended after %2 s").arg(name).arg(after)));
                const QString peer = QStringLiteral("%1:%2").arg(HallNetwork::address(pc.lastByte)).arg(client->port);
                const bool withData = client->role == Role::Download || client->role == Role::PausedReader;
                const QStringList lines = log.holding(peer);
                QCOMPARE(lines.filter(QStringLiteral("视为已断开")).size(), withData ? 1 : 0);
                QCOMPARE(lines.filter(QStringLiteral("连接出错")).size(), withData ? 0 : 1);
                if (withData)
                    QCOMPARE(g_cutShort.value(client->port), FileStream::Result::PeerGone);
                else
                    QVERIFY(!g_cutShort.contains(client->port));
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestClientOutages)
#include "tst_client_outages.moc"
