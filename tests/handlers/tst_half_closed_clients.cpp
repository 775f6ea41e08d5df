// Clients that end their side of the stream once their requests are out (a half-close) and then
// read to the end: the host answers every request it has whole, sends every reply, and only then
// closes. Beside them, the clients that close or reset as before.
#include "handler_fixture.h"
#include "loopback_client.h"

#include "manager_mediashow.pb.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using namespace handlerfixture;

namespace {

const QString kTerminal = QStringLiteral("127.0.0.2");
constexpr quint32 kPptList = 0x30010007;
constexpr quint32 kVideoDownload = 0x3001000c;
constexpr quint32 kImageRestore = 0x50041004;
constexpr quint32 kImageBackup = 0x50040004;
const QString kDownloaded = QStringLiteral("成功下载多媒体文件到智能终端！");

QByteArray patterned(int size, int seed)
{
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char(uint(i) * 131u + uint(seed) + uint(i >> 10));
    return content;
}

QByteArray md5Of(int i)
{
    return QByteArray("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5").append(char('0' + i));
}

QByteArray downloadRequest(const QByteArray& md5)
{
    protobuf_Data::Video_File_Download request;
    request.set_ipv4(ipv4(kTerminal));
    request.set_file_md5(md5.constData(), size_t(md5.size()));
    request.set_file_name("f");
    return bytes(request);
}

QByteArray downloadReply(const QByteArray& md5, const QByteArray& content)
{
    protobuf_Data::Video_File_Download2 reply;
    reply.set_file_name("f");
    reply.set_file_md5(md5.constData(), size_t(md5.size()));
    reply.set_file_bytes(content.constData(), size_t(content.size()));
    return bytes(reply);
}

// A request and what its reply must carry; a heartbeat's payload (the time) is only counted.
struct Exchange
{
    quint32 type;
    QByteArray payload;
    QByteArray replyPayload;
};

QList<Tcp_MessagePush_Session*> liveSessions()
{
    return Tcp_MessagePush_Server::instance()->listener()->findChildren<Tcp_MessagePush_Session*>();
}

// A plain non-blocking client from 127.0.0.2 (the host runs on this thread, so nothing here may
// block): it sends, ends its side with shutdown(SHUT_WR), and reads to the end.
class RawClient
{
public:
    RawClient() : m_fd(loopbackclient::connectFrom(2, Tcp_MessagePush_Server::kDefaultPort))
    {
        // Connected while blocking, so the connection is up before the first send.
        if (m_fd >= 0 && ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK) != 0)
            closeNow();
    }
    ~RawClient() { closeNow(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }

    bool send(const QByteArray& bytes)
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool finish() { return ::shutdown(m_fd, SHUT_WR) == 0; }

    // Takes what has come; true once the host's end of stream or an error has come.
    bool pump()
    {
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        while (!m_ended && m_error == 0) {
            const ssize_t n = ::recv(m_fd, chunk.data(), size_t(chunk.size()), 0);
            if (n > 0)
                m_received.append(chunk.constData(), int(n));
            else if (n == 0)
                m_ended = true;
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            else
                m_error = errno;
        }
        return true;
    }
    // Reads until the host's end of stream; true when it came, false on a reset or the timeout.
    bool readToEnd(int timeoutMs = 30000)
    {
        return QTest::qWaitFor([this] { return pump(); }, timeoutMs) && m_ended;
    }

    // Everything read so far, as whole reply frames; the rest stays in *left.
    QList<Reply> replies(qint64* left = nullptr) const
    {
        FrameCodec::Reader reader(FrameCodec::Kind::Reply);
        reader.append(m_received.constData(), size_t(m_received.size()));
        QList<Reply> replies;
        FrameCodec::Frame frame;
        while (reader.next(frame) == FrameCodec::Reader::Result::Complete)
            replies << Reply{frame.type, frame.seq, frame.updateFlags, frame.status,
                             QByteArray(frame.payload, int(frame.length))};
        if (left)
            *left = qint64(reader.bufferedSize());
        return replies;
    }
    int error() const { return m_error; }
    qint64 received() const { return m_received.size(); }

    // Gone at once, with a reset.
    void reset()
    {
        const linger abortive{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        closeNow();
    }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    QByteArray m_received;
    bool m_ended = false;
    int m_error = 0;
};

}  // namespace

class TestHalfClosedClients : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    QByteArray m_list;
    QByteArray m_imageRestore;
    QList<QByteArray> m_files;

    QString video() const { return m_host.appDir() + QStringLiteral("/multimedia/video/"); }

    QList<Exchange> exchanges(const QString& name) const
    {
        const Exchange heartbeat{FrameCodec::kHeartbeatType, {}, {}};
        const auto download = [this](int i) {
            return Exchange{kVideoDownload, downloadRequest(md5Of(i)), downloadReply(md5Of(i), m_files[i])};
        };
        if (name == QLatin1String("heartbeats"))
            return {heartbeat, heartbeat, heartbeat};
        if (name == QLatin1String("listing"))
            return {heartbeat, Exchange{kPptList, bytes([] {
                                                   protobuf_Data::PPT_Update request;
                                                   request.set_ipv4(ipv4(kTerminal));
                                                   return request;
                                               }()),
                                        m_list},
                    heartbeat};
        if (name == QLatin1String("image"))
            return {Exchange{kImageRestore, QByteArray(), m_imageRestore}};
        if (name == QLatin1String("download"))
            return {download(0)};
        return {download(0), download(1), download(2)};
    }

    static QByteArray frames(const QList<Exchange>& exchanges)
    {
        QByteArray requests;
        quint32 seq = 0;
        for (const Exchange& exchange : exchanges)
            requests += FrameCodec::requestFrame(FrameCodec::kNoSession, exchange.type, ++seq, exchange.payload);
        return requests;
    }

    // Each reply in order, whole, with its own bytes.
    static bool answered(const QList<Reply>& replies, const QList<Exchange>& exchanges, QString* why)
    {
        if (replies.size() != exchanges.size()) {
            *why = QStringLiteral("%1 replies of %2").arg(replies.size()).arg(exchanges.size());
            return false;
        }
        for (int i = 0; i < replies.size(); ++i) {
            const Reply& reply = replies[i];
            const Exchange& exchange = exchanges[i];
            const bool heartbeat = exchange.type == FrameCodec::kHeartbeatType;
            if (reply.type != exchange.type || reply.seq != quint32(i + 1) || reply.status != 200
                || (heartbeat ? reply.payload.size() != 8 : reply.payload != exchange.replyPayload)) {
                *why = QStringLiteral("reply %1: type %2, seq %3, status %4, %5 bytes")
                           .arg(i + 1)
                           .arg(reply.type, 0, 16)
                           .arg(reply.seq)
                           .arg(reply.status)
                           .arg(reply.payload.size());
                return false;
            }
        }
        return true;
    }

    static int rowsWithCode(int mark, int code)
    {
        int count = 0;
        for (const LogRow& row : Host::logsAfter(mark))
            count += row.code == code ? 1 : 0;
        return count;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({{kTerminal, QStringLiteral("展台二"), 0}}));
        {
            // The first connection makes the media folders; it also stores the image.
            Client setup(kTerminal);
            QVERIFY(setup.connected());
            QTRY_VERIFY(QFileInfo(video()).isDir());
            protobuf_Data::Bak_Image1 images;
            protobuf_Data::Image_File* image = images.add_image_array();
            image->set_sn(1);
            image->set_image_name("大厅.png");
            image->set_image_md5("0123456789abcdef");
            const QByteArray picture = patterned(80 * 1024, 9);
            image->set_image_bytes(picture.constData(), size_t(picture.size()));
            QCOMPARE(setup.ask(kImageBackup, bytes(images)).status, quint16(200));
        }
        m_imageRestore = bytes(Helper_Sql::instance()->selectImages());
        QVERIFY(m_imageRestore.size() > 80 * 1024);

        // A PPT list of about 300 KB.
        protobuf_Data::PPT_Update2 list;
        for (int i = 0; list.ByteSizeLong() < 300 * 1024; ++i) {
            protobuf_Data::FileName_Md5* entry = list.add_ppt_name_arry();
            entry->set_file_name(QStringLiteral("展厅讲解第%1集.pptx").arg(i).toStdString());
            entry->set_file_md5(QByteArray::number(i).rightJustified(32, '0').toStdString());
        }
        {
            QMutexLocker locker(&SysEnvironment::instance()->recordMapsLock());
            QVERIFY(m_host.terminal(kTerminal)->loadMediaArray(1, bytes(list)));
            m_list = m_host.terminal(kTerminal)->mediaArray(1);
        }
        QVERIFY(m_list.size() >= 300 * 1024);

        for (int i = 0; i < 3; ++i) {
            m_files << patterned(1 << 20, i);
            QFile file(video() + QString::fromLatin1(md5Of(i)));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(m_files[i]) == m_files[i].size());
        }
    }

    // Requests, then the client's end of stream, then everything read: each reply whole and in
    // order, then the host's own end of stream (no reset), and no download logged as cut.
    void everyReplyBeforeTheClose_data()
    {
        QTest::addColumn<QString>("exchanges");
        QTest::newRow("heartbeats only") << "heartbeats";
        QTest::newRow("heartbeat, 300 KB listing, heartbeat") << "listing";
        QTest::newRow("80 KB image restore") << "image";
        QTest::newRow("one 1 MiB download") << "download";
        QTest::newRow("three 1 MiB downloads") << "downloads";
    }
    void everyReplyBeforeTheClose()
    {
        QFETCH(QString, exchanges);
        const QList<Exchange> sent = this->exchanges(exchanges);
        QTRY_COMPARE(liveSessions().size(), 0);
        const int mark = logMark();

        RawClient client;
        QVERIFY(client.connected());
        QVERIFY(client.send(frames(sent)));
        QVERIFY(client.finish());
        QVERIFY2(client.readToEnd(), qPrintable(QStringLiteral("error %1 after %2 bytes").arg(client.error()).arg(client.received())));
        qint64 left = -1;
        QString why;
        QVERIFY2(answered(client.replies(&left), sent, &why), qPrintable(why));
        QCOMPARE(left, 0);
        QTRY_COMPARE(liveSessions().size(), 0);
        QCOMPARE(rowsWithCode(mark, 500), 0);
    }

    // The paths beside it: a frame cut off by the end is dropped after the replies before it; a
    // client that closes after its replies, or resets, or closes without reading, is let go as
    // before (a download it does not take whole logged 500); a half-closed client's download that
    // fails at its turn ends the connection after the replies before it.
    void besideTheHalfClose_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("frame cut by the end") << "cut frame";
        QTest::newRow("closes after its replies") << "closes after";
        QTest::newRow("resets during a download") << "resets";
        QTest::newRow("closes without reading") << "closes at once";
        QTest::newRow("queued file gone after the half-close") << "fault";
    }
    void besideTheHalfClose()
    {
        QFETCH(QString, how);
        QTRY_COMPARE(liveSessions().size(), 0);
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const QString gone = QStringLiteral("多媒体文件发送中连接断开：");
        RawClient client;
        QVERIFY(client.connected());

        if (how == QLatin1String("cut frame")) {
            const QList<Exchange> whole = exchanges(QStringLiteral("download")) + exchanges(QStringLiteral("heartbeats")).mid(0, 1);
            const QByteArray next = FrameCodec::requestFrame(FrameCodec::kNoSession, FrameCodec::kHeartbeatType, 3, {});
            QVERIFY(client.send(frames(whole) + next.left(10)));
            QVERIFY(client.finish());
            QVERIFY(client.readToEnd());
            qint64 left = -1;
            QString why;
            QVERIFY2(answered(client.replies(&left), whole, &why), qPrintable(why));
            QCOMPARE(left, 0);
            QCOMPARE(rowsWithCode(mark, 500), 0);
        } else if (how == QLatin1String("closes after")) {
            const QList<Exchange> sent = exchanges(QStringLiteral("downloads"));
            QVERIFY(client.send(frames(sent)));
            QVERIFY(QTest::qWaitFor(
                [&] {
                    client.pump();
                    return client.replies().size() == sent.size();
                },
                30000));
            QString why;
            QVERIFY2(answered(client.replies(), sent, &why), qPrintable(why));
            QCOMPARE(liveSessions().size(), 1);
            client.closeNow();
            QCOMPARE(rowsWithCode(mark, 500), 0);
        } else if (how == QLatin1String("resets") || how == QLatin1String("closes at once")) {
            // A 64 MiB file, far more than the kernel holds, and one queued behind it.
            QFile large(video() + QString::fromLatin1(md5Of(7)));
            QVERIFY(large.open(QIODevice::WriteOnly) && large.resize(64 << 20));
            large.close();
            QVERIFY(client.send(FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, 1, downloadRequest(md5Of(7)))
                                + FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, 2, downloadRequest(md5Of(0)))));
            if (how == QLatin1String("resets")) {
                QVERIFY(client.finish());
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        client.pump();
                        return client.received() > (1 << 20);
                    },
                    30000));
                client.reset();
            } else {
                // Gone before anything came back: only a send can find it.
                client.closeNow();
            }
            QTRY_COMPARE_WITH_TIMEOUT(Host::briefLogsAfter(mark, since),
                                      (QStringList{logRow("Msg_TM_Download", 200, kDownloaded),
                                                   logRow("Msg_TM_Download", 200, kDownloaded),
                                                   logRow("Msg_TM_Download", 500, gone + QString::fromLatin1(md5Of(7))),
                                                   logRow("Msg_TM_Download", 500, gone + QString::fromLatin1(md5Of(0)))}),
                                      10000);
            QVERIFY(large.remove());
        } else {
            QFile ahead(video() + QString::fromLatin1(md5Of(8)));
            QVERIFY(ahead.open(QIODevice::WriteOnly) && ahead.resize(16 << 20));
            ahead.close();
            QFile queued(video() + QString::fromLatin1(md5Of(9)));
            QVERIFY(queued.open(QIODevice::WriteOnly) && queued.write("queued") == 6);
            queued.close();
            QVERIFY(client.send(FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, 1, downloadRequest(md5Of(8)))
                                + FrameCodec::requestFrame(FrameCodec::kNoSession, kVideoDownload, 2, downloadRequest(md5Of(9)))));
            QVERIFY(client.finish());
            // Both answered 200 while the first file waits for the client to read.
            QTRY_COMPARE(Host::logsAfter(mark).size(), 2);
            QVERIFY(queued.remove());
            // An orderly end once the reply before it is out: no reset.
            QVERIFY2(client.readToEnd(), qPrintable(QStringLiteral("error %1").arg(client.error())));
            qint64 left = -1;
            const QList<Reply> replies = client.replies(&left);
            QCOMPARE(replies.size(), 1);
            QCOMPARE(replies.first().seq, 1u);
            QVERIFY(replies.first().payload == downloadReply(md5Of(8), QByteArray(16 << 20, '\0')));
            // Of the second reply, no more than its promise came.
            QVERIFY(left > 0);
            QTRY_COMPARE(rowsWithCode(mark, 500), 1);
            QVERIFY(ahead.remove());
        }
        QTRY_COMPARE(liveSessions().size(), 0);
        // The host goes on serving.
        Client other(kTerminal);
        QVERIFY(other.connected());
        QCOMPARE(other.heartbeat().status, quint16(200));
    }
};

QTEST_GUILESS_MAIN(TestHalfClosedClients)
#include "tst_half_closed_clients.moc"
