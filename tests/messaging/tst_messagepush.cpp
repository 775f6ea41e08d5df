/*
 * Tests the framed TCP message-push server on port 7123 from inside the test process: real sockets
 * connect from chosen loopback addresses, send FrameCodec request frames and decode the replies
 * with a FrameCodec reader. Four test handlers installed in initTestCase take the place of real
 * ones; they count live instances in g_liveHandlers and record echoed payloads in g_echoPayloads,
 * which the tests read to see what was dispatched and released. listenRetriesWhilePortIsTaken
 * creates the singleton server, so it must run before the other tests, and it stops the wheel
 * timer so the wheel tests advance it by calling moveClient themselves. Server and clients share
 * one thread, so every wait keeps the event loop turning, and many tests first wait for
 * liveSessions() to be empty so sessions left by an earlier test do not change their counts.
 */
#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include "frame_bytes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "basemessage.h"
#include "captured_log.h"
#include "framecodec.h"
#include "heap_in_use.h"
#include "helper_sql.h"
#include "m_log.h"
#include "m_terminal.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "tcp_messagepush_session.h"

namespace {

using framebytes::le32;

constexpr quint32 kEchoType = 0x30010001;    // answers its payload with status 201
constexpr quint32 kSilentType = 0x30010002;  // answers without setting status or flags
constexpr quint32 kFlagsType = 0x30020006;   // sets flags 0x55, attaches, logs, answers
constexpr quint32 kNestedType = 0x30010003;  // spins an event loop until more bytes arrive
// The session answers heartbeats itself with status 200 and an 8-byte payload, and setHandlerTable
// refuses an entry for this type.
constexpr quint32 kHeartbeat = FrameCodec::kHeartbeatType;

// Each CountedHandler constructor adds one and each destructor subtracts one, so zero means every
// handler of every closed session has been destroyed.
std::atomic<int> g_liveHandlers{0};
// Payloads EchoHandler received, in order. Tests clear it before use and compare it with what
// should have been dispatched.
QList<QByteArray> g_echoPayloads;

class CountedHandler : public BaseMessage
{
public:
    CountedHandler(Tcp_MessagePush_Session* session, int type) : BaseMessage(session, type) { ++g_liveHandlers; }
    ~CountedHandler() override { --g_liveHandlers; }
};

class EchoHandler : public CountedHandler
{
public:
    using CountedHandler::CountedHandler;
    void handle(QByteArray& payload) override
    {
        g_echoPayloads << payload;
        // The status is set before sendReply so that the reply carries 201.
        m_session->setStatus(201);
        m_session->sendReply(payload, payload.size());
    }
};

class SilentHandler : public CountedHandler
{
public:
    using CountedHandler::CountedHandler;
    // Sets no status and no flags, so its reply shows whatever values the session still holds from
    // earlier frames.
    void handle(QByteArray&) override { m_session->sendReply(QByteArray(), 0); }
};

class FlagsHandler : public CountedHandler
{
public:
    using CountedHandler::CountedHandler;
    void handle(QByteArray& payload) override
    {
        // For a registered terminal, attachUpdateFlags replaces this 0x55 with the terminal's own
        // flags. registeredTerminal expects 0x0F03 from the terminal and 0x55 from a stranger.
        m_session->setUpdateFlags(0x55);
        attachUpdateFlags();
        m_session->setStatus(202);
        // The payload text becomes the log tip, which registeredTerminal reads back.
        writeLog(QStringLiteral("FlagsHandler"), 202, QString::fromUtf8(payload));
        m_session->sendReply(QByteArray(), 0);
    }
};

// Run at the start of NestedLoopHandler::handle, so a test can send, reset or half-close while a
// handler is inside its event loop.
std::function<void()> g_whileNested;

class NestedLoopHandler : public CountedHandler
{
public:
    using CountedHandler::CountedHandler;
    // Spins the event loop for at most 5000 ms, until bytes are waiting or the socket is no longer
    // connected, then answers with status 203.
    void handle(QByteArray&) override
    {
        if (g_whileNested)
            g_whileNested();
        QElapsedTimer timer;
        timer.start();
        while (m_session->socket()->bytesAvailable() == 0
               && m_session->socket()->state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        m_session->setStatus(203);
        m_session->sendReply(QByteArray(), 0);
    }
};

struct Reply
{
    quint32 type, seq, flags;
    quint16 status;
    QByteArray payload;
    // Text form of a reply: type in hex, seq, status and payload size. A heartbeat with seq 1
    // becomes "70010000 1 200 8".
    QString text() const
    {
        return QStringLiteral("%1 %2 %3 %4").arg(type, 0, 16).arg(seq).arg(status).arg(payload.size());
    }
};

// Builds a request under kNoSession unless another session is given; the frames test uses other
// sessions to get frames the host should ignore.
QByteArray request(quint32 type, quint32 seq, const QByteArray& payload = QByteArray(),
                   quint64 session = FrameCodec::kNoSession)
{
    return FrameCodec::requestFrame(session, type, seq, payload);
}

// Gone at once with a reset: a plain close would only end the client's side of the stream.
void resetConnection(QTcpSocket& socket)
{
    // Linger on with a zero timeout makes the close send a reset, so the option has to be set
    // before abort() closes the descriptor.
    const linger abortive{1, 0};
    ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    socket.abort();
}

// Overwrites bytes of a finished frame, counted from its end.
QByteArray patchFromEnd(QByteArray frame, int fromEnd, const QByteArray& bytes)
{
    // The frame ends with the 8-byte checksum, then the 4-byte type. fromEnd 4 overwrites the
    // trailing type, fromEnd 12 the checksum's lowest byte, and fromEnd 8 the lowest byte of the
    // checksum's upper 32 bits.
    frame.replace(frame.size() - fromEnd, bytes.size(), bytes);
    return frame;
}

class Client
{
public:
    // Binding first sets the peer address the server sees, which is how a client poses as a
    // registered terminal. Low delay keeps small frames from waiting in the client's send buffer.
    explicit Client(const QString& localAddress = QString())
    {
        if (!localAddress.isEmpty())
            socket.bind(QHostAddress(localAddress));
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket.connectToHost(QHostAddress::LocalHost, 7123);
    }
    // The server runs on this thread too, so every wait keeps the event loop turning.
    bool connected()
    {
        if (socket.state() == QAbstractSocket::ConnectedState)
            return true;
        QSignalSpy spy(&socket, &QTcpSocket::connected);
        return spy.wait(5000);
    }
    void send(const QByteArray& bytes, bool byteByByte = false)
    {
        // In byte-by-byte mode the event loop turns after every byte, so the server reads each one
        // separately and has to reassemble the frame.
        if (!byteByByte) {
            socket.write(bytes);
            socket.flush();
            return;
        }
        for (char c : bytes) {
            socket.write(&c, 1);
            socket.flush();
            QCoreApplication::processEvents();
        }
    }
    // Waits for `count` replies and returns them; fewer when they do not come.
    QList<Reply> replies(int count, int timeoutMs = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        // A wait that times out only re-tests the loop condition. The wait time is kept at 1 ms or
        // more so the spy never gets zero or a negative value.
        while (m_replies.size() < count && timer.elapsed() < timeoutMs) {
            if (socket.bytesAvailable() == 0) {
                QSignalSpy spy(&socket, &QTcpSocket::readyRead);
                if (!spy.wait(int(qMax<qint64>(1, timeoutMs - timer.elapsed()))))
                    continue;
            }
            // A read can hold several frames, or only part of one; the reader keeps the remainder
            // for the next read.
            m_reader.appendFrom(&socket);
            FrameCodec::Frame frame;
            while (m_reader.next(frame) == FrameCodec::Reader::Result::Complete)
                m_replies << Reply{frame.type, frame.seq, frame.updateFlags, frame.status,
                                   QByteArray(frame.payload, int(frame.length))};
        }
        // Replies beyond count are kept for the next call, so a later call sees them in order.
        QList<Reply> out = m_replies.mid(0, count);
        m_replies = m_replies.mid(count);
        return out;
    }
    Reply roundTrip(const QByteArray& frame)
    {
        send(frame);
        const QList<Reply> got = replies(1);
        // Gives an all-zero reply on timeout, so comparisons of seq or status fail instead of
        // indexing an empty list.
        return got.isEmpty() ? Reply{0, 0, 0, 0, QByteArray()} : got.first();
    }

    QTcpSocket socket;

private:
    // Decodes reply frames, not request frames.
    FrameCodec::Reader m_reader{FrameCodec::Kind::Reply};
    QList<Reply> m_replies;
};

// The shortest delayed acknowledgement on Linux.
constexpr int kDelayedAckMs = 40;

// Data segments the kernel has sent on the socket so far; -1 when it does not say.
qint64 dataSegmentsSent(int fd)
{
    // Reads the kernel's TCP_INFO counter of data segments sent, which is Linux-specific.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return info.tcpi_data_segs_out;
}

// Closes a plain socket when the test ends, however it ends.
struct OwnedFd
{
    int fd;
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Holds 0.0.0.0:7123 from another thread until told to let go.
class PortBlocker
{
public:
    bool start()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(7123);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // Returns false if the socket, the bind or the listen fails; the blocker thread is started
        // only after all three succeed.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 1) != 0)
            return false;
        m_thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate form guards against spurious wake-ups and against a release that came
            // before the wait.
            m_cv.wait(lock, [this] { return m_release; });
            ::close(m_fd);
        });
        return true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_release = true;
        }
        m_cv.notify_one();
    }
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_release = false;
};

// Read by watchLog, and set only while Tcp_MessagePush_Server::instance() is first called.
PortBlocker* g_blocker = nullptr;
std::atomic<int> g_listenFailures{0};
QtMessageHandler g_previousHandler = nullptr;

// Counts messages that contain the listen-failure text and tells the blocker to let go of the
// port. Every message is passed on to the previous handler, so the normal output is kept.
void watchLog(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QStringLiteral("监听失败"))) {
        ++g_listenFailures;
        if (g_blocker)
            g_blocker->release();
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

}  // namespace

class TestMessagePush : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    Tcp_MessagePush_Server* m_server = nullptr;
    // Raw pointer into the shared terminal map. It stays valid while the map holds the shared
    // pointer, until cleanupTestCase removes the entry.
    M_Terminal* m_terminal = nullptr;  // registered at 127.0.0.7
    // Lower bound for the time a heartbeat reply carries.
    qint64 m_startMs = 0;

    // Sessions are children of the listener, so a deleted session no longer appears here.
    QList<Tcp_MessagePush_Session*> liveSessions() const
    {
        return m_server->listener()->findChildren<Tcp_MessagePush_Session*>();
    }
    // The server-side session is the one whose peer port is the client's local port. It is nullptr
    // until the connection has been accepted.
    Tcp_MessagePush_Session* sessionOf(const Client& client) const
    {
        for (Tcp_MessagePush_Session* session : liveSessions()) {
            if (session->peerPort() == client.socket.localPort())
                return session;
        }
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        m_startMs = QDateTime::currentMSecsSinceEpoch();
        // Frame debug logging stays on, except in the two tests that switch it off while they
        // measure.
        QLoggingCategory::setFilterRules(QStringLiteral("qv.messaging.frames.debug=true"));
        QVERIFY(m_dir.isValid());
        // A fresh database starts in slave mode; the terminal map exists in host mode only.
        Helper_Sql::setAppDir(m_dir.path());
        QVERIFY(Helper_Sql::instance()->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0",
                                                     QStringLiteral("false"), 0));
        SysEnvironment* env = SysEnvironment::instance();
        env->init(m_dir.path());
        env->setUser_Name(QStringLiteral("测试员"));
        QVERIFY(env->terminals());
        QSharedPointer<M_Terminal> terminal(new M_Terminal());
        terminal->setIpv4(0x7F000007);
        // registeredTerminal expects reply flags of 0x0F03 for this terminal.
        terminal->setUpdateIdArray(Q_UINT64_C(0x0000000300000F03));
        m_terminal = terminal.data();
        env->terminals()->insert(0x7F000007, terminal);

        QVERIFY(Tcp_MessagePush_Session::setHandlerTable({
            {kEchoType, &createHandler<EchoHandler>},
            {kSilentType, &createHandler<SilentHandler>},
            {kFlagsType, &createHandler<FlagsHandler>},
            {kNestedType, &createHandler<NestedLoopHandler>},
        }));
    }

    // Runs first: the server is a singleton and this creates it.
    void listenRetriesWhilePortIsTaken()
    {
        PortBlocker blocker;
        QVERIFY(blocker.start());
        g_blocker = &blocker;
        g_previousHandler = qInstallMessageHandler(watchLog);
        m_server = Tcp_MessagePush_Server::instance();
        qInstallMessageHandler(g_previousHandler);
        g_blocker = nullptr;
        blocker.join();
        QVERIFY(g_listenFailures >= 1);
        QVERIFY(m_server->listener()->isListening());
        QCOMPARE(m_server->listener()->serverPort(), quint16(7123));
        // The wheel's own timer would tick in the middle of the wheel tests; they tick by hand.
        m_server->tickTimer()->stop();
    }

    // A table with a repeated type, or with an entry for the heartbeat type, is refused. The
    // installed table must keep its size.
    void rejectsRepeatedTypes()
    {
        const QVector<Tcp_MessagePush_Session::HandlerEntry> installed = Tcp_MessagePush_Session::handlerTable();
        QVERIFY(!Tcp_MessagePush_Session::setHandlerTable(
            {{kEchoType, &createHandler<EchoHandler>}, {kEchoType, &createHandler<SilentHandler>}}));
        QVERIFY(!Tcp_MessagePush_Session::setHandlerTable({{kHeartbeat, &createHandler<EchoHandler>}}));
        QCOMPARE(Tcp_MessagePush_Session::handlerTable().size(), installed.size());
    }

    // Each row sends a stream, then a follow-up (usually a heartbeat with seq 99) whose reply must
    // be the next one, so nothing from the first stream can be answered late. lastSeq includes
    // frames that are read but not answered.
    void frames_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("byteByByte");
        QTest::addColumn<QStringList>("replies");
        QTest::addColumn<QByteArray>("then");
        QTest::addColumn<QStringList>("thenReplies");
        QTest::addColumn<QList<QByteArray>>("handled");
        QTest::addColumn<quint32>("lastSeq");  // seq of the last frame the session looks at

        const QByteArray sentinel = request(kHeartbeat, 99);
        const QStringList sentinelReply{"70010000 99 200 8"};
        const QByteArray hb1 = request(kHeartbeat, 1);

        QTest::newRow("heartbeat, empty payload") << hb1 << false << QStringList{"70010000 1 200 8"}
                                                  << sentinel << sentinelReply << QList<QByteArray>() << quint32(1);
        QTest::newRow("heartbeat, 4-byte payload")
            << request(kHeartbeat, 2, QByteArray(4, 'x')) << false << QStringList{"70010000 2 200 8"}
            << sentinel << sentinelReply << QList<QByteArray>() << quint32(2);
        QTest::newRow("heartbeat, 8-byte payload")
            << request(kHeartbeat, 3, QByteArray(8, 'x')) << false << QStringList{"70010000 3 200 8"}
            << sentinel << sentinelReply << QList<QByteArray>() << quint32(3);
        QTest::newRow("one byte at a time, dispatched once")
            << request(kEchoType, 4, "abc") << true << QStringList{"30010001 4 201 3"} << sentinel
            << sentinelReply << QList<QByteArray>{"abc"} << quint32(4);
        QTest::newRow("two frames in one chunk, in order, each with its seq")
            << request(kEchoType, 5, "first") + request(kEchoType, 6, "second!") << false
            << QStringList{"30010001 5 201 5", "30010001 6 201 7"} << sentinel << sentinelReply
            << QList<QByteArray>{"first", "second!"} << quint32(6);
        // Ten bytes are fewer than the 16 bytes of session, type and seq, so the partial frame has
        // no seq yet, and lastSeq stays 1 until the rest arrives.
        QTest::newRow("valid frame plus 10 bytes of the next")
            << hb1 + request(kEchoType, 7, "later").left(10) << false << QStringList{"70010000 1 200 8"}
            << request(kEchoType, 7, "later").mid(10) << QStringList{"30010001 7 201 5"}
            << QList<QByteArray>{"later"} << quint32(1);
        // The trailing type no longer matches the header's type. Everything buffered after the bad
        // frame, including hb1 and seq 9, is dropped; seq 8 is the last one seen.
        QTest::newRow("tail mismatch drops everything buffered behind it")
            << patchFromEnd(request(kEchoType, 8, "bad"), 4, le32(kSilentType)) + hb1
                   + request(kEchoType, 9, "lost")
            << false << QStringList() << sentinel << sentinelReply << QList<QByteArray>() << quint32(8);
        // Zeroing the checksum's lowest byte fails only this frame, and the heartbeat behind it is
        // still answered.
        QTest::newRow("checksum mismatch drops only that frame")
            << patchFromEnd(request(kEchoType, 10, "bad"), 12, QByteArray(1, '\x00')) + hb1 << false
            << QStringList{"70010000 1 200 8"} << sentinel << sentinelReply << QList<QByteArray>() << quint32(1);
        // Sets the lowest byte of the checksum's upper 32 bits to 1.
        QTest::newRow("checksum with a non-zero high half fails")
            << patchFromEnd(request(kEchoType, 11, "abc"), 8, QByteArray(1, '\x01')) << false << QStringList()
            << sentinel << sentinelReply << QList<QByteArray>() << quint32(11);
        // Both frames carry session ids other than kNoSession. lastSeq 13 shows both were read,
        // though neither is answered.
        QTest::newRow("other session id consumed without a reply")
            << request(kEchoType, 12, "x", Q_UINT64_C(0x1122334455667788))
                   + request(kHeartbeat, 13, QByteArray(), 1)
            << false << QStringList() << sentinel << sentinelReply << QList<QByteArray>() << quint32(13);
        QTest::newRow("unknown type unanswered, following heartbeat answered")
            << request(0x300100ff, 14, "?") + request(kHeartbeat, 15) << false
            << QStringList{"70010000 15 200 8"} << sentinel << sentinelReply << QList<QByteArray>() << quint32(15);
    }
    void frames()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, byteByByte);
        QFETCH(QStringList, replies);
        QFETCH(QByteArray, then);
        QFETCH(QStringList, thenReplies);
        QFETCH(QList<QByteArray>, handled);
        QFETCH(quint32, lastSeq);

        g_echoPayloads.clear();
        Client client;
        QVERIFY(client.connected());
        Tcp_MessagePush_Session* session = nullptr;
        // Waits until the server has accepted the connection, keeping the session to read its seq.
        QTRY_VERIFY((session = sessionOf(client)));
        client.send(stream, byteByByte);
        QStringList got;
        for (const Reply& reply : client.replies(replies.size()))
            got << reply.text();
        QCOMPARE(got, replies);
        // The session must be done with the first bytes before the next ones arrive.
        QTRY_COMPARE(session->seq(), lastSeq);
        client.send(then);
        // Later replies are ordered behind anything the first bytes could still produce.
        got.clear();
        const QList<Reply> after = client.replies(thenReplies.size());
        for (const Reply& reply : after)
            got << reply.text();
        QCOMPARE(got, thenReplies);
        QCOMPARE(g_echoPayloads, handled);

        for (const Reply& reply : after) {
            if (reply.type != kHeartbeat)
                continue;
            // The heartbeat carries the time the session last received a valid frame.
            const qint64 ms = qFromLittleEndian<qint64>(reply.payload.constData());
            QVERIFY(ms >= m_startMs && ms <= QDateTime::currentMSecsSinceEpoch());
        }
    }

    // The length field sits after session, type and seq, at offset 16. 0x7FFFFFF0 is taken as a
    // body still to come, while 0x80000000 and above close the connection.
    void absurdLengths_data()
    {
        QTest::addColumn<quint32>("length");
        QTest::addColumn<bool>("closed");
        QTest::newRow("0x7FFFFFF0 waits for its body") << quint32(0x7FFFFFF0) << false;
        QTest::newRow("0x80000000 closes") << quint32(0x80000000) << true;
        QTest::newRow("0xFFFFFFFF closes") << quint32(0xFFFFFFFF) << true;
    }
    void absurdLengths()
    {
        QFETCH(quint32, length);
        QFETCH(bool, closed);
        Client client;
        QVERIFY(client.connected());
        QSignalSpy gone(&client.socket, &QTcpSocket::disconnected);
        const QByteArray head = request(kHeartbeat, 1).left(16) + le32(length);
        // The 64 filler bytes and the heartbeat become body bytes of the declared frame, so none
        // of them is answered.
        client.send(head + QByteArray(64, 'z') + request(kHeartbeat, 2));
        if (closed) {
            QVERIFY(gone.wait(5000));
            return;
        }
        // The host keeps waiting; another connection is served meanwhile.
        Client other;
        QVERIFY(other.connected());
        QCOMPARE(other.roundTrip(request(kHeartbeat, 3)).seq, 3u);
        QCOMPARE(other.roundTrip(request(kHeartbeat, 4)).seq, 4u);
        QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(client.replies(1, 200).size(), 0);
    }

    // Checks that a registered terminal's online state follows its connections, that its replies
    // carry its own flags, and that a stranger changes nothing about it.
    void registeredTerminal()
    {
        QVERIFY(!m_terminal->isOnline());
        {
            Client terminal(QStringLiteral("127.0.0.7"));
            QVERIFY(terminal.connected());
            QTRY_VERIFY(m_terminal->isOnline());

            const Reply hb = terminal.roundTrip(request(kHeartbeat, 1));
            QCOMPARE(hb.status, quint16(200));
            // A heartbeat to a registered terminal carries the terminal's flags as well.
            QCOMPARE(hb.flags, 0x0F03u);
            QCOMPARE(hb.payload.size(), 8);

            const Reply attached = terminal.roundTrip(request(kFlagsType, 2, "from a terminal"));
            QCOMPARE(attached.flags, 0x0F03u);
            QCOMPARE(attached.status, quint16(202));

            // Someone else's connection changes nothing about the terminal.
            Client stranger(QStringLiteral("127.0.0.8"));
            QVERIFY(stranger.connected());
            const Reply strangerHb = stranger.roundTrip(request(kHeartbeat, 3));
            QCOMPARE(strangerHb.flags, 0u);
            const Reply unattached = stranger.roundTrip(request(kFlagsType, 4, "from a stranger"));
            QCOMPARE(unattached.flags, 0x55u);
            stranger.socket.disconnectFromHost();
            QVERIFY(m_terminal->isOnline());

            terminal.socket.disconnectFromHost();
        }
        QTRY_VERIFY(!m_terminal->isOnline());

        // A terminal that reconnects before its old connection's end is seen stays online.
        {
            Client first(QStringLiteral("127.0.0.7"));
            QVERIFY(first.connected());
            QTRY_VERIFY(m_terminal->isOnline());
            Client second(QStringLiteral("127.0.0.7"));
            QVERIFY(second.connected());
            QCOMPARE(second.roundTrip(request(kHeartbeat, 5)).status, quint16(200));
            QSignalSpy firstGone(&first.socket, &QTcpSocket::disconnected);
            first.socket.disconnectFromHost();
            QTRY_COMPARE(firstGone.count(), 1);
            // Time for the host to handle the first connection's end.
            QTest::qWait(200);
            QCOMPARE(second.roundTrip(request(kHeartbeat, 6)).status, quint16(200));
            QVERIFY(m_terminal->isOnline());
            second.socket.disconnectFromHost();
        }
        QTRY_VERIFY(!m_terminal->isOnline());

        // Both handler calls wrote their operation row, in whole seconds, under the current user.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The returned logs are owned by the caller and deleted after the loop. The two rows come
        // back in the order they were written: terminal, then stranger.
        const QList<M_Log*> logs = Helper_Sql::instance()->selectLogsSince(0);
        QStringList texts;
        for (M_Log* log : logs) {
            if (log->operatorName() != QLatin1String("FlagsHandler"))
                continue;
            texts << log->tipMessage();
            QCOMPARE(log->messageCode(), 202);
            QCOMPARE(log->userName(), QStringLiteral("测试员"));
            QVERIFY(log->operatorTime() <= now && log->operatorTime() >= now - 60);
        }
        qDeleteAll(logs);
        QCOMPARE(texts, (QStringList{"from a terminal", "from a stranger"}));
    }

    // Bytes that arrive while a handler runs an event loop wait for it: replies stay in order.
    void handlerRunningAnEventLoop()
    {
        Client client;
        QVERIFY(client.connected());
        g_whileNested = [&client] { client.send(request(kHeartbeat, 2)); };
        client.send(request(kNestedType, 1));
        QStringList got;
        for (const Reply& reply : client.replies(2))
            got << reply.text();
        g_whileNested = nullptr;
        QCOMPARE(got, (QStringList{"30010003 1 203 0", "70010000 2 200 8"}));
    }

    // The peer may go while a handler runs an event loop: the session outlives the handler.
    void peerGoneWhileHandlerRunsAnEventLoop()
    {
        QTRY_COMPARE(liveSessions().size(), 0);
        auto* client = new Client;
        QVERIFY(client->connected());
        QTRY_COMPARE(liveSessions().size(), 1);
        QPointer<QTcpSocket> serverSide = liveSessions().first()->socket();
        g_whileNested = [client] { resetConnection(client->socket); };
        client->send(request(kNestedType, 1));
        QTRY_VERIFY(serverSide.isNull());
        g_whileNested = nullptr;
        delete client;
        QCOMPARE(g_liveHandlers.load(), 0);
    }

    // Frames buffered behind a handler during which the connection was reset have no one to
    // answer: they are not handled. A client that only ended its side meanwhile has sent all it
    // will: every frame is answered before the host closes.
    void framesBehindAClosedConnection_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("reset") << true;
        QTest::newRow("end of the client's stream") << false;
    }
    void framesBehindAClosedConnection()
    {
        QFETCH(bool, reset);
        QTRY_COMPARE(liveSessions().size(), 0);
        g_echoPayloads.clear();
        auto* client = new Client;
        QVERIFY(client->connected());
        QTRY_COMPARE(liveSessions().size(), 1);
        QPointer<QTcpSocket> serverSide = liveSessions().first()->socket();
        const QByteArray behind = request(kEchoType, 2, "after") + request(kEchoType, 3, "after");
        if (reset) {
            g_whileNested = [client] { resetConnection(client->socket); };
            client->send(request(kNestedType, 1) + behind);
        } else {
            // The frames are sent and the writing side shut while the handler waits, so the host
            // sees them followed by end of stream.
            g_whileNested = [client, behind] {
                client->send(behind);
                ::shutdown(int(client->socket.socketDescriptor()), SHUT_WR);
            };
            client->send(request(kNestedType, 1));
            QStringList got;
            for (const Reply& reply : client->replies(3))
                got << reply.text();
            QCOMPARE(got, (QStringList{"30010003 1 203 0", "30010001 2 201 5", "30010001 3 201 5"}));
        }
        QTRY_VERIFY(serverSide.isNull());
        g_whileNested = nullptr;
        delete client;
        const QList<QByteArray> handled = reset ? QList<QByteArray>() : QList<QByteArray>{"after", "after"};
        QCOMPARE(g_echoPayloads, handled);
        QCOMPARE(g_liveHandlers.load(), 0);
    }

    // Skipped when ::1 cannot be reached. An IPv6 peer has IPv4 number 0 but is still answered.
    void ipv6Peer()
    {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHostIPv6, 7123);
        QSignalSpy connectedSpy(&probe, &QTcpSocket::connected);
        QSignalSpy errorSpy(&probe, &QAbstractSocket::errorOccurred);
        QTRY_VERIFY(connectedSpy.count() + errorSpy.count() > 0);
        if (connectedSpy.isEmpty())
            QSKIP("no IPv6 loopback here");
        QTRY_COMPARE(liveSessions().size(), 1);
        QCOMPARE(liveSessions().first()->peerIpv4(), 0u);
        probe.write(request(kHeartbeat, 1));
        QSignalSpy readable(&probe, &QTcpSocket::readyRead);
        QVERIFY(readable.wait(5000));
        probe.disconnectFromHost();
        QTRY_COMPARE(liveSessions().size(), 0);
    }

    // Trace: silent answers 0, echo sets 201, silent repeats 201, the heartbeat sets 200, and
    // silent then repeats 200 while keeping its own seq and type.
    void statusAndFlagsKeepTheirLastValues()
    {
        Client client;
        QVERIFY(client.connected());
        QCOMPARE(client.roundTrip(request(kSilentType, 1)).status, quint16(0));
        QCOMPARE(client.roundTrip(request(kEchoType, 2, "e")).status, quint16(201));
        QCOMPARE(client.roundTrip(request(kSilentType, 3)).status, quint16(201));
        QCOMPARE(client.roundTrip(request(kHeartbeat, 4)).status, quint16(200));
        const Reply silent = client.roundTrip(request(kSilentType, 5));
        QCOMPARE(silent.status, quint16(200));
        QCOMPARE(silent.seq, 5u);
        QCOMPARE(silent.type, kSilentType);
    }

    // Replies too large to frame whole leave in pieces as the socket drains; what is answered
    // after them waits its turn, and each arrives whole, in order, with its own bytes.
    void largeRepliesKeepTheirBytesAndOrder()
    {
        // Patterned, non-repeating bytes, so a misplaced or duplicated chunk changes the payload.
        // The first payload is over 3 MiB and has an odd size.
        QByteArray first(3 * 1024 * 1024 + 7, Qt::Uninitialized);
        for (int i = 0; i < first.size(); ++i)
            first[i] = char(i * 31 + (i >> 12));
        QByteArray second(200 * 1024, Qt::Uninitialized);
        for (int i = 0; i < second.size(); ++i)
            second[i] = char(i * 7 + 3);

        Client client;
        QVERIFY(client.connected());
        client.send(request(kEchoType, 1, first) + request(kHeartbeat, 2) + request(kEchoType, 3, second)
                    + request(kEchoType, 4, "small"));
        const QList<Reply> got = client.replies(4, 20000);
        // Cleared at once so the echoed copies do not stay in memory.
        g_echoPayloads.clear();
        QCOMPARE(got.size(), 4);
        QCOMPARE(got[0].text(), QStringLiteral("30010001 1 201 %1").arg(first.size()));
        QVERIFY(got[0].payload == first);
        QCOMPARE(got[1].text(), QStringLiteral("70010000 2 200 8"));
        QCOMPARE(got[2].text(), QStringLiteral("30010001 3 201 %1").arg(second.size()));
        QVERIFY(got[2].payload == second);
        QCOMPARE(got[3].text(), QStringLiteral("30010001 4 201 5"));
    }

    // Requests sent together are answered together: the replies to one read's frames leave in
    // one write, and none waits for the peer to acknowledge another (a delayed acknowledgement
    // takes 40 ms).
    void pipelinedRepliesLeaveTogether()
    {
        // Frame logging is off while timing is measured and switched back on at the end.
        QLoggingCategory::setFilterRules(QStringLiteral("qv.messaging.frames.debug=false"));
        Client client;
        QVERIFY(client.connected());
        Tcp_MessagePush_Session* session = nullptr;
        QTRY_VERIFY((session = sessionOf(client)));
        const int fd = int(session->socket()->socketDescriptor());
        // No data segment has been sent before the first reply, so every later difference comes
        // from this test's replies.
        QCOMPARE(dataSegmentsSent(fd), qint64(0));
        int noDelay = 0;
        socklen_t noDelaySize = sizeof noDelay;
        // The server socket must have TCP_NODELAY set.
        QVERIFY(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &noDelaySize) == 0 && noDelay != 0);

        const int batch = 64;
        QVector<double> batchMs;
        QVector<qint64> batchSegments;
        quint32 seq = 0;
        for (int round = 0; round < 60; ++round) {
            QByteArray frames;
            for (int i = 0; i < batch; ++i)
                frames += request(kHeartbeat, seq + quint32(i) + 1);
            const qint64 segmentsBefore = dataSegmentsSent(fd);
            QElapsedTimer timer;
            timer.start();
            client.send(frames);
            const QList<Reply> got = client.replies(batch, 10000);
            batchMs << double(timer.nsecsElapsed()) / 1e6;
            batchSegments << dataSegmentsSent(fd) - segmentsBefore;
            QCOMPARE(got.size(), batch);
            for (const Reply& reply : got) {
                QCOMPARE(reply.text(), QStringLiteral("70010000 %1 200 8").arg(++seq));
            }
        }
        // With 60 rounds, index 30 of each sorted list is the median used below.
        std::sort(batchMs.begin(), batchMs.end());
        std::sort(batchSegments.begin(), batchSegments.end());
        const QString figures = QStringLiteral("batch median %1 ms, writes median %2, most %3")
                                    .arg(batchMs[batchMs.size() / 2])
                                    .arg(batchSegments[batchSegments.size() / 2])
                                    .arg(batchSegments.last());
        // A batch can arrive in more than one read; each read's replies leave in one write.
        QVERIFY2(batchSegments[batchSegments.size() / 2] <= 2, qPrintable(figures));
        // A reply that waited for an acknowledgement would hold its batch for a delayed one.
        QVERIFY2(batchMs[batchMs.size() / 2] < kDelayedAckMs, qPrintable(figures));

        // A strict request/reply still gets its answer at once.
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 50; ++i) {
            ++seq;
            QCOMPARE(client.roundTrip(request(kEchoType, seq, "one")).seq, seq);
        }
        // Fifty round trips must finish within 50 × 40 ms = 2000 ms, which is less than one
        // delayed acknowledgement each.
        QVERIFY2(timer.elapsed() < 50 * kDelayedAckMs, qPrintable(QString::number(timer.elapsed())));
        g_echoPayloads.clear();
        QLoggingCategory::setFilterRules(QStringLiteral("qv.messaging.frames.debug=true"));
    }

    // A client that sends without reading stalls only itself: once its unsent replies pass the
    // bound, the host takes no more of its frames and reads no more of its bytes, which wait in
    // the kernel. Others are served meanwhile, and every reply arrives in order once it reads.
    void unreadRepliesHoldBackOnlyTheirConnection()
    {
        QTRY_COMPARE(liveSessions().size(), 0);
        const int count = 64;
        QByteArray payload(1024 * 1024, Qt::Uninitialized);
        for (int i = 0; i < payload.size(); ++i)
            payload[i] = char(i * 13 + (i >> 9));
        QByteArray stream;
        for (int i = 1; i <= count; ++i)
            stream += request(kEchoType, quint32(i), payload);

        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(7123);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const OwnedFd owned{fd};
        QVERIFY(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        QVERIFY(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
        sockaddr_in local{};
        socklen_t localSize = sizeof local;
        QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0);
        const quint16 port = ntohs(local.sin_port);

        g_echoPayloads.clear();
        const size_t before = testheap::heapInUse();
        qint64 sent = 0;
        // True once the kernel takes no more.
        const auto push = [&] {
            while (sent < stream.size()) {
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A send that returns 0 or
                // less counts as the kernel refusing more.
                const ssize_t n = ::send(fd, stream.constData() + sent, size_t(stream.size() - sent), MSG_NOSIGNAL);
                if (n <= 0)
                    return true;
                sent += n;
            }
            return false;
        };
        Tcp_MessagePush_Session* session = nullptr;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const bool refused = push();
                for (Tcp_MessagePush_Session* s : liveSessions()) {
                    if (s->peerPort() == port)
                        session = s;
                }
                // The host holds a full read buffer it does not take from.
                return session && session->framesWaiting() && refused && session->socket()->readBufferSize() > 0
                       && session->socket()->bytesAvailable() >= session->socket()->readBufferSize();
            },
            20000));
        // Less than half of the stream could be sent, at most two echoes ran, and heap growth
        // stayed under 16 MiB: the host stopped reading instead of buffering.
        QVERIFY2(sent < stream.size() / 2, qPrintable(QString::number(sent)));
        QVERIFY2(g_echoPayloads.size() <= 2, qPrintable(QString::number(g_echoPayloads.size())));
        const qint64 growth = qint64(testheap::heapInUse()) - qint64(before);
        QVERIFY2(growth < 16 * 1024 * 1024, qPrintable(QStringLiteral("grew by %1 bytes").arg(growth)));

        Client other;
        QVERIFY(other.connected());
        QCOMPARE(other.roundTrip(request(kHeartbeat, 7)).seq, 7u);
        other.socket.disconnectFromHost();

        FrameCodec::Reader reader(FrameCodec::Kind::Reply);
        QByteArray chunk(256 * 1024, Qt::Uninitialized);
        quint32 replies = 0;
        bool intact = true;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Keeps pushing the rest of the stream while replies are drained, until all 64
                // have arrived.
                push();
                for (;;) {
                    const ssize_t n = ::recv(fd, chunk.data(), size_t(chunk.size()), 0);
                    if (n <= 0)
                        break;
                    reader.append(chunk.constData(), size_t(n));
                }
                FrameCodec::Frame frame;
                while (reader.next(frame) == FrameCodec::Reader::Result::Complete) {
                    ++replies;
                    // Replies must arrive in seq order starting at 1, each with status 201 and the
                    // full payload.
                    intact = intact && frame.seq == replies && frame.status == 201
                             && QByteArray::fromRawData(frame.payload, int(frame.length)) == payload;
                }
                // Cleared on every poll, so 64 MiB of echoed payloads is never held at once.
                g_echoPayloads.clear();
                return replies == quint32(count);
            },
            60000));
        QVERIFY(intact);
        ::shutdown(fd, SHUT_RDWR);
        QTRY_COMPARE(liveSessions().size(), 0);
    }

    // A peer that goes while a large reply is still being written releases its connection.
    void peerGoneDuringALargeReply()
    {
        QTRY_COMPARE(liveSessions().size(), 0);
        {
            Client client;
            QVERIFY(client.connected());
            client.send(request(kEchoType, 1, QByteArray(8 * 1024 * 1024, 'q')));
            QTRY_COMPARE(g_echoPayloads.size(), 1);
            client.socket.abort();
        }
        g_echoPayloads.clear();
        QTRY_COMPARE(liveSessions().size(), 0);
        QCOMPARE(g_liveHandlers.load(), 0);
    }

    // Two connections from one address get separate sessions, keyed by ipv4 << 16 | port, for
    // example 0x7F000009 << 16 | port. Each session gets one handler per table entry, four in all,
    // and shares none, which makes eight live handlers.
    void peerAddressesAndHandlers()
    {
        Client a(QStringLiteral("127.0.0.9"));
        Client b(QStringLiteral("127.0.0.9"));
        QVERIFY(a.connected() && b.connected());
        QTRY_COMPARE(liveSessions().size(), 2);
        QSet<BaseMessage*> seen;
        for (Tcp_MessagePush_Session* session : liveSessions()) {
            QCOMPARE(session->peerIpv4(), 0x7F000009u);
            const quint16 port = session->peerPort();
            QVERIFY(port == a.socket.localPort() || port == b.socket.localPort());
            QCOMPARE(session->key(), quint64(0x7F000009) << 16 | port);
            QCOMPARE(session->handlers().size(), 4);
            for (BaseMessage* handler : session->handlers()) {
                QCOMPARE(handler->session(), session);
                QVERIFY(!seen.contains(handler));
                seen.insert(handler);
            }
        }
        QCOMPARE(g_liveHandlers.load(), 8);
    }

    // Closing the client must delete the server socket, its session and the session's handlers.
    void peerCloseReleasesEverything()
    {
        QTRY_COMPARE(liveSessions().size(), 0);
        QCOMPARE(g_liveHandlers.load(), 0);
        QPointer<QTcpSocket> serverSide;
        {
            Client client;
            QVERIFY(client.connected());
            QTRY_COMPARE(liveSessions().size(), 1);
            serverSide = liveSessions().first()->socket();
            client.socket.disconnectFromHost();
        }
        QTRY_VERIFY(serverSide.isNull());
        QCOMPARE(liveSessions().size(), 0);
        QCOMPARE(g_liveHandlers.load(), 0);
    }

    // 300 warm-up cycles come before the measured 3000. The 64 KiB bound is about 21 bytes per
    // connection.
    void connectDisconnectCyclesDoNotGrowMemory()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("qv.messaging.frames.debug=false"));
        auto cycles = [this](int count) {
            for (int i = 0; i < count; ++i) {
                Client client;
                if (!client.connected())
                    return false;
                if (client.roundTrip(request(kEchoType, quint32(i), "ping")).seq != quint32(i))
                    return false;
                client.socket.disconnectFromHost();
            }
            QElapsedTimer timer;
            timer.start();
            while (!liveSessions().isEmpty() && timer.elapsed() < 10000)
                QTest::qWait(5);
            return liveSessions().isEmpty();
        };
        // The wheel keeps the keys of recent connections until they expire.
        auto settle = [this] {
            g_echoPayloads.clear();
            // Runs pending deletions, then turns the wheel kBuckets times so every remembered key
            // expires before the heap is measured.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            for (int i = 0; i < Tcp_MessagePush_Server::kBuckets; ++i)
                m_server->moveClient();
            // Stopped again in case moveClient started the timer.
            m_server->tickTimer()->stop();
        };
        QVERIFY(cycles(300));
        settle();
        const size_t before = testheap::heapInUse();
        QVERIFY(cycles(3000));
        settle();
        const size_t after = testheap::heapInUse();
        QCOMPARE(g_liveHandlers.load(), 0);
        QCOMPARE(m_server->listener()->findChildren<QTcpSocket*>().size(), 0);
        // A leak of even a few bytes per connection shows as tens of kilobytes here.
        const qint64 growth = qint64(after) - qint64(before);
        QVERIFY2(growth < 64 * 1024, qPrintable(QStringLiteral("grew by %1 bytes").arg(growth)));
    }

    // addClient puts only one session on the wheel. It is closed ten ticks after its last read,
    // while the session that was never added survives thirty more ticks.
    void wheelClosesOnlyRegisteredSilentSessions()
    {
        Client registered;
        Client unregistered;
        QVERIFY(registered.connected() && unregistered.connected());
        QTRY_COMPARE(liveSessions().size(), 2);
        Tcp_MessagePush_Session* session = nullptr;
        for (Tcp_MessagePush_Session* s : liveSessions()) {
            if (s->peerPort() == registered.socket.localPort())
                session = s;
        }
        QVERIFY(session);
        const quint64 key = session->key();
        m_server->addClient(key, session);
        QSignalSpy gone(&registered.socket, &QTcpSocket::disconnected);

        // A read at the fifth tick starts its fifty seconds again.
        for (int i = 0; i < 5; ++i)
            m_server->moveClient();
        QCOMPARE(registered.roundTrip(request(kHeartbeat, 1)).seq, 1u);
        // Nine ticks after the read, it must still be open.
        for (int i = 0; i < 9; ++i)
            m_server->moveClient();
        QCOMPARE(unregistered.roundTrip(request(kHeartbeat, 2)).seq, 2u);
        QCOMPARE(gone.count(), 0);
        QCOMPARE(registered.socket.state(), QAbstractSocket::ConnectedState);

        // The tenth tick after the read closes it and removes its key from sessions().
        m_server->moveClient();
        QVERIFY(gone.wait(5000));
        QVERIFY(!m_server->sessions()->contains(key));

        for (int i = 0; i < 30; ++i)
            m_server->moveClient();
        QCOMPARE(unregistered.roundTrip(request(kHeartbeat, 3)).seq, 3u);
        QCOMPARE(unregistered.socket.state(), QAbstractSocket::ConnectedState);

        // The wheel keeps kBuckets buckets, and no key appears in two of them.
        QCOMPARE(int(m_server->wheel().size()), Tcp_MessagePush_Server::kBuckets);
        QSet<quint64> keys;
        for (const std::set<quint64>& bucket : m_server->wheel()) {
            for (quint64 k : bucket) {
                QVERIFY(!keys.contains(k));
                keys.insert(k);
            }
        }
    }

    // One address holds at most 64 connections at once. A further one waits while the address's
    // idle connections are asked for a sign of life; live ones answer, none of them is closed,
    // and the newcomer is refused without being served (named in the log once a minute at most,
    // with a count) and holds no descriptor after. Other addresses are served meanwhile, the
    // connections asked keep their own keepalive, and a place freed by a client that closes is
    // taken again at once.
    void liveConnectionsAtTheLimitAreKept()
    {
        QTRY_COMPARE(liveSessions().size(), 0);
        const int limit = Tcp_MessagePush_Server::kMaxConnectionsPerAddress;
        const QString crowded = QStringLiteral("127.0.0.20");
        const auto sessionsFromCrowded = [this] {
            int count = 0;
            for (Tcp_MessagePush_Session* session : liveSessions())
                count += session->peerIpv4() == 0x7F000014u ? 1 : 0;
            return count;
        };
        const auto closedCount = [](const std::vector<std::unique_ptr<Client>>& clients) {
            int closed = 0;
            for (const auto& client : clients)
                closed += client->socket.state() == QAbstractSocket::UnconnectedState ? 1 : 0;
            return closed;
        };
        // Counts this process's open descriptors, to show that a refused newcomer keeps none.
        const auto openDescriptors = [] { return QDir(QStringLiteral("/proc/self/fd")).count(); };
        CapturedLog log;
        const QString refused = QStringLiteral("%1已有%2个连接且都有应答").arg(crowded).arg(limit);
        const QString madeRoom = QStringLiteral("%1已有%2个连接，其中").arg(crowded).arg(limit);
        quint32 seq = 100;
        // A heartbeat answered on the connection, each with a seq of its own.
        const auto served = [&seq](Client& client) {
            ++seq;
            return client.roundTrip(request(kHeartbeat, seq)).seq == seq;
        };

        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < limit; ++i) {
            clients.push_back(std::make_unique<Client>(crowded));
            QVERIFY(clients.back()->connected());
        }
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFromCrowded(), limit, 20000);
        for (const auto& client : clients)
            QVERIFY(served(*client));
        const uint descriptorsAtLimit = openDescriptors();

        // The newcomer's request is not answered while the address's connections are asked; then
        // it is closed unanswered.
        Client next(crowded);
        QVERIFY(next.connected());
        next.send(request(kHeartbeat, 2));
        QTRY_COMPARE_WITH_TIMEOUT(next.socket.state(), QAbstractSocket::UnconnectedState, 15000);
        // Confirms that no late reply arrives after the close.
        QVERIFY(next.replies(1, 10).isEmpty());
        QCOMPARE(closedCount(clients), 0);
        QCOMPARE(sessionsFromCrowded(), limit);
        QCOMPARE(log.holding(refused).size(), 1);
        QCOMPARE(log.holding(madeRoom).size(), 0);
        QTRY_COMPARE(openDescriptors(), descriptorsAtLimit);

        // Another address is not touched.
        Client other(QStringLiteral("127.0.0.21"));
        QVERIFY(other.connected());
        QCOMPARE(other.roundTrip(request(kHeartbeat, 1)).seq, 1u);

        // The connections asked have their own keepalive again, as a connection never asked.
        const auto keepalive = [this](const Client& client) {
            const int fd = int(sessionOf(client)->socket()->socketDescriptor());
            QVector<int> values;
            for (int name : {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT}) {
                int value = -1;
                socklen_t size = sizeof value;
                values << (::getsockopt(fd, IPPROTO_TCP, name, &value, &size) == 0 ? value : -1);
            }
            return values;
        };
        // clients[7] was among the connections asked, and other never was. Their keepalive
        // settings must match, with an idle time above 1 second.
        QCOMPARE(keepalive(*clients[7]), keepalive(other));
        QVERIFY(keepalive(other).at(0) > 1);

        // Two more are refused, after a round each, without a second line in the minute.
        for (int i = 0; i < 2; ++i) {
            Client beyond(crowded);
            QVERIFY(beyond.connected());
            QTRY_COMPARE_WITH_TIMEOUT(beyond.socket.state(), QAbstractSocket::UnconnectedState, 15000);
        }
        // Still one refusal line, because repeats within the minute add none.
        QCOMPARE(log.holding(refused).size(), 1);

        // The connections kept are served as usual: a heartbeat on each.
        for (const auto& client : clients)
            QVERIFY(served(*client));
        QCOMPARE(closedCount(clients), 0);
        QCOMPARE(sessionsFromCrowded(), limit);

        // A client that closes of its own accord leaves room: the next one is served at once.
        clients[1]->socket.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(sessionsFromCrowded(), limit - 1, 10000);
        Client room(crowded);
        QVERIFY(room.connected());
        QCOMPARE(room.roundTrip(request(kHeartbeat, 5)).seq, 5u);
        // Only the client that closed itself is unconnected; the newcomer took its place.
        QCOMPARE(closedCount(clients), 1);
        for (const auto& client : clients) {
            if (client->socket.state() == QAbstractSocket::ConnectedState)
                QVERIFY(served(*client));
        }
        QCOMPARE(sessionsFromCrowded(), limit);
        QCOMPARE(log.holding(refused).size(), 1);
        QCOMPARE(log.holding(madeRoom).size(), 0);

        clients.clear();
        room.socket.disconnectFromHost();
        other.socket.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(liveSessions().size(), 0, 10000);
    }

    // Without the test knob a connection gets the real keepalive: first probe after a minute of
    // silence, then eight probes thirty seconds apart, so an outage of three minutes passes.
    void acceptedConnectionsHaveKeepalive()
    {
        // The variable would change the keepalive values; they are checked only when it is unset.
        QVERIFY(qEnvironmentVariableIsEmpty("QV_CLIENT_OUTAGE_SECONDS"));
        Client client;
        QVERIFY(client.connected());
        QCOMPARE(client.roundTrip(request(kHeartbeat, 1)).seq, 1u);
        Tcp_MessagePush_Session* session = sessionOf(client);
        QVERIFY(session);
        const int fd = int(session->socket()->socketDescriptor());
        // Returns -1 when getsockopt fails, so a missing option fails the comparison.
        const auto option = [fd](int level, int name) {
            int value = -1;
            socklen_t size = sizeof value;
            return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
        };
        QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), 30);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), 8);
        client.socket.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(liveSessions().size(), 0, 10000);
    }

    void ipv4Numbers_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<quint32>("number");
        QTest::newRow("IPv4") << "192.168.1.20" << 0xC0A80114u;
        QTest::newRow("IPv4-mapped") << "::ffff:192.168.1.20" << 0xC0A80114u;
        QTest::newRow("IPv6") << "fe80::1" << 0u;
    }
    void ipv4Numbers()
    {
        QFETCH(QString, address);
        QFETCH(quint32, number);
        QCOMPARE(Tcp_MessagePush_Server::ipv4Number(QHostAddress(address)), number);
        // sessionKey shifts the IPv4 number left 16 bits and ORs in the port. 0xC0A80114 with
        // 0x1234 gives 0xC0A801141234.
        QCOMPARE(Tcp_MessagePush_Server::sessionKey(number, 0x1234), quint64(number) << 16 | 0x1234);
    }

    void cleanupTestCase()
    {
        // Removes the terminal initTestCase put into the shared map.
        if (SysEnvironment::instance()->terminals())
            SysEnvironment::instance()->terminals()->remove(0x7F000007);
    }
};

QTEST_GUILESS_MAIN(TestMessagePush)
#include "tst_messagepush.moc"
