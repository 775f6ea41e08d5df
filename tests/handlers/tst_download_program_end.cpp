// What a host ended by SIGTERM logs of its downloads, from outside: a private copy of the program
// in host mode, clients that ask for downloads and read some or none of them, then the signal.
// Every download its client has not received whole gets its 500 row, whether the end cut it off,
// never began it or left its last bytes in a socket's or the kernel's buffer; one received whole
// gets none, and the program still ends at once. Tens of thousands of tiny downloads over a few
// connections cost the host no memory to speak of.
#include "framecodec.h"
#include "helper_sql.h"
#include "host_copy.h"
#include "loopback_client.h"
#include "message_io.h"
#include "process_state.h"

#include "manager_mediashow.pb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

// Where a client stops reading: `delta` bytes from the end of its reply number `reply` (its last
// when it has fewer; -1 is the start of its stream), never past its last reply's end.
struct ReadStop
{
    int reply;
    qint64 delta;
};
using ReadStops = QVector<ReadStop>;
Q_DECLARE_METATYPE(ReadStops)

namespace {

constexpr quint16 kPort = 7123;
constexpr quint32 kVideoDownload = 0x3001000c;
const QByteArray kLargeMd5 = "0123456789abcdef0123456789abcdef";
const QByteArray kSmallMd5 = "fedcba9876543210fedcba9876543210";
const QByteArray kMidMd5 = "00112233445566778899aabbccddeeff";
const QByteArray kTinyMd5 = "0f1e2d3c4b5a69780f1e2d3c4b5a6978";
constexpr int kSmallBytes = 100 * 1024;
constexpr qint64 kMidBytes = 4 << 20;
constexpr qint64 kLargeBytes = 64 << 20;
constexpr int kTinyBytes = 100;
// Far more tiny replies than a client's and the host's kernels and the host's socket hold (about
// 8,500 of them).
constexpr int kTinyDownloads = 20000;
// Tiny downloads a connection's client reads whole: each costs the host as much as one it cuts
// off, and a record of each kept would grow it far past kFewMiB.
constexpr int kWholeTinyDownloads = 10000;
constexpr int kTinyClients = 3;
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;
// A client's kernel takes this much before it reads, so most of what it does not read waits on
// the host's side.
constexpr int kClientReceiveBuffer = 128 * 1024;
constexpr int kOpenFileLimit = 1024;
// The end is quick (well under a second beside the connections below); a loaded machine may add
// to it, a hang (a wait on a thread, rows written one by one to disk) is far longer.
constexpr qint64 kQuickEndMs = 4000;
// Growth of the host's resident memory that many more tiny downloads may bring: the replies each
// connection holds back for a client that reads slower than the host answers (about 2 MiB at
// most, each), the database's page cache, the allocator's slack. A record of each download kept
// whole, after the first 500 of each of three connections, would be over 25 MiB.
constexpr qint64 kFewMiB = 12 * 1024;
const QString kEnded = QStringLiteral("程序结束，多媒体文件未发送完：");

QByteArray downloadRequest(const QByteArray& md5, quint32 seq)
{
    protobuf_Data::Video_File_Download request;
    request.set_file_md5(md5.constData(), size_t(md5.size()));
    request.set_file_name("展厅片头.mp4");
    return FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, seq, MessageIo::toBytes(request));
}

// A blocking client of the host's port from 127.0.0.1.
class RawClient : public loopbackclient::BlockingClient
{
public:
    RawClient() : BlockingClient(kPort) {}
};

// How many download rows with that code there are since `mark`.
int downloadRowCount(int mark, int code)
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    q.exec(QStringLiteral("select count(*) from T_Log where sn>%1 and operator_name='Msg_TM_Download' and "
                          "message_code=%2")
               .arg(mark)
               .arg(code));
    return q.next() ? q.value(0).toInt() : -1;
}

// The download rows since `mark` as "code|text".
QStringList downloadRows(int mark)
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    q.exec(QStringLiteral("select message_code,tip_message from T_Log where sn>%1 and operator_name='Msg_TM_Download' "
                          "order by sn")
               .arg(mark));
    QStringList rows;
    while (q.next())
        rows << QStringLiteral("%1|%2").arg(q.value(0).toInt()).arg(q.value(1).toString());
    return rows;
}

// Bytes the client's kernel holds for it to read.
qint64 queuedToRead(int fd)
{
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// A client that asks for downloads in one go (sending what the host takes, as it takes it),
// reads its replies up to a chosen byte and then reads nothing more.
struct Downloader
{
    int fd = -1;
    QList<QByteArray> md5s;  // one per request, in order
    QVector<qint64> ends;    // the stream offset just past each reply
    QByteArray requests;
    qint64 sent = 0;
    qint64 stop = 0;
    qint64 read = 0;

    Downloader() = default;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;
    ~Downloader()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool start(int host, const QList<QByteArray>& files, const QHash<QByteArray, qint64>& replyBytes, ReadStop at)
    {
        fd = loopbackclient::connectFrom(host, kPort);
        if (fd < 0)
            return false;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kClientReceiveBuffer, sizeof kClientReceiveBuffer);
        return ask(files, replyBytes, at);
    }
    // More downloads, after those asked for before.
    bool ask(const QList<QByteArray>& files, const QHash<QByteArray, qint64>& replyBytes, ReadStop at)
    {
        qint64 end = ends.isEmpty() ? 0 : ends.last();
        for (const QByteArray& md5 : files) {
            md5s << md5;
            requests += downloadRequest(md5, quint32(md5s.size()));
            end += replyBytes.value(md5);
            ends << end;
        }
        stopAt(at);
        return sendMore();
    }
    void stopAt(ReadStop at)
    {
        const qint64 base = at.reply < 0 ? 0 : ends.at(qMin(at.reply, ends.size() - 1));
        stop = qBound(qint64(0), base + at.delta, ends.last());
    }
    bool sending() const { return sent < requests.size(); }
    // Sends what the connection takes without waiting; false on an error.
    bool sendMore()
    {
        while (sending()) {
            const ssize_t n = ::send(fd, requests.constData() + sent, size_t(requests.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            sent += n;
        }
        return true;
    }
    // Replies whole at the client: read or waiting in its kernel.
    int wholeReplies(qint64 received) const
    {
        return int(std::upper_bound(ends.cbegin(), ends.cend(), received) - ends.cbegin());
    }
};

// What the host prints, with only its last lines kept once it has printed a lot.
void takeOutput(QProcess* host, QByteArray* output)
{
    output->append(host->readAll());
    if (output->size() > (4 << 20))
        *output = output->right(64 * 1024);
}

// Reads each client's replies up to its stop, sending its requests as the host takes them, while
// the host's output is taken; false on a client's error or after `timeoutMs`.
bool readToStops(const std::vector<std::unique_ptr<Downloader>>& clients, QProcess* host, QByteArray* output,
                 qint64 timeoutMs)
{
    static char scratch[256 * 1024];
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        std::vector<pollfd> polled;
        std::vector<Downloader*> reading;
        for (const std::unique_ptr<Downloader>& client : clients) {
            if (client->read < client->stop) {
                polled.push_back({client->fd, short(POLLIN | (client->sending() ? POLLOUT : 0)), 0});
                reading.push_back(client.get());
            }
        }
        if (polled.empty())
            return true;
        if (::poll(polled.data(), nfds_t(polled.size()), 100) < 0 && errno != EINTR)
            return false;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (polled[i].revents == 0)
                continue;
            Downloader& client = *reading[i];
            if (!client.sendMore())
                return false;
            if ((polled[i].revents & POLLIN) == 0)
                continue;
            const ssize_t n = ::recv(client.fd, scratch, size_t(qMin(qint64(sizeof scratch), client.stop - client.read)),
                                     MSG_DONTWAIT);
            if (n > 0)
                client.read += n;
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
        }
        QCoreApplication::processEvents();
        takeOutput(host, output);
    }
    return false;
}

// Waits until no client's kernel has taken anything for a while, nor has the host taken more of
// their requests (they send what it takes meanwhile) or made more `progress`: the host sends no
// more to them, and their acknowledgements have gone out.
bool quietClients(const std::vector<std::unique_ptr<Downloader>>& clients, qint64 timeoutMs,
                  const std::function<qint64()>& progress = [] { return qint64(0); })
{
    const auto state = [&] {
        QVector<qint64> counts{progress()};
        for (const std::unique_ptr<Downloader>& client : clients) {
            client->sendMore();
            counts << queuedToRead(client->fd) << client->sent;
        }
        return counts;
    };
    QElapsedTimer timer;
    timer.start();
    QVector<qint64> before = state();
    while (timer.elapsed() < timeoutMs) {
        QTest::qWait(500);
        const QVector<qint64> now = state();
        if (now == before)
            return true;
        before = now;
    }
    return false;
}

// One heartbeat answered on the client's connection: the host has taken the acknowledgement of
// everything the client received before it.
bool heartbeatAnswered(int fd)
{
    const QByteArray frame =
        FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, 1, QByteArray());
    if (::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
        return false;
    char reply[FrameCodec::kReplyOverhead + 8];
    for (std::size_t got = 0; got < sizeof reply;) {
        pollfd polled{fd, POLLIN, 0};
        if (::poll(&polled, 1, 20000) <= 0)
            return false;
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return qFromLittleEndian<quint32>(reply) == FrameCodec::kHeartbeatType;
}

int logMark()
{
    QSqlQuery q = Helper_Sql::instance()->newQuery();
    return q.exec(QStringLiteral("select coalesce(max(sn),0) from T_Log")) && q.next() ? q.value(0).toInt() : -1;
}

}  // namespace

class TestDownloadProgramEnd : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    // Each row starts its own copy of the program in the same folder.
    bool startHost(QProcess* host, QByteArray* output, const QString& asanOptions = QString())
    {
        QFile::remove(m_dir.path() + QStringLiteral("/quorvane"));
        return programcopy::startHostWithFileLimit(host, QStringLiteral(QV_QUORVANE_BINARY), m_dir.path(),
                                                   kOpenFileLimit, output, asanOptions);
    }

    // SIGTERM: the host ends by itself with exit code 0, quickly; how long it took.
    static void endQuickly(QProcess* host, QByteArray* output, qint64* took)
    {
        QElapsedTimer timer;
        timer.start();
        host->terminate();
        QVERIFY2(host->waitForFinished(30000), "no end within 30 s");
        *took = timer.elapsed();
        output->append(host->readAll());
        QCOMPARE(host->exitStatus(), QProcess::NormalExit);
        QVERIFY2(host->exitCode() == 0, output->right(2000).constData());
        QVERIFY2(*took < kQuickEndMs, qPrintable(QStringLiteral("ended after %1 ms").arg(*took)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString video = m_dir.path() + QStringLiteral("/multimedia/video/");
        QVERIFY(QDir().mkpath(video));
        // Far more than the kernel holds for a client that reads nothing; sparse.
        QFile large(video + QString::fromLatin1(kLargeMd5));
        QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(kLargeBytes));
        QFile small(video + QString::fromLatin1(kSmallMd5));
        QVERIFY(small.open(QIODevice::WriteOnly) && small.write(QByteArray(kSmallBytes, 's')) == kSmallBytes);
        QFile tiny(video + QString::fromLatin1(kTinyMd5));
        QVERIFY(tiny.open(QIODevice::WriteOnly) && tiny.write(QByteArray(kTinyBytes, 't')) == kTinyBytes);
        QFile mid(video + QString::fromLatin1(kMidMd5));
        QVERIFY(mid.open(QIODevice::WriteOnly) && mid.resize(kMidBytes));
    }

    // SIGTERM beside 40 downloads of 4 MiB and 40 of 64 MiB, single and pipelined with small ones
    // between, whose clients stopped reading at the row's points: each download its client has
    // not received whole (counted at the client, read or in its kernel) gets one 500 row, however
    // far the host got in handing it over; each one received whole, and three read whole before,
    // only their 200 rows. The end stays quick beside the 70 connections.
    void cutDownloads_data()
    {
        // Stops of the clients whose downloads are of 4 MiB files, and of 64 MiB files; a group's
        // client number i takes stop i modulo their count.
        QTest::addColumn<ReadStops>("midStops");
        QTest::addColumn<ReadStops>("largeStops");
        QTest::newRow("nothing read") << ReadStops{{-1, 0}} << ReadStops{{-1, 0}};
        QTest::newRow("first 4 MiB replies short of their end")
            << ReadStops{{0, -1}, {0, -16 * KiB}, {0, -64 * KiB}, {0, -128 * KiB},
                         {0, -256 * KiB}, {0, -512 * KiB}, {0, -MiB}, {0, -2 * MiB}}
            << ReadStops{{-1, 0}, {-1, MiB}};
        QTest::newRow("pipelines around their replies' ends")
            << ReadStops{{0, 0}, {0, 1}, {1, -1}, {1, 0}, {2, -1}, {2, 0}, {3, -64 * KiB}, {3, -1}}
            << ReadStops{{-1, 0}, {-1, 3 * MiB}};
        QTest::newRow("64 MiB replies short of their end")
            << ReadStops{{3, -MiB}, {3, -256 * KiB}, {1, 0}}
            << ReadStops{{0, -1}, {2, -2 * MiB}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
        QTest::newRow("4 MiB replies read whole") << ReadStops{{3, 0}} << ReadStops{{-1, 0}};
    }
    void cutDownloads()
    {
        QFETCH(ReadStops, midStops);
        QFETCH(ReadStops, largeStops);
        QProcess host;
        QByteArray output;
        QVERIFY2(startHost(&host, &output), output.constData());
        const int mark = logMark();
        QVERIFY(mark >= 0);

        // One reply of each file read whole, which also gives each reply's length.
        QHash<QByteArray, qint64> replyBytes;
        RawClient taken;
        RawClient idle;
        QVERIFY(taken.connected() && idle.connected());
        for (const QByteArray& md5 : {kSmallMd5, kMidMd5, kLargeMd5}) {
            QVERIFY(taken.send(downloadRequest(md5, 1)));
            const QByteArray reply = taken.readReply();
            QVERIFY(!reply.isEmpty());
            replyBytes.insert(md5, reply.size());
        }
        int requests = 3;

        struct Group
        {
            int clients;
            QList<QByteArray> files;
            const ReadStops& stops;
        };
        const Group groups[] = {
            {24, {kMidMd5}, midStops},
            {8, {kMidMd5, kSmallMd5, kSmallMd5, kMidMd5}, midStops},
            {32, {kLargeMd5}, largeStops},
            {4, {kLargeMd5, kSmallMd5, kLargeMd5}, largeStops},
        };
        std::vector<std::unique_ptr<Downloader>> clients;
        for (const Group& group : groups) {
            for (int i = 0; i < group.clients; ++i) {
                clients.push_back(std::make_unique<Downloader>());
                // Spread over addresses: the host keeps at most 64 connections of one.
                const int address = 2 + int(clients.size() % 4);
                QVERIFY(clients.back()->start(address, group.files, replyBytes, group.stops.at(i % group.stops.size())));
                requests += group.files.size();
            }
        }
        // Every request taken and answered 200 before anything is read.
        QTRY_COMPARE_WITH_TIMEOUT(downloadRows(mark).size(), requests, 60000);
        QVERIFY2(readToStops(clients, &host, &output, 180000), "the clients did not get to their stops");
        QVERIFY2(quietClients(clients, 60000), "the clients' kernels kept taking bytes");

        qint64 took = 0;
        endQuickly(&host, &output, &took);
        if (QTest::currentTestFailed())
            return;

        QStringList expected;
        for (int i = 0; i < requests; ++i)
            expected << QStringLiteral("200|成功下载多媒体文件到智能终端！");
        QHash<QByteArray, int> cutExpected;
        int cut = 0;
        for (const std::unique_ptr<Downloader>& client : clients) {
            const qint64 queued = queuedToRead(client->fd);
            QVERIFY(queued >= 0);
            const int whole = client->wholeReplies(client->read + queued);
            for (int i = whole; i < client->md5s.size(); ++i) {
                expected << QStringLiteral("500|") + kEnded + QString::fromLatin1(client->md5s.at(i));
                ++cutExpected[client->md5s.at(i)];
                ++cut;
            }
        }
        qInfo("%d of %d downloads cut; ended %lld ms after SIGTERM", cut, requests - 3, took);
        QStringList rows = downloadRows(mark);
        QHash<QByteArray, int> cutLogged;
        for (const QString& row : rows) {
            if (row.startsWith(QStringLiteral("500|")))
                ++cutLogged[row.right(32).toLatin1()];
        }
        for (const QByteArray& md5 : {kSmallMd5, kMidMd5, kLargeMd5}) {
            QVERIFY2(cutLogged.value(md5) == cutExpected.value(md5),
                     qPrintable(QStringLiteral("%1: %2 rows for %3 cut downloads")
                                    .arg(QString::fromLatin1(md5))
                                    .arg(cutLogged.value(md5))
                                    .arg(cutExpected.value(md5))));
        }
        rows.sort();
        expected.sort();
        QCOMPARE(rows, expected);
    }

    // Three connections each ask for the row's number of downloads of a 100-byte file in one go
    // (where they stop reading, far more replies than their kernels and the host's socket hold, so
    // the host holds back some and hands the kernel thousands), read as far as the row says, then
    // SIGTERM: each download its client has not received whole (counted at the client, read or in
    // its kernel) gets one 500 row, none of those it received whole, and the end stays quick. With
    // every reply read, the host's memory after them, and after two of the connections closed, is
    // within a few MiB of its memory after the first 500 of each.
    void tinyDownloads_data()
    {
        QTest::addColumn<int>("downloads");
        QTest::addColumn<ReadStops>("stops");
        QTest::newRow("received whole") << kWholeTinyDownloads << ReadStops{{kWholeTinyDownloads - 1, 0}};
        QTest::newRow("nothing read") << kTinyDownloads << ReadStops{{-1, 0}};
        QTest::newRow("read in part") << kTinyDownloads << ReadStops{{99, -1}, {4999, 0}, {-1, 300 * KiB}};
    }
    void tinyDownloads()
    {
        QFETCH(int, downloads);
        QFETCH(ReadStops, stops);
        const bool receivedWhole = stops.first().reply == downloads - 1;
        QProcess host;
        QByteArray output;
        // Freed memory held back by the sanitizer would read as the program's own.
        QVERIFY2(startHost(&host, &output, QStringLiteral("quarantine_size_mb=1")), output.constData());
        const int mark = logMark();
        QVERIFY(mark >= 0);
        QHash<QByteArray, qint64> replyBytes;
        {
            RawClient taken;
            QVERIFY(taken.connected());
            QVERIFY(taken.send(downloadRequest(kTinyMd5, 1)));
            const QByteArray reply = taken.readReply();
            QVERIFY(reply.size() > kTinyBytes);
            replyBytes.insert(kTinyMd5, reply.size());
        }

        // With every reply to be read, the first 500 of each connection first, read and
        // acknowledged: the host at its working size.
        const int first = receivedWhole ? 500 : downloads;
        std::vector<std::unique_ptr<Downloader>> clients;
        for (int i = 0; i < kTinyClients; ++i) {
            clients.push_back(std::make_unique<Downloader>());
            const ReadStop stop = receivedWhole ? ReadStop{first - 1, 0} : stops.at(i % stops.size());
            QVERIFY(clients.back()->start(2 + i, QVector<QByteArray>(first, kTinyMd5).toList(), replyBytes, stop));
        }
        QVERIFY2(readToStops(clients, &host, &output, 240000), "the clients did not get to their stops");
        if (receivedWhole) {
            const qint64 pid = host.processId();
            for (const std::unique_ptr<Downloader>& client : clients)
                QVERIFY(heartbeatAnswered(client->fd));
            const qint64 early = testprocess::residentKiB(pid);
            for (const std::unique_ptr<Downloader>& client : clients) {
                QVERIFY(client->ask(QVector<QByteArray>(downloads - first, kTinyMd5).toList(), replyBytes,
                                    stops.first()));
            }
            QVERIFY2(readToStops(clients, &host, &output, 600000), "the clients did not read every reply");
            for (const std::unique_ptr<Downloader>& client : clients)
                QVERIFY(heartbeatAnswered(client->fd));
            const qint64 after = testprocess::residentKiB(pid);
            // Two go; the host has seen both go once it logged their ends.
            takeOutput(&host, &output);
            QByteArray closing;
            for (int i = 0; i < 2; ++i) {
                ::close(clients[std::size_t(i)]->fd);
                clients[std::size_t(i)]->fd = -1;
            }
            QTRY_VERIFY_WITH_TIMEOUT((closing += host.readAll()).count(QByteArray("关闭一个连接!")) >= 2, 30000);
            output += closing;
            const qint64 closed = testprocess::residentKiB(pid);
            qInfo("resident %lld KiB after 500 downloads per connection, %lld KiB after %d, %lld KiB after two "
                  "closed",
                  early, after, downloads, closed);
            QVERIFY2(after - early < kFewMiB && closed - early < kFewMiB,
                     qPrintable(QStringLiteral("resident memory grew by %1 KiB, and by %2 KiB after two closed")
                                    .arg(after - early)
                                    .arg(closed - early)));
        }
        QVERIFY2(quietClients(clients, 60000, [mark] { return downloadRowCount(mark, 200); }),
                 "the host kept taking requests or the clients' kernels kept taking bytes");

        qint64 took = 0;
        endQuickly(&host, &output, &took);
        if (QTest::currentTestFailed())
            return;
        const int answered = downloadRowCount(mark, 200) - 1;
        int whole = 0;
        for (const std::unique_ptr<Downloader>& client : clients) {
            const qint64 queued = client->fd >= 0 ? queuedToRead(client->fd) : 0;
            QVERIFY(queued >= 0);
            whole += client->wholeReplies(client->read + queued);
        }
        qInfo("%d downloads answered, %d received whole; ended %lld ms after SIGTERM", answered, whole, took);
        QVERIFY(answered >= whole && whole >= 0);
        QCOMPARE(downloadRowCount(mark, 500), answered - whole);
        QCOMPARE(downloadRows(mark).filter(QStringLiteral("500|") + kEnded + QString::fromLatin1(kTinyMd5)).size(),
                 answered - whole);
    }

    // SIGTERM while `streaming` clients each have a 64 MiB download under way and a second one
    // queued behind it: one 500 row for each, written before the end, and exit 0 at once. With
    // nothing streaming (a download taken whole, an idle connection) the end adds no row.
    void endOfProgram_data()
    {
        QTest::addColumn<int>("streaming");
        QTest::newRow("nothing streaming") << 0;
        QTest::newRow("20 streaming, 20 queued") << 20;
    }
    void endOfProgram()
    {
        QFETCH(int, streaming);
        QProcess host;
        QByteArray output;
        QVERIFY2(startHost(&host, &output), output.constData());
        const int mark = logMark();
        QVERIFY(mark >= 0);

        QStringList expected;
        const QString ok = QStringLiteral("200|成功下载多媒体文件到智能终端！");
        RawClient taken;
        RawClient idle;
        QVERIFY(taken.connected() && idle.connected());
        QVERIFY(taken.send(downloadRequest(kSmallMd5, 1)));
        QVERIFY(taken.readReply().size() > kSmallBytes);
        expected << ok;

        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < streaming; ++i) {
            clients.push_back(std::make_unique<RawClient>());
            QVERIFY(clients.back()->connected());
            QVERIFY(clients.back()->send(downloadRequest(kLargeMd5, 1) + downloadRequest(kLargeMd5, 2)));
            expected << ok << ok;
        }
        // Every request answered 200: each connection's first file is being sent, its second waits.
        QTRY_COMPARE_WITH_TIMEOUT(downloadRows(mark).size(), expected.size(), 60000);
        for (int i = 0; i < 2 * streaming; ++i)
            expected << QStringLiteral("500|") + kEnded + QString::fromLatin1(kLargeMd5);

        qint64 took = 0;
        endQuickly(&host, &output, &took);
        if (QTest::currentTestFailed())
            return;
        qInfo("ended %lld ms after SIGTERM", took);
        QCOMPARE(downloadRows(mark), expected);
    }
};

QTEST_GUILESS_MAIN(TestDownloadProgramEnd)
#include "tst_download_program_end.moc"
