// What a host ended by SIGTERM logs of its downloads, from outside: a private copy of the program
// in host mode, clients that ask for downloads and read some or none of them, then the signal.
// Every download its client has not received whole gets its 500 row, whether the end cut it off,
// never began it or left its last bytes in a socket's or the kernel's buffer; one received whole
// gets none, and the program still ends at once.
#include "framecodec.h"
#include "helper_sql.h"
#include "host_copy.h"
#include "loopback_client.h"
#include "message_io.h"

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
constexpr int kSmallBytes = 100 * 1024;
constexpr qint64 kMidBytes = 4 << 20;
constexpr qint64 kLargeBytes = 64 << 20;
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * 1024;
// A client's kernel takes this much before it reads, so most of what it does not read waits on
// the host's side.
constexpr int kClientReceiveBuffer = 128 * 1024;
constexpr int kOpenFileLimit = 1024;
// The end is quick (well under a second beside the connections below); a loaded machine may add
// to it, a hang (a wait on a thread, rows written one by one to disk) is far longer.
constexpr qint64 kQuickEndMs = 4000;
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

// A client that asks for downloads in one go, reads its replies up to a chosen byte and then
// reads nothing more.
struct Downloader
{
    int fd = -1;
    QList<QByteArray> md5s;  // one per request, in order
    QVector<qint64> ends;    // the stream offset just past each reply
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
        md5s = files;
        QByteArray requests;
        qint64 end = 0;
        for (int i = 0; i < files.size(); ++i) {
            requests += downloadRequest(files.at(i), quint32(i + 1));
            end += replyBytes.value(files.at(i));
            ends << end;
        }
        const qint64 base = at.reply < 0 ? 0 : ends.at(qMin(at.reply, ends.size() - 1));
        stop = qBound(qint64(0), base + at.delta, ends.last());
        for (qint64 done = 0; done < requests.size();) {
            const ssize_t n = ::send(fd, requests.constData() + done, size_t(requests.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }
    // Replies whole at the client: read or waiting in its kernel.
    int wholeReplies(qint64 received) const
    {
        return int(std::upper_bound(ends.cbegin(), ends.cend(), received) - ends.cbegin());
    }
};

// Reads each client's replies up to its stop, while the host's output is taken; false on a
// client's error or after `timeoutMs`.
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
                polled.push_back({client->fd, POLLIN, 0});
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
            const ssize_t n = ::recv(client.fd, scratch, size_t(qMin(qint64(sizeof scratch), client.stop - client.read)),
                                     MSG_DONTWAIT);
            if (n > 0)
                client.read += n;
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
        }
        QCoreApplication::processEvents();
        output->append(host->readAll());
    }
    return false;
}

// Waits until no client's kernel has taken anything for a while: the host sends no more to
// them, and their acknowledgements have gone out.
bool quietClients(const std::vector<std::unique_ptr<Downloader>>& clients, qint64 timeoutMs)
{
    const auto queued = [&] {
        QVector<qint64> counts;
        for (const std::unique_ptr<Downloader>& client : clients)
            counts << queuedToRead(client->fd);
        return counts;
    };
    QElapsedTimer timer;
    timer.start();
    QVector<qint64> before = queued();
    while (timer.elapsed() < timeoutMs) {
        QTest::qWait(500);
        const QVector<qint64> now = queued();
        if (now == before)
            return true;
        before = now;
    }
    return false;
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
    bool startHost(QProcess* host, QByteArray* output)
    {
        QFile::remove(m_dir.path() + QStringLiteral("/quorvane"));
        return programcopy::startHostWithFileLimit(host, QStringLiteral(QV_QUORVANE_BINARY), m_dir.path(),
                                                   kOpenFileLimit, output);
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

        QElapsedTimer timer;
        timer.start();
        host.terminate();
        QVERIFY2(host.waitForFinished(30000), "no end within 30 s");
        const qint64 took = timer.elapsed();
        output += host.readAll();
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QVERIFY2(host.exitCode() == 0, output.right(2000).constData());
        QVERIFY2(took < kQuickEndMs, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));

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

        QElapsedTimer timer;
        timer.start();
        host.terminate();
        QVERIFY2(host.waitForFinished(30000), "no end within 30 s");
        const qint64 took = timer.elapsed();
        output += host.readAll();
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QVERIFY2(host.exitCode() == 0, output.right(2000).constData());
        QVERIFY2(took < kQuickEndMs, qPrintable(QStringLiteral("ended after %1 ms").arg(took)));
        qInfo("ended %lld ms after SIGTERM", took);
        QCOMPARE(downloadRows(mark), expected);
    }
};

QTEST_GUILESS_MAIN(TestDownloadProgramEnd)
#include "tst_download_program_end.moc"
