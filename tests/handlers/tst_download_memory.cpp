// The host's memory and descriptors while clients download media files, from outside: a private
// copy of the program in host mode, whose limit on open files is lowered to 256, clients that ask
// for large files and read nothing for a while, and another client served meanwhile. The clients
// are plain blocking sockets, so nothing but the kernel holds what the host has sent.
#include "framecodec.h"
#include "host_copy.h"
#include "loopback_client.h"
#include "message_io.h"
#include "process_state.h"

#include "manager_mediashow.pb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <unistd.h>

#include <memory>
#include <vector>

namespace {

constexpr quint16 kPort = 7123;
constexpr quint32 kVideoDownload = 0x3001000c;
const QByteArray kMd5 = "0123456789abcdef0123456789abcdef";
constexpr qint64 kFileBytes = 16 << 20;
// The stuck clients' file: with their small receive buffers still far more than the kernel and
// the host's socket hold for one of them, so each first download stays under way.
const QByteArray kStuckMd5 = "89abcdef0123456789abcdef01234567";
constexpr qint64 kStuckFileBytes = 8 << 20;
constexpr int kStuckReceiveBuffer = 64 * 1024;
constexpr int kRequests = 30;
// Far below the usual 1024, so that a host holding three descriptors per stuck client runs out.
constexpr int kOpenFileLimit = 256;
constexpr int kStuckClients = 80;
const QString kDownloadReceipt = QStringLiteral("==========接收到智能终端视频文件下载消息请求！============");

// A blocking client of the host's port from 127.0.0.<host>.
class RawClient : public loopbackclient::BlockingClient
{
public:
    explicit RawClient(int host = 1, int receiveBuffer = 0) : BlockingClient(kPort, host, receiveBuffer) {}
};

QByteArray downloadRequest(quint32 seq, const QByteArray& md5 = kMd5)
{
    protobuf_Data::Video_File_Download request;
    request.set_file_md5(md5.constData(), size_t(md5.size()));
    request.set_file_name("展厅片头.mp4");
    return FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, seq, MessageIo::toBytes(request));
}

QByteArray heartbeat(quint32 seq)
{
    return FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, seq, QByteArray());
}

QByteArray patterned(qint64 size)
{
    QByteArray content(int(size), Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(uint(i) * 131u + uint(i >> 12));
    return content;
}

// How many of the process's descriptors are open on a file whose name ends in `name`.
int openOn(qint64 pid, const QByteArray& name)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    int count = 0;
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System))
        count += QFile::symLinkTarget(fds.filePath(fd)).endsWith(QString::fromLatin1(name)) ? 1 : 0;
    return count;
}

}  // namespace

class TestDownloadMemory : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_host;
    QByteArray m_output;
    QByteArray m_expectedPayload;
    QByteArray m_expectedStuckPayload;

    // The frame the host answers a download of the file with, given its seq.
    QByteArray expectedReply(quint32 seq) const
    {
        return FrameCodec::replyFrame(kVideoDownload, seq, 0, 200, m_expectedPayload);
    }

    static bool writeFile(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    static QByteArray replyPayload(const QByteArray& md5, const QByteArray& content)
    {
        protobuf_Data::Video_File_Download2 reply;
        reply.set_file_name("展厅片头.mp4");
        reply.set_file_md5(md5.constData(), size_t(md5.size()));
        reply.set_file_bytes(content.constData(), size_t(content.size()));
        return MessageIo::toBytes(reply);
    }

    // How often the host has logged the line so far.
    int printed(const QString& line)
    {
        m_output.append(m_host->readAll());
        return QString::fromUtf8(m_output).count(line);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString video = m_dir.path() + QStringLiteral("/multimedia/video/");
        QVERIFY(QDir().mkpath(video));
        const QByteArray content = patterned(kFileBytes);
        QVERIFY(writeFile(video + QString::fromLatin1(kMd5), content));
        m_expectedPayload = replyPayload(kMd5, content);
        const QByteArray stuckContent = patterned(kStuckFileBytes);
        QVERIFY(writeFile(video + QString::fromLatin1(kStuckMd5), stuckContent));
        m_expectedStuckPayload = replyPayload(kStuckMd5, stuckContent);

        m_host = std::make_unique<QProcess>();
        // Freed memory held back by the sanitizer would read as the program's own.
        QVERIFY2(programcopy::startHostWithFileLimit(m_host.get(), QStringLiteral(QV_QUORVANE_BINARY), m_dir.path(),
                                                     kOpenFileLimit, &m_output, QStringLiteral("quarantine_size_mb=1")),
                 m_output.constData());
    }

    // Thirty requests for a 16 MiB file, none of it read for three seconds: the host holds no
    // copy of the files meanwhile and serves others; then every reply arrives whole, in order.
    void unreadDownloadsHoldLittleMemory()
    {
        // A first download, read at once, brings the host to its working size.
        RawClient other;
        QVERIFY(other.connected());
        QVERIFY(other.send(downloadRequest(1)));
        QVERIFY(other.readReply() == expectedReply(1));
        const qint64 pid = m_host->processId();
        const qint64 before = testprocess::residentKiB(pid);
        QVERIFY(before > 0);

        RawClient stalled;
        QVERIFY(stalled.connected());
        QByteArray requests;
        for (int i = 1; i <= kRequests; ++i)
            requests += downloadRequest(quint32(i));
        QVERIFY(stalled.send(requests));

        qint64 peak = before;
        QElapsedTimer timer;
        timer.start();
        bool servedMeanwhile = false;
        while (timer.elapsed() < 3000) {
            QTest::qWait(100);
            peak = qMax(peak, testprocess::residentKiB(pid));
            if (!servedMeanwhile && timer.elapsed() > 1000) {
                QVERIFY(other.send(heartbeat(2) + downloadRequest(3)));
                const QByteArray answer = other.readReply();
                QCOMPARE(qFromLittleEndian<quint32>(answer.constData() + 4), 2u);
                QCOMPARE(qFromLittleEndian<quint16>(answer.constData() + 12), quint16(200));
                QVERIFY(other.readReply() == expectedReply(3));
                servedMeanwhile = true;
            }
        }
        QVERIFY(servedMeanwhile);
        const qint64 growth = peak - before;
        QVERIFY2(growth < 8 * 1024, qPrintable(QStringLiteral("resident memory grew by %1 KiB").arg(growth)));

        for (int i = 1; i <= kRequests; ++i) {
            const QByteArray reply = stalled.readReply();
            QVERIFY2(reply == expectedReply(quint32(i)), qPrintable(QStringLiteral("reply %1").arg(i)));
        }
        QCOMPARE(m_host->state(), QProcess::Running);
    }

    // Clients that ask for downloads and read nothing hold their socket and at most one open file
    // each, so they cannot use up the host's descriptors: others are still served, and every
    // stuck client gets each of its replies whole once it reads.
    void stuckDownloadsHoldOneFileEach()
    {
        const qint64 pid = m_host->processId();
        const int before = testprocess::openDescriptors(pid);
        const int receipts = printed(kDownloadReceipt);
        std::vector<std::unique_ptr<RawClient>> stuck;
        for (int i = 0; i < kStuckClients; ++i) {
            // Spread over addresses: the host takes only so many connections from one.
            stuck.push_back(std::make_unique<RawClient>(10 + i % 4, kStuckReceiveBuffer));
            QVERIFY(stuck.back()->connected());
            QVERIFY(stuck.back()->send(downloadRequest(1, kStuckMd5) + downloadRequest(2, kStuckMd5)
                                       + downloadRequest(3, kStuckMd5)));
        }
        // Each connection's first download streams until the kernel holds no more, its second waits
        // behind it, answered, and its third waits unread.
        int most = before;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         most = qMax(most, testprocess::openDescriptors(pid));
                         return printed(kDownloadReceipt) - receipts >= 2 * kStuckClients
                                || m_host->state() != QProcess::Running;
                     },
                     120000),
                 qPrintable(QStringLiteral("%1 downloads taken").arg(printed(kDownloadReceipt) - receipts)));
        most = qMax(most, testprocess::openDescriptors(pid));
        QCOMPARE(m_host->state(), QProcess::Running);
        // Every first download is still under way, with its file open; no other file is.
        QTRY_COMPARE(openOn(pid, kStuckMd5), kStuckClients);
        QVERIFY2(most <= before + 2 * kStuckClients + 8,
                 qPrintable(QStringLiteral("%1 descriptors before, %2 at most").arg(before).arg(most)));

        RawClient late;
        QVERIFY(late.connected());
        QVERIFY(late.send(heartbeat(7)));
        const QByteArray answer = late.readReply();
        QCOMPARE(answer.size(), FrameCodec::kReplyOverhead + 8);
        QCOMPARE(qFromLittleEndian<quint32>(answer.constData() + 4), 7u);
        QCOMPARE(qFromLittleEndian<quint16>(answer.constData() + 12), quint16(200));
        QVERIFY(late.send(downloadRequest(8)));
        QVERIFY(late.readReply() == expectedReply(8));

        const QByteArray expected[] = {FrameCodec::replyFrame(kVideoDownload, 1, 0, 200, m_expectedStuckPayload),
                                       FrameCodec::replyFrame(kVideoDownload, 2, 0, 200, m_expectedStuckPayload),
                                       FrameCodec::replyFrame(kVideoDownload, 3, 0, 200, m_expectedStuckPayload)};
        for (size_t i = 0; i < stuck.size(); ++i) {
            // Reading, the client takes as much as any.
            stuck[i]->setReceiveBuffer(4 << 20);
            for (int seq = 1; seq <= 3; ++seq)
                QVERIFY2(stuck[i]->readReply() == expected[seq - 1],
                         qPrintable(QStringLiteral("client %1, reply %2").arg(i).arg(seq)));
        }
        QCOMPARE(m_host->state(), QProcess::Running);
    }

    void cleanupTestCase()
    {
        if (!m_host)
            return;
        QVERIFY2(programcopy::stopHost(m_host.get()), qPrintable(QString::fromUtf8(m_host->readAll().right(600))));
    }
};

QTEST_GUILESS_MAIN(TestDownloadMemory)
#include "tst_download_memory.moc"
