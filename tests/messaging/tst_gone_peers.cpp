// Peers that go without closing, on the message server: PCs in network namespaces of their own
// whose link to the host is taken down. The outage a client survives is shortened to
// kOutageSeconds (the kernel's own timings are not), so "several minutes" of the running system
// are several spans here; tst_client_outages runs the real figures.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/socket.h>
#include <vector>

#include "captured_log.h"
#include "hall_host_clients.h"
#include "hall_network.h"
#include "tcpliveness.h"

namespace {

constexpr int kOutageSeconds = 12;
constexpr quint32 kDownloadType = 0x3001000b;
constexpr quint32 kHeartbeat = FrameCodec::kHeartbeatType;

const int kGoneByte = 2;  // the PC whose link is taken down
const int kLiveByte = 3;  // the PC that stays

using hostclients::DownloadHandler;
using hostclients::g_cutShort;
using hostclients::g_downloadPath;
using hostclients::kHostByte;
using hostclients::request;
using hostclients::run;

bool runIp(const QStringList& arguments)
{
    return run(QStringList{QStringLiteral("ip")} + arguments);
}

// A client on a PC: its socket was made inside the PC's namespace and stays there.
struct Client
{
    std::unique_ptr<QTcpSocket> socket;
    FrameCodec::Reader reader{FrameCodec::Kind::Reply};
    QList<FrameCodec::Frame> frames;
    QList<QByteArray> payloads;

    bool connected()
    {
        return hostclients::connectedWithin(socket.get(), 10000);
    }
    // Waits for `count` more replies; false when they do not come within the time.
    bool replies(int count, int timeoutMs = 10000)
    {
        const int wanted = frames.size() + count;
        QElapsedTimer timer;
        timer.start();
        while (frames.size() < wanted && timer.elapsed() < timeoutMs) {
            if (socket->bytesAvailable() == 0) {
                QSignalSpy spy(socket.get(), &QTcpSocket::readyRead);
                spy.wait(200);
            }
            reader.appendFrom(socket.get());
            FrameCodec::Frame frame;
            while (reader.next(frame) == FrameCodec::Reader::Result::Complete) {
                frames << frame;
                payloads << QByteArray(frame.payload, int(frame.length));
            }
        }
        return frames.size() >= wanted;
    }
    bool heartbeat(quint32 seq)
    {
        socket->write(request(kHeartbeat, seq));
        return replies(1) && frames.last().seq == seq && frames.last().status == 200;
    }
};

// Downloads send a file of 1 GiB in the folder, sparse: a long transfer without the disk. Nothing
// is cut short yet.
bool downloadsALargeFile(const QTemporaryDir& files)
{
    g_downloadPath = files.filePath(QStringLiteral("large.bin"));
    g_cutShort.clear();
    QFile file(g_downloadPath);
    return file.open(QIODevice::WriteOnly) && file.resize(qint64(1) << 30);
}

}  // namespace

class TestGonePeers : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    HallNetwork m_net;
    int m_gonePc = -1;
    int m_livePc = -1;
    Tcp_MessagePush_Server* m_server = nullptr;
    // A client of the live PC that stays idle through the whole run.
    std::unique_ptr<Client> m_idle;
    QElapsedTimer m_idleSince;

    std::unique_ptr<Client> connectFrom(int pc)
    {
        auto client = std::make_unique<Client>();
        client->socket = hostclients::socketFrom(m_net, pc);
        if (!client->socket)
            return nullptr;
        return client;
    }
    QList<Tcp_MessagePush_Session*> sessionsFrom(int lastByte) const { return hostclients::sessionsFrom(m_server, lastByte); }
    static QString link(int pc) { return QStringLiteral("qvh%1").arg(pc); }

    // Whether the host's kernel holds a TCP socket, in any state, with the PC's port.
    static bool hostHolds(int lastByte, quint16 port)
    {
        QProcess ss;
        ss.start(QStringLiteral("ss"), {QStringLiteral("-Htan")});
        if (!ss.waitForFinished(10000))
            return true;
        const QString out = QString::fromUtf8(ss.readAllStandardOutput());
        const QString v4 = QStringLiteral("%1:%2").arg(HallNetwork::address(lastByte)).arg(port);
        const QString mapped = QStringLiteral("%1]:%2").arg(HallNetwork::address(lastByte)).arg(port);
        return out.contains(v4 + QLatin1Char(' ')) || out.contains(v4 + QLatin1Char('\n'))
               || out.contains(mapped);
    }

    // Lines naming the peer's end as an end on the host.
    static QStringList linesAbout(const CapturedLog& log, const QString& text, int lastByte, quint16 port)
    {
        QStringList found;
        const QString peer = QStringLiteral("%1:%2").arg(HallNetwork::address(lastByte)).arg(port);
        for (const QString& line : log.holding(text)) {
            if (line.contains(peer))
                found << line;
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        qputenv("QV_CLIENT_OUTAGE_SECONDS", QByteArray::number(kOutageSeconds));
        QCOMPARE(TcpLiveness::clientPolicy().boundSeconds, kOutageSeconds);
        QString error;
        QVERIFY2(m_net.create(HallNetwork::address(kHostByte), &error), qPrintable(error));
        m_gonePc = m_net.addPc({HallNetwork::address(kGoneByte)}, &error);
        QVERIFY2(m_gonePc >= 0, qPrintable(error));
        m_livePc = m_net.addPc({HallNetwork::address(kLiveByte)}, &error);
        QVERIFY2(m_livePc >= 0, qPrintable(error));

        QVERIFY(m_dir.isValid());
        QVERIFY(hostclients::setUpHost(m_dir.path(), {{kDownloadType, &createHandler<DownloadHandler>}}));
        m_server = Tcp_MessagePush_Server::instance();

        m_idle = connectFrom(m_livePc);
        QVERIFY(m_idle && m_idle->connected());
        QVERIFY(m_idle->heartbeat(1));
        m_idleSince.start();
    }

    // The link goes, the clients' resets are lost with it, the link comes back: the host still
    // holds their 64 connections, and a new client of the address is served at once.
    void goneConnectionsDoNotLockTheAddressOut()
    {
        const int limit = Tcp_MessagePush_Server::kMaxConnectionsPerAddress;
        CapturedLog log;
        std::vector<std::unique_ptr<Client>> gone;
        for (int i = 0; i < limit; ++i) {
            gone.push_back(connectFrom(m_gonePc));
            QVERIFY(gone.back() && gone.back()->connected());
        }
        // All talk at once, so that keepalive probes none of them before the link is back.
        QElapsedTimer sinceLastWord;
        sinceLastWord.start();
        for (auto& client : gone)
            client->socket->write(request(kHeartbeat, 7));
        for (auto& client : gone)
            QVERIFY(client->replies(1) && client->frames.last().seq == 7);
        QCOMPARE(sessionsFrom(kGoneByte).size(), limit);

        QVERIFY(runIp({"link", "set", link(m_gonePc), "down"}));
        // Reset, not closed: the PC keeps nothing of them that could still reach the host.
        const linger reset{1, 0};
        for (auto& client : gone) {
            ::setsockopt(int(client->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            client->socket->abort();
        }
        // The resets wait for the host's hardware address, which went with the link: dropped
        // with it, they never arrive.
        QVERIFY(run(QStringList{QStringLiteral("nsenter")} + m_net.inPc(m_gonePc, QStringLiteral("ip"), {"neigh", "flush", "dev", "eth0"})));
        QVERIFY(runIp({"link", "set", link(m_gonePc), "up"}));
        // Keepalive has not probed them yet: the host holds them all.
        QVERIFY2(sinceLastWord.elapsed() < kOutageSeconds * 1000 / 3,
                 qPrintable(QStringLiteral("the link went and came back in %1 ms").arg(sinceLastWord.elapsed())));
        QCOMPARE(sessionsFrom(kGoneByte).size(), limit);

        std::unique_ptr<Client> next = connectFrom(m_gonePc);
        QVERIFY(next && next->connected());
        QVERIFY(next->heartbeat(8));
        QCOMPARE(log.holding(QStringLiteral("%1已有%2个连接").arg(HallNetwork::address(kGoneByte)).arg(limit)).size(), 1);

        // The rest go once keepalive finds them (the PC answers its probes with resets now).
        QTRY_VERIFY_WITH_TIMEOUT(sessionsFrom(kGoneByte).size() == 1, 4 * kOutageSeconds * 1000);
        QVERIFY2(sinceLastWord.elapsed() < 2 * kOutageSeconds * 1000, qPrintable(QString::number(sinceLastWord.elapsed())));
        QVERIFY(next->heartbeat(9));
        QVERIFY(m_idle->socket->state() == QAbstractSocket::ConnectedState);
        next->socket->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kGoneByte).size(), 0, 10000);
    }

    // The link stays down: an idle connection ends through keepalive, one with a download on the
    // way through the watch, each within 5/3 of the span and with one line; the download is
    // reported.
    void goneConnectionsEndWithinTheBound()
    {
        CapturedLog log;
        QTemporaryDir files;
        QVERIFY(files.isValid());
        QVERIFY(downloadsALargeFile(files));

        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 63; ++i) {
            idle.push_back(connectFrom(m_gonePc));
            QVERIFY(idle.back() && idle.back()->connected());
            QVERIFY(idle.back()->heartbeat(1));
        }
        std::unique_ptr<Client> downloader = connectFrom(m_gonePc);
        QVERIFY(downloader && downloader->connected());
        qint64 received = 0;
        connect(downloader->socket.get(), &QTcpSocket::readyRead, this,
                [&] { received += downloader->socket->readAll().size(); });
        downloader->socket->write(request(kDownloadType, 2));
        QTRY_VERIFY_WITH_TIMEOUT(received > 4 * 1024 * 1024, 10000);
        QCOMPARE(sessionsFrom(kGoneByte).size(), 64);

        QElapsedTimer sinceDown;
        sinceDown.start();
        QVERIFY(runIp({"link", "set", link(m_gonePc), "down"}));
        QTRY_VERIFY_WITH_TIMEOUT(sessionsFrom(kGoneByte).isEmpty(), 6 * kOutageSeconds * 1000);
        // Keepalive ends an idle one 5/3 of the span after its last word; the watch, one with
        // data on the way at the kernel's first retransmission after a span without any answer
        // (its back-off may put that up to a span later), left unanswered for a check. The rest
        // is room for a busy machine.
        QVERIFY2(sinceDown.elapsed() < 5 * kOutageSeconds * 1000 / 2, qPrintable(QString::number(sinceDown.elapsed())));

        for (auto& client : idle) {
            const quint16 port = client->socket->localPort();
            QCOMPARE(linesAbout(log, QStringLiteral("连接出错"), kGoneByte, port).size(), 1);
            QCOMPARE(linesAbout(log, QStringLiteral("视为已断开"), kGoneByte, port).size(), 0);
        }
        const quint16 downloadPort = downloader->socket->localPort();
        QCOMPARE(linesAbout(log, QStringLiteral("视为已断开"), kGoneByte, downloadPort).size(), 1);
        QCOMPARE(linesAbout(log, QStringLiteral("连接出错"), kGoneByte, downloadPort).size(), 0);
        QCOMPARE(g_cutShort, QList<FileStream::Result>{FileStream::Result::PeerGone});

        QVERIFY(runIp({"link", "set", link(m_gonePc), "up"}));
        idle.clear();
        downloader.reset();
        QVERIFY(m_idle->socket->state() == QAbstractSocket::ConnectedState);
    }

    // A download's client that comes back after the host ended its connection for silence: the
    // host's kernel kept nothing of the connection (nothing left retransmitting the rest of the
    // reply), and the client's next packet is answered with a reset.
    void clientBackAfterTheEndIsReset()
    {
        CapturedLog log;
        QTemporaryDir files;
        QVERIFY(files.isValid());
        QVERIFY(downloadsALargeFile(files));

        std::unique_ptr<Client> downloader = connectFrom(m_gonePc);
        QVERIFY(downloader && downloader->connected());
        qint64 received = 0;
        connect(downloader->socket.get(), &QTcpSocket::readyRead, this,
                [&] { received += downloader->socket->readAll().size(); });
        downloader->socket->write(request(kDownloadType, 1));
        QTRY_VERIFY_WITH_TIMEOUT(received > 4 * 1024 * 1024, 10000);
        const quint16 port = downloader->socket->localPort();
        QVERIFY(hostHolds(kGoneByte, port));

        QVERIFY(runIp({"link", "set", link(m_gonePc), "down"}));
        QTRY_VERIFY_WITH_TIMEOUT(linesAbout(log, QStringLiteral("视为已断开"), kGoneByte, port).size() == 1,
                                 6 * kOutageSeconds * 1000);
        QCOMPARE(g_cutShort, QList<FileStream::Result>{FileStream::Result::PeerGone});
        QTRY_VERIFY_WITH_TIMEOUT(!hostHolds(kGoneByte, port), 5000);
        const qint64 before = received;

        QVERIFY(runIp({"link", "set", link(m_gonePc), "up"}));
        downloader->socket->write(request(kHeartbeat, 2));
        QTRY_COMPARE_WITH_TIMEOUT(downloader->socket->state(), QAbstractSocket::UnconnectedState, 20000);
        QCOMPARE(received, before);
        QCOMPARE(downloader->socket->error(), QAbstractSocket::RemoteHostClosedError);
        QVERIFY(m_idle->socket->state() == QAbstractSocket::ConnectedState);
    }

    // A client that stops reading in the middle of a download, its window closed for several
    // spans, keeps its connection and then receives every reply whole.
    void clientThatStopsReadingKeepsItsConnection()
    {
        CapturedLog log;
        QTemporaryDir files;
        QVERIFY(files.isValid());
        g_downloadPath = files.filePath(QStringLiteral("media.bin"));
        const QByteArray content = hostclients::content(24 * 1024 * 1024);
        {
            QFile file(g_downloadPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), qint64(content.size()));
        }
        g_cutShort.clear();

        std::unique_ptr<Client> reader = connectFrom(m_livePc);
        QVERIFY(reader && reader->connected());
        // It reads only this much, and then nothing: the host's data waits behind a closed window.
        reader->socket->setReadBufferSize(64 * 1024);
        reader->socket->write(request(kDownloadType, 1) + request(kHeartbeat, 2));
        QVERIFY(reader->socket->waitForBytesWritten(5000) || reader->socket->bytesToWrite() == 0);

        QElapsedTimer stalled;
        stalled.start();
        while (stalled.elapsed() < 3 * kOutageSeconds * 1000) {
            QTest::qWait(500);
            QCOMPARE(sessionsFrom(kLiveByte).size(), 2);
        }
        const quint16 port = reader->socket->localPort();
        QCOMPARE(linesAbout(log, QStringLiteral("视为已断开"), kLiveByte, port).size(), 0);
        QCOMPARE(linesAbout(log, QStringLiteral("连接出错"), kLiveByte, port).size(), 0);

        reader->socket->setReadBufferSize(0);
        QVERIFY(reader->replies(2, 60000));
        QCOMPARE(reader->frames.at(0).seq, 1u);
        QCOMPARE(reader->frames.at(0).status, quint16(200));
        QVERIFY(reader->payloads.at(0) == content);
        QCOMPARE(reader->frames.at(1).seq, 2u);
        QCOMPARE(reader->frames.at(1).type, kHeartbeat);
        QVERIFY(g_cutShort.isEmpty());
        QVERIFY(reader->heartbeat(3));
        reader->socket->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kLiveByte).size(), 1, 10000);
    }

    // The client idle since the start (longer than keepalive takes to give up on a gone peer) is
    // still served.
    void idleLiveConnectionIsKept()
    {
        CapturedLog log;
        if (m_idleSince.elapsed() < 5 * kOutageSeconds * 1000 / 2)
            QTest::qWait(int(5 * kOutageSeconds * 1000 / 2 - m_idleSince.elapsed()));
        QCOMPARE(sessionsFrom(kLiveByte).size(), 1);
        QVERIFY(m_idle->heartbeat(2));
        m_idle->socket->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFrom(kLiveByte).size(), 0, 10000);
        QCOMPARE(log.holding(QStringLiteral("关闭一个连接!")).size(), 1);
        QCOMPARE(log.holding(QStringLiteral("连接出错")).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestGonePeers)
#include "tst_gone_peers.moc"
