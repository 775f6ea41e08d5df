// What a slave host fetches of the media library: its four media lists, each sent as the terminal
// record holds it and clearing its pending-update bit, and the files of the four media folders,
// one whole file per reply, read from disk as the connection drains.
#include "captured_warnings.h"
#include "handler_fixture.h"

#include "msg_terminal_media.h"

#include "manager_mediashow.pb.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace handlerfixture;

namespace {

const QString kTerminal = QStringLiteral("127.0.0.2");  // the asking slave
const QString kOther = QStringLiteral("127.0.0.3");     // another registered terminal
const QString kUnknown = QStringLiteral("127.0.0.99");

const QByteArray kMd5 = "00112233445566778899aabbccddeeff";

QByteArray listRequest(const QString& address)
{
    protobuf_Data::PPT_Update request;
    request.set_ipv4(ipv4(address));
    return bytes(request);
}

// All four kinds share the wire shapes of the PPT messages.
QByteArray downloadRequest(const QByteArray& md5, const char* name)
{
    protobuf_Data::PPT_File_Download request;
    request.set_ipv4(ipv4(kTerminal));
    request.set_file_md5(md5.constData(), size_t(md5.size()));
    request.set_file_name(name);
    return bytes(request);
}

QByteArray downloadReply(const QByteArray& md5, const char* name, const QByteArray& content)
{
    protobuf_Data::PPT_File_Download2 reply;
    reply.set_file_name(name);
    reply.set_file_md5(md5.constData(), size_t(md5.size()));
    reply.set_file_bytes(content.constData(), size_t(content.size()));
    return bytes(reply);
}

QByteArray patterned(int size, int seed)
{
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char(uint(i) * 131u + uint(seed) + uint(i >> 10));
    return content;
}

const QString kMissing = QStringLiteral("文件不存在！文件名是：");

// How many of this process's descriptors are open on the file.
int openDescriptors(const QString& path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(fds.filePath(fd)) == target)
            ++count;
    }
    return count;
}

// A connection that stops reading once it holds 64 KiB, so the host's stream stalls mid-file,
// until drain() takes everything as fast as it comes.
class StalledClient
{
public:
    StalledClient()
    {
        m_socket.setReadBufferSize(64 * 1024);
        m_socket.connectToHost(QHostAddress::LocalHost, Tcp_MessagePush_Server::kDefaultPort);
    }

    bool connected()
    {
        QSignalSpy spy(&m_socket, &QTcpSocket::connected);
        return m_socket.state() == QAbstractSocket::ConnectedState || spy.wait(5000);
    }

    void send(const QByteArray& frames)
    {
        m_socket.write(frames);
        m_socket.flush();
    }

    // True once the first reply bytes are in: its head is out.
    bool answered()
    {
        QSignalSpy spy(&m_socket, &QTcpSocket::readyRead);
        return m_socket.bytesAvailable() > 0 || spy.wait(5000);
    }

    // Gone at once, with a reset.
    void reset() { m_socket.abort(); }

    // Everything that arrives until the host closes the connection. Read `slowly`, the host's
    // kernel keeps a full send queue meanwhile.
    QByteArray drainUntilClosed(int timeoutMs = 60000, bool slowly = false)
    {
        m_socket.setReadBufferSize(slowly ? 256 * 1024 : 0);
        QByteArray got;
        QElapsedTimer timer;
        timer.start();
        while (m_socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeoutMs) {
            got += m_socket.readAll();
            if (slowly)
                QTest::qWait(2);
            QSignalSpy readable(&m_socket, &QTcpSocket::readyRead);
            if (m_socket.bytesAvailable() == 0 && m_socket.state() == QAbstractSocket::ConnectedState)
                readable.wait(1000);
        }
        return got + m_socket.readAll();
    }

private:
    QTcpSocket m_socket;
};

// Another client on its own thread that sends a heartbeat every 20 ms and keeps its longest
// round trip. Should the host hang in opening a FIFO, this opens it for writing after twenty
// seconds, so that the host and the test go on: a host that waited there shows a round trip of
// at least that long, far beyond what a loaded machine adds to one.
class HeartbeatWatch
{
public:
    // After this long without an answer the watch opens the FIFO for writing.
    static constexpr qint64 kUnblockMs = 20000;

    explicit HeartbeatWatch(const QString& fifo) : m_fifo(QFile::encodeName(fifo))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(Tcp_MessagePush_Server::kDefaultPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return;
        m_thread = std::thread([this] {
            watch();
            m_done = true;
        });
    }
    ~HeartbeatWatch() { longestMs(); }
    HeartbeatWatch(const HeartbeatWatch&) = delete;
    HeartbeatWatch& operator=(const HeartbeatWatch&) = delete;

    // Stops the watch: the longest round trip in milliseconds, or -1 when a heartbeat went
    // unanswered.
    qint64 longestMs()
    {
        m_running = false;
        // The host answers on this thread: its last heartbeat needs the event loop.
        const bool done = QTest::qWaitFor([this] { return m_done.load(); }, int(kUnblockMs) + 40000);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return done && m_answered > 0 ? m_longest.load() : -1;
    }

private:
    void watch()
    {
        timeval tick{0, 100 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        char reply[FrameCodec::kReplyOverhead + 8];
        for (quint32 seq = 1; m_running; ++seq) {
            const QByteArray frame =
                FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, seq, QByteArray());
            QElapsedTimer timer;
            timer.start();
            if (::send(m_fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size())
                break;
            size_t got = 0;
            qint64 unblockAt = kUnblockMs;
            while (got < sizeof reply && timer.elapsed() < kUnblockMs + 30000) {
                const ssize_t n = ::recv(m_fd, reply + got, sizeof reply - got, 0);
                if (n > 0)
                    got += size_t(n);
                else if (n == 0)
                    break;
                if (!m_fifo.isEmpty() && timer.elapsed() > unblockAt) {
                    // A writer lets a reader that waits in open() go on.
                    const int writer = ::open(m_fifo.constData(), O_WRONLY | O_NONBLOCK);
                    if (writer >= 0)
                        ::close(writer);
                    unblockAt += 500;
                }
            }
            if (got < sizeof reply) {
                m_answered = 0;
                return;
            }
            ++m_answered;
            m_longest = qMax(m_longest.load(), timer.elapsed());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const QByteArray m_fifo;
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_answered{0};
    std::atomic<qint64> m_longest{0};
};

// Takes the file-permission overrides out of this thread's effective capabilities while it
// lives, so that a test run as root meets file permissions as any other user does. The host's
// handlers run on this thread.
class WithoutPermissionOverride
{
public:
    WithoutPermissionOverride()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutPermissionOverride()
    {
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_lowered = false;
};

}  // namespace

class TestTerminalMedia : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    Client* m_client = nullptr;

    // The list the record holds; the handlers send it as it is.
    void holdList(const QString& address, int fileType, const QByteArray& list)
    {
        QMutexLocker locker(&SysEnvironment::instance()->recordMapsLock());
        m_host.terminal(address)->loadMediaArray(fileType, list);
    }

    QString folder(const QString& kind) const { return m_host.appDir() + QStringLiteral("/multimedia/") + kind; }

    static void kinds()
    {
        QTest::addColumn<quint32>("listType");
        QTest::addColumn<quint32>("downloadType");
        QTest::addColumn<int>("fileType");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("attaches");
        QTest::newRow("PPT") << 0x30010007u << 0x3001000bu << 1 << "ppt" << false;
        QTest::newRow("video") << 0x30010008u << 0x3001000cu << 2 << "video" << true;
        QTest::newRow("picture") << 0x30010009u << 0x3001000du << 3 << "picture" << false;
        QTest::newRow("RAR") << 0x3001000au << 0x3001000eu << 4 << "rar" << false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({{kTerminal, QStringLiteral("展台二"), 0}, {kOther, QStringLiteral("展台三"), 0}}));
        m_client = new Client(kTerminal);
        QVERIFY(m_client->connected());
        // Each new connection makes the media folders.
        QTRY_VERIFY(QFileInfo(folder(QStringLiteral("rar"))).isDir());
    }

    void cleanupTestCase() { delete m_client; }

    void pptListAsStored()
    {
        const QByteArray list = hex("0a 2a 0a 06") + "a.pptx" + hex("12 20") + kMd5;
        holdList(kTerminal, 1, list);
        m_host.setMask(kTerminal, 0xF01);
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();

        const Reply reply = m_client->ask(0x30010007, listRequest(kTerminal));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload.toHex(' '), list.toHex(' '));
        QCOMPARE(reply.word, 0xF00u);
        QCOMPARE(m_host.recordMask(kTerminal), quint64(0xF00));
        QCOMPARE(m_host.rowMask(kTerminal), quint64(0xF00));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Files", 200, QStringLiteral("发送智能终端多媒体文件数据成功！"))});
    }

    void lists_data() { kinds(); }
    void lists()
    {
        QFETCH(quint32, listType);
        QFETCH(int, fileType);
        QFETCH(bool, attaches);
        const quint32 bit = 1u << (fileType - 1);
        const QByteArray own = hex("0a 2a 0a 06") + "own.xx" + hex("12 20") + kMd5;
        const QByteArray others = hex("0a 2c 0a 08") + "other.xx" + hex("12 20") + kMd5;
        holdList(kTerminal, fileType, own);
        holdList(kOther, fileType, others);
        m_host.setMask(kTerminal, 0xF0F);
        m_host.setMask(kOther, 0x30F);

        Reply reply = m_client->ask(listType, listRequest(kTerminal));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload, own);
        QCOMPARE(reply.word, 0xF0Fu & ~bit);
        QCOMPARE(m_host.rowMask(kTerminal), quint64(0xF0F & ~bit));

        // Another terminal's list: its bit clears, and the word shows its new mask, except on the
        // video list, which then shows the asking peer's own.
        reply = m_client->ask(listType, listRequest(kOther));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload, others);
        QCOMPARE(reply.word, attaches ? 0xF0Fu & ~bit : 0x30Fu & ~bit);
        QCOMPARE(m_host.recordMask(kOther), quint64(0x30F & ~bit));
        QCOMPARE(m_host.rowMask(kOther), quint64(0x30F & ~bit));
        QCOMPARE(m_host.recordMask(kTerminal), quint64(0xF0F & ~bit));

        // The bit already clear: the list all the same.
        reply = m_client->ask(listType, listRequest(kTerminal));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.payload, own);

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        reply = m_client->ask(listType, listRequest(kUnknown));
        QCOMPARE(reply.type, listType);
        QCOMPARE(reply.status, quint16(400));
        QCOMPARE(reply.payload, QByteArray());
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Files", 400, QStringLiteral("发送智能终端多媒体文件数据失败！"))});
        QCOMPARE(m_host.recordMask(kTerminal), quint64(0xF0F & ~bit));
        QCOMPARE(m_host.recordMask(kOther), quint64(0x30F & ~bit));
    }

    void downloads_data() { kinds(); }
    void downloads()
    {
        QFETCH(quint32, downloadType);
        QFETCH(int, fileType);
        QFETCH(QString, kind);
        m_host.setMask(kTerminal, 0x104);
        // Large enough to leave the host in pieces.
        const QByteArray content = patterned(300 * 1024 + fileType, fileType);
        const QByteArray md5 = QByteArray("a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d").append(char('0' + fileType));
        QFile file(folder(kind) + QLatin1Char('/') + QString::fromLatin1(md5));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply reply = m_client->ask(downloadType, downloadRequest(md5, "展厅片头.mp4"));
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.word, 0x104u);
        // Byte for byte what serializing the whole reply gives.
        QVERIFY(reply.payload == downloadReply(md5, "展厅片头.mp4", content));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Download", 200, QStringLiteral("成功下载多媒体文件到智能终端！"))});

        // The MD5 in upper case names the same file and is echoed as sent.
        const QByteArray upper = md5.toUpper();
        QVERIFY(m_client->ask(downloadType, downloadRequest(upper, "x")).payload == downloadReply(upper, "x", content));

        // All 0xFF (the largest checksum sums) across the pieces the host reads and a last part-piece.
        const QByteArray ones((3 << 20) + 13, '\xff');
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(ones) == ones.size());
        file.close();
        QVERIFY(m_client->ask(downloadType, downloadRequest(md5, "ff")).payload == downloadReply(md5, "ff", ones));

        // An empty file: found, and the reply has no file field at all.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.close();
        const Reply empty = m_client->ask(downloadType, downloadRequest(md5, "empty"));
        QCOMPARE(empty.status, quint16(200));
        QCOMPARE(empty.payload.toHex(' '), downloadReply(md5, "empty", QByteArray()).toHex(' '));
        QVERIFY(file.remove());
    }

    // A file whose size changes once its reply's head is out cannot end that frame honestly: the
    // connection closes with one line logged, the download gets a 500 row beside its 200 row, and
    // the host goes on serving.
    void fileChangedWhileSent_data()
    {
        QTest::addColumn<qint64>("newSize");  // -1: one byte appended
        QTest::addColumn<QString>("fault");
        QTest::newRow("cut to nothing") << qint64(0) << QStringLiteral("多媒体文件发送中变短，关闭连接：");
        QTest::newRow("cut in half") << qint64(32 << 20) << QStringLiteral("多媒体文件发送中变短，关闭连接：");
        QTest::newRow("grown by a byte") << qint64(-1) << QStringLiteral("多媒体文件发送中变长，关闭连接：");
    }
    void fileChangedWhileSent()
    {
        QFETCH(qint64, newSize);
        QFETCH(QString, fault);
        const qint64 size = 64 << 20;
        const QByteArray md5 = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
        QFile file(folder(QStringLiteral("video")) + QLatin1Char('/') + QString::fromLatin1(md5));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));
        file.close();
        // The reply's fields, the file's tag and length (1 + 4 bytes), the file, and the frame around.
        const qint64 frameSize = 18 + downloadReply(md5, "big.mp4", QByteArray()).size() + 1 + 4 + size + 12;

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // The host is still sending when the file changes: the client holds back until then.
        StalledClient client;
        QVERIFY(client.connected());
        client.send(FrameCodec::requestFrame(FrameCodec::kNoSession, 0x3001000c, 1, downloadRequest(md5, "big.mp4")));
        QVERIFY(client.answered());

        CapturedWarnings warnings;
        if (newSize < 0) {
            QVERIFY(file.open(QIODevice::Append) && file.write("!", 1) == 1);
            file.close();
        } else {
            QVERIFY(file.resize(newSize));
        }
        const qint64 received = client.drainUntilClosed().size();
        QVERIFY2(received < frameSize, qPrintable(QString::number(received)));
        if (newSize < 0)
            QVERIFY(received <= frameSize - 12);
        QCOMPARE(warnings.warnings().size(), 1);
        QVERIFY(warnings.warnings().first().startsWith(fault));
        QVERIFY(warnings.warnings().first().contains(file.fileName()));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 (QStringList{logRow("Msg_TM_Download", 200, QStringLiteral("成功下载多媒体文件到智能终端！")),
                              logRow("Msg_TM_Download", 500, fault + QString::fromLatin1(md5))}));
        QVERIFY(file.remove());

        QCOMPARE(m_client->heartbeat().status, quint16(200));
    }

    // A download queued behind another holds no descriptor of its file; when its turn comes, a file
    // that went or changed since its 200 answer, or a name that now leads to something else, is a
    // fault as while sending: the download ahead of it has arrived whole (what the client still
    // sends is no reason to reset the connection), the connection closes, the fault is logged
    // once, and it and the download queued behind it get 500 rows. Nothing in the file's place
    // holds up the host: another client's heartbeats are answered throughout.
    void queuedDownloadOpensItsFileOnItsTurn_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("fault");
        const QString unopenable = QStringLiteral("多媒体文件轮到发送时无法打开，关闭连接：");
        const QString notRegular = QStringLiteral("多媒体文件轮到发送时已不是普通文件，关闭连接：");
        QTest::newRow("removed") << "removed" << unopenable;
        QTest::newRow("cut") << "cut" << QStringLiteral("多媒体文件发送中变短，关闭连接：");
        QTest::newRow("grown") << "grown" << QStringLiteral("多媒体文件发送中变长，关闭连接：");
        QTest::newRow("FIFO") << "fifo" << notRegular;
        QTest::newRow("link to a FIFO") << "link to fifo" << notRegular;
        QTest::newRow("directory") << "directory" << notRegular;
    }
    void queuedDownloadOpensItsFileOnItsTurn()
    {
        QFETCH(QString, change);
        QFETCH(QString, fault);
        const QByteArray aheadMd5 = "7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c";
        const QByteArray queuedMd5 = "8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d";
        const QByteArray behindMd5 = "9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f9f";
        const QByteArray ahead = patterned(16 << 20, 5);
        const QString video = folder(QStringLiteral("video")) + QLatin1Char('/');
        QFile aheadFile(video + QString::fromLatin1(aheadMd5));
        QFile queuedFile(video + QString::fromLatin1(queuedMd5));
        QFile behindFile(video + QString::fromLatin1(behindMd5));
        const QString fifo = video + QStringLiteral("pipe");
        // Whatever a row that failed left in the files' places.
        for (const QString& left : {queuedFile.fileName(), fifo}) {
            QFile::remove(left);
            QDir().rmdir(left);
        }
        QVERIFY(aheadFile.open(QIODevice::WriteOnly) && aheadFile.write(ahead) == ahead.size());
        aheadFile.close();
        QVERIFY(queuedFile.open(QIODevice::WriteOnly) && queuedFile.write(patterned(4000, 6)) == 4000);
        queuedFile.close();
        QVERIFY(behindFile.open(QIODevice::WriteOnly) && behindFile.write(patterned(3000, 7)) == 3000);
        behindFile.close();
        // More heartbeats behind the downloads than the host takes while their replies wait.
        QByteArray heartbeats;
        for (quint32 seq = 4; heartbeats.size() < (2 << 20); ++seq)
            heartbeats += FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, seq, {});

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        HeartbeatWatch watch(change == QLatin1String("fifo") ? queuedFile.fileName() : fifo);
        StalledClient client;
        QVERIFY(client.connected());
        client.send(FrameCodec::requestFrame(FrameCodec::kNoSession, 0x3001000c, 1, downloadRequest(aheadMd5, "a"))
                    + FrameCodec::requestFrame(FrameCodec::kNoSession, 0x3001000c, 2, downloadRequest(queuedMd5, "q"))
                    + FrameCodec::requestFrame(FrameCodec::kNoSession, 0x3001000c, 3, downloadRequest(behindMd5, "b"))
                    + heartbeats);
        QVERIFY(client.answered());
        // The requests are answered 200 while the first file is still being sent.
        QTRY_COMPARE(Host::logsAfter(mark).size(), 3);
        QCOMPARE(openDescriptors(aheadFile.fileName()), 1);
        QCOMPARE(openDescriptors(queuedFile.fileName()), 0);
        QCOMPARE(openDescriptors(behindFile.fileName()), 0);
        // A download whose client reads nothing does not count among those sending.
        QTRY_COMPARE(Tcp_MessagePush_Server::instance()->sendingStreams(), 0);

        CapturedWarnings warnings;
        if (change == QLatin1String("removed")) {
            QVERIFY(queuedFile.remove());
        } else if (change == QLatin1String("cut")) {
            QVERIFY(queuedFile.resize(3999));
        } else if (change == QLatin1String("grown")) {
            QVERIFY(queuedFile.open(QIODevice::Append) && queuedFile.write("!", 1) == 1);
            queuedFile.close();
        } else if (change == QLatin1String("fifo")) {
            QVERIFY(queuedFile.remove());
            QCOMPARE(::mkfifo(QFile::encodeName(queuedFile.fileName()).constData(), 0600), 0);
        } else if (change == QLatin1String("link to fifo")) {
            QVERIFY(queuedFile.remove());
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            QVERIFY(QFile::link(fifo, queuedFile.fileName()));
        } else {
            QVERIFY(queuedFile.remove());
            QVERIFY(QDir().mkdir(queuedFile.fileName()));
        }
        const QByteArray received = client.drainUntilClosed(60000, true);
        const qint64 longest = watch.longestMs();
        FrameCodec::Reader reader(FrameCodec::Kind::Reply);
        QVERIFY(reader.append(received.constData(), size_t(received.size())));
        FrameCodec::Frame frame;
        QCOMPARE(reader.next(frame), FrameCodec::Reader::Result::Complete);
        QCOMPARE(frame.seq, 1u);
        QCOMPARE(frame.status, quint16(200));
        QVERIFY(QByteArray::fromRawData(frame.payload, int(frame.length)) == downloadReply(aheadMd5, "a", ahead));
        // Of the second reply, no more than its promise came.
        QCOMPARE(reader.next(frame), FrameCodec::Reader::Result::NeedMore);
        // A host that sat in open() answers only once the watch's writer came; anything faster
        // never waited there. (On a loaded machine a heartbeat alone can take a few seconds.)
        QVERIFY2(longest >= 0 && longest < HeartbeatWatch::kUnblockMs,
                 qPrintable(QStringLiteral("longest heartbeat %1 ms").arg(longest)));

        QCOMPARE(warnings.warnings().size(), 1);
        QVERIFY(warnings.warnings().first().startsWith(fault));
        QVERIFY(warnings.warnings().first().contains(queuedFile.fileName()));
        const QString ok = QStringLiteral("成功下载多媒体文件到智能终端！");
        QTRY_COMPARE(Host::briefLogsAfter(mark, since),
                     (QStringList{logRow("Msg_TM_Download", 200, ok), logRow("Msg_TM_Download", 200, ok),
                                  logRow("Msg_TM_Download", 200, ok),
                                  logRow("Msg_TM_Download", 500, fault + QString::fromLatin1(queuedMd5)),
                                  logRow("Msg_TM_Download", 500,
                                         QStringLiteral("前面的多媒体文件发送失败，此文件未发送：")
                                             + QString::fromLatin1(behindMd5))}));
        QCOMPARE(openDescriptors(aheadFile.fileName()), 0);
        QCOMPARE(Tcp_MessagePush_Server::instance()->sendingStreams(), 0);
        QVERIFY(aheadFile.remove());
        QVERIFY(behindFile.remove());
        QDir().rmdir(queuedFile.fileName());
        QFile::remove(queuedFile.fileName());
        QFile::remove(fifo);
        QCOMPARE(m_client->heartbeat().status, quint16(200));
    }

    // After a stream fault the host waits a few seconds for the client to close its side; one that
    // keeps its connection open after taking everything is let go once that bound has run out.
    void clientThatNeverClosesIsLetGoAfterTheBound()
    {
        const QString video = folder(QStringLiteral("video")) + QLatin1Char('/');
        const QByteArray aheadMd5 = "4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e";
        const QByteArray queuedMd5 = "3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f";
        QFile ahead(video + QString::fromLatin1(aheadMd5));
        QFile queued(video + QString::fromLatin1(queuedMd5));
        QVERIFY(ahead.open(QIODevice::WriteOnly) && ahead.resize(16 << 20));
        ahead.close();
        QVERIFY(queued.open(QIODevice::WriteOnly) && queued.write(patterned(4000, 8)) == 4000);
        queued.close();

        const int mark = logMark();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(Tcp_MessagePush_Server::kDefaultPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        QVERIFY(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
        const QByteArray requests =
            FrameCodec::requestFrame(FrameCodec::kNoSession, 0x3001000c, 1, downloadRequest(aheadMd5, "a"))
            + FrameCodec::requestFrame(FrameCodec::kNoSession, 0x3001000c, 2, downloadRequest(queuedMd5, "q"));
        QCOMPARE(::send(fd, requests.constData(), size_t(requests.size()), MSG_NOSIGNAL), ssize_t(requests.size()));
        QTRY_COMPARE(Host::logsAfter(mark).size(), 2);
        QVERIFY(queued.remove());

        // Everything up to the host's end of writing, then nothing more from this side.
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        qint64 received = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (;;) {
                    const ssize_t n = ::recv(fd, chunk.data(), size_t(chunk.size()), 0);
                    if (n == 0)
                        return true;
                    if (n < 0)
                        return false;
                    received += n;
                }
            },
            30000));
        QVERIFY2(received > (16 << 20), qPrintable(QString::number(received)));
        sockaddr_in local{};
        socklen_t localSize = sizeof local;
        QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0);
        const auto connectionOpen = [port = ntohs(local.sin_port)] {
            const auto sessions =
                Tcp_MessagePush_Server::instance()->listener()->findChildren<Tcp_MessagePush_Session*>();
            return std::any_of(sessions.begin(), sessions.end(),
                               [port](Tcp_MessagePush_Session* session) { return session->peerPort() == port; });
        };
        QElapsedTimer sinceEnd;
        sinceEnd.start();
        QVERIFY(connectionOpen());
        QVERIFY(QTest::qWaitFor([&] { return !connectionOpen(); }, 20000));
        QVERIFY2(sinceEnd.elapsed() >= 1000, qPrintable(QString::number(sinceEnd.elapsed())));
        ::close(fd);
        QVERIFY(ahead.remove());
        QCOMPARE(m_client->heartbeat().status, quint16(200));
    }

    // Every download a client asked for that does not go out whole gets its 500 row: the one
    // being sent when the client goes, and each queued behind it.
    void clientGoneFailsEveryQueuedDownload()
    {
        const QString video = folder(QStringLiteral("video")) + QLatin1Char('/');
        QList<QByteArray> md5s;
        QByteArray requests;
        for (int i = 0; i < 9; ++i) {
            const QByteArray md5 = QByteArray("6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6").append(char('0' + i));
            QFile file(video + QString::fromLatin1(md5));
            // A large sparse file first, then eight of 100 KiB.
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(i == 0 ? (64 << 20) : (100 << 10)));
            file.close();
            md5s << md5;
            requests += FrameCodec::requestFrame(FrameCodec::kNoSession, 0x3001000c, quint32(i + 1),
                                                 downloadRequest(md5, "d"));
        }

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        {
            StalledClient client;
            QVERIFY(client.connected());
            client.send(requests);
            QVERIFY(client.answered());
            QTRY_COMPARE(Host::logsAfter(mark).size(), 9);
            client.reset();
        }
        const QString ok = QStringLiteral("成功下载多媒体文件到智能终端！");
        const QString gone = QStringLiteral("多媒体文件发送中连接断开：");
        QStringList rows;
        for (int i = 0; i < 9; ++i)
            rows << logRow("Msg_TM_Download", 200, ok);
        for (const QByteArray& md5 : md5s)
            rows << logRow("Msg_TM_Download", 500, gone + QString::fromLatin1(md5));
        QTRY_COMPARE(Host::briefLogsAfter(mark, since), rows);
        for (const QByteArray& md5 : md5s)
            QVERIFY(QFile::remove(video + QString::fromLatin1(md5)));
        QCOMPARE(m_client->heartbeat().status, quint16(200));
    }

    // A connection that takes download after download for weeks: each download its client has
    // acknowledged is let go when the next is handed over, so the connection keeps one or two
    // however many it made; an end once the client has acknowledged everything finds none of
    // them cut.
    void downloadsReceivedWholeAreLetGo()
    {
        const QByteArray md5 = "5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d";
        const QString path = folder(QStringLiteral("video")) + QLatin1Char('/') + QString::fromLatin1(md5);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(256 << 10));
        file.close();

        Client client(kTerminal);
        QVERIFY(client.connected());
        QTRY_VERIFY(client.session() != nullptr);
        Tcp_MessagePush_Session* session = client.session();
        const int mark = logMark();
        int mostKept = 0;
        constexpr int kDownloads = 400;
        for (int i = 1; i <= kDownloads; ++i) {
            const Reply reply = client.ask(0x3001000c, downloadRequest(md5, "d"));
            QCOMPARE(reply.status, quint16(200));
            QVERIFY(reply.payload.size() > (256 << 10));
            mostKept = qMax(mostKept, session->keptDownloads());
        }
        // The request after a reply read whole carries its acknowledgement.
        QVERIFY2(mostKept <= 2, qPrintable(QStringLiteral("%1 kept at most").arg(mostKept)));

        const int descriptor = int(session->socket()->socketDescriptor());
        const auto unacknowledged = [descriptor] {
            int bytes = -1;
            return ::ioctl(descriptor, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
        };
        QTRY_COMPARE_WITH_TIMEOUT(unacknowledged(), 0, 20000);
        session->endWithProgram();
        QCOMPARE(Host::logsAfter(mark).size(), kDownloads);
        QVERIFY(file.remove());
    }

    // A file that is there but cannot be opened is no missing file: 500, with the reason logged.
    void unreadableFile()
    {
        const QByteArray md5 = "9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e9e";
        const QString path = folder(QStringLiteral("picture")) + QLatin1Char('/') + QString::fromLatin1(md5);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("picture") == 7);
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::Permissions()));
        m_host.setMask(kTerminal, 0x4);

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        Reply reply;
        QStringList warnings;
        {
            WithoutPermissionOverride asAnyUser;
            QFile probe(path);
            if (probe.open(QIODevice::ReadOnly))
                QSKIP("permissions are not enforced for this process");
            CapturedWarnings captured;
            reply = m_client->ask(0x3001000d, downloadRequest(md5, "p.jpg"));
            warnings = captured.warnings();
        }
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(file.remove());
        QCOMPARE(reply.status, quint16(500));
        QCOMPARE(reply.word, 0x4u);
        QCOMPARE(reply.payload.toHex(' '), downloadReply(md5, "p.jpg", QByteArray()).toHex(' '));
        const QStringList rows = Host::briefLogsAfter(mark, since);
        QCOMPARE(rows.size(), 1);
        QVERIFY2(rows.first().startsWith(logRow("Msg_TM_Download", 500, QStringLiteral("文件无法打开！文件名是："))
                                         + QString::fromLatin1(md5)),
                 qPrintable(rows.first()));
        QVERIFY2(rows.first().contains(QStringLiteral("Permission denied")), qPrintable(rows.first()));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.first().contains(path));
    }

    void missingFiles_data()
    {
        QTest::addColumn<quint32>("downloadType");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("inPlace");
        const struct
        {
            const char* name;
            quint32 type;
            const char* kind;
        } kinds[] = {{"PPT", 0x3001000b, "ppt"},
                     {"video", 0x3001000c, "video"},
                     {"picture", 0x3001000d, "picture"},
                     {"RAR", 0x3001000e, "rar"}};
        for (const auto& k : kinds) {
            for (const char* inPlace : {"nothing", "folder", "sparse file too large for one reply"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(k.name), QLatin1String(inPlace))))
                    << k.type << QString::fromLatin1(k.kind) << QString::fromLatin1(inPlace);
        }
    }
    void missingFiles()
    {
        QFETCH(quint32, downloadType);
        QFETCH(QString, kind);
        QFETCH(QString, inPlace);
        const QByteArray md5 = "ffeeddccbbaa99887766554433221100";
        const QString path = folder(kind) + QLatin1Char('/') + QString::fromLatin1(md5);
        if (inPlace == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (inPlace.startsWith(QLatin1String("sparse"))) {
            QFile sparse(path);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            // Its reply would need the header fields besides the file: over the limit.
            QVERIFY(sparse.resize(Msg_TM_Download_Video::kMaxReplyBytes));
        }
        m_host.setMask(kTerminal, 0x2);

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply reply = m_client->ask(downloadType, downloadRequest(md5, "gone.rar"));
        QDir(path).removeRecursively();
        QFile::remove(path);
        QCOMPARE(reply.status, quint16(400));
        QCOMPARE(reply.word, 0x2u);
        QCOMPARE(reply.payload.toHex(' '), downloadReply(md5, "gone.rar", QByteArray()).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Download", 400, kMissing + QString::fromLatin1(md5))});
    }
};

QTEST_GUILESS_MAIN(TestTerminalMedia)
#include "tst_terminal_media.moc"
