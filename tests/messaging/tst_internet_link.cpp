// The internet link against a fake internet server on loopback: log-in, session and seq
// adoption, heartbeat, reconnection, unreachable servers and the reply reader's rules.

#include "captured_log.h"
#include "fake_internet_server.h"
#include "framecodec.h"
#include "hall_network.h"
#include "helper_message_push.h"
#include "helper_sql.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"

#include "manager_center_control.pb.h"

#include <QDateTime>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include "frame_bytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

using framebytes::le32;
using framebytes::le64;
using framebytes::adler32Reference;

constexpr quint32 kLogin = 0x50010001;
constexpr quint32 kHeartbeat = 0x70010000;
constexpr quint32 kBackupConfig = 0x50030001;
constexpr quint64 kNoSession = Q_UINT64_C(0x1a2b3c4d5e6f0d0a);

QByteArray loginReply(const QStringList& hostIds, quint64 sessionId)
{
    protobuf_Data::LoginSystem2 reply;
    for (const QString& id : hostIds)
        reply.add_center_control_id_array(id.toStdString());
    reply.set_session_id(sessionId);
    reply.set_user_id("user-7");
    reply.set_user_name("展馆管理员");
    reply.set_bind_mobile("13900000000");
    reply.set_manager_name("manager");
    reply.set_organization("org");
    reply.set_weixin_id("wx");
    reply.set_status(0x100000005ull);
    reply.set_last_update_time(0x200000009ull);
    reply.set_user_type(3);
    reply.add_share_name_array("A");
    reply.add_share_name_array("B");
    return QByteArray::fromStdString(reply.SerializeAsString());
}

struct LogRow
{
    QString operatorName;
    QString tip;
    QString code;
};

LogRow lastLogRow()
{
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    query.exec(QStringLiteral("select operator_name, tip_message, message_code from T_Log order by sn desc limit 1"));
    if (!query.next())
        return {};
    return {query.value(0).toString(), query.value(1).toString(), query.value(2).toString()};
}

// A listening socket whose accept queue is full: further connection attempts never complete.
class FullBacklogListener
{
public:
    bool open(quint16 port)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 0) != 0)
            return false;
        // With a backlog of 0 the kernel queues one connection; this one fills the queue.
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        return ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FullBacklogListener()
    {
        if (m_filler >= 0)
            ::close(m_filler);
        if (m_listener >= 0)
            ::close(m_listener);
    }

private:
    int m_listener = -1;
    int m_filler = -1;
};

} // namespace

class TestInternetLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstLoginFrameByteForByte();
    void adminLoginAdoptsSessionAndSeqThenHeartbeat();
    void heartbeatWaitsForIdleTime();
    void nonAdministratorLoginChangesNothing();
    void reconnectsAfterServerClosesWithoutSession();
    void partialFrameOfAClosedConnectionIsForgotten();
    void serverWhereNothingListens();
    void connectionThatNeverCompletes();
    void unreachableServerNeverDelaysHostHeartbeat_data();
    void unreachableServerNeverDelaysHostHeartbeat();
    void replyReaderDropsBadFrames();
    void serverBehindAPulledCableEndsTheLink_data();
    void serverBehindAPulledCableEndsTheLink();
    void slowServerThatAnswersKeepsTheLink();
    void eighteenthSocketErrorClosesAndReconnects();
    void hasSessionFromAnotherThread();
    void serverAddressFromSettingsFile();

private:
    Helper_Message_Push* makeLink();
    void logIn(FakeInternetServer& server, Helper_Message_Push* link, quint64 sessionId, quint32 replySeq);

    QTemporaryDir m_dir;
    SysEnvironment* m_env = nullptr;
    std::unique_ptr<Helper_Message_Push> m_link;
    std::unique_ptr<HallNetwork> m_network;
    int m_serverPc = -1;
};

void TestInternetLink::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_env = SysEnvironment::instance();
    m_env->init(m_dir.path());
}

void TestInternetLink::init()
{
    m_env->setUser_Mobile(QStringLiteral("13800000000"));
    m_env->setPassword_DES(QByteArray("\x01\x02\x00\x03", 4));
    m_env->setSoftware_ID(QStringLiteral("SW-1"));
    m_env->setUser_Name(QStringLiteral("before"));
    m_env->setExhibition_Array(QStringLiteral("old"));
}

void TestInternetLink::cleanup()
{
    m_link.reset();
}

Helper_Message_Push* TestInternetLink::makeLink()
{
    m_link.reset(new Helper_Message_Push());
    Helper_Message_Push::Timings timings;
    timings.heartbeatInterval = 60000;
    timings.firstConnectTimeout = 2000;
    timings.reconnectTimeout = 2000;
    m_link->setTimings(timings);
    return m_link.get();
}

void TestInternetLink::logIn(FakeInternetServer& server, Helper_Message_Push* link, quint64 sessionId,
                             quint32 replySeq)
{
    QTRY_COMPARE(server.requestsOfType(kLogin).size(), 1);
    server.reply(kLogin, replySeq, 200, loginReply({QStringLiteral("other"), QStringLiteral("SW-1")}, sessionId));
    QTRY_VERIFY(link->isLoggedIn());
}

void TestInternetLink::firstLoginFrameByteForByte()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    Helper_Message_Push* link = makeLink();
    link->startLink();
    QTRY_COMPARE(server.requests.size(), 1);

    // The ciphertext goes out up to its first zero byte.
    const QByteArray payload = QByteArray::fromHex("0a0b") + "13800000000" + QByteArray::fromHex("12020102")
                               + QByteArray::fromHex("1801") + QByteArray::fromHex("2204") + "SW-1";
    const QByteArray expected = QByteArray::fromHex("0a0d6f5e4d3c2b1a") + le32(kLogin) + le32(1)
                                + le32(quint32(payload.size())) + payload + le64(adler32Reference(payload))
                                + le32(kLogin);
    QCOMPARE(server.requests.first().raw.toHex(' '), expected.toHex(' '));
    QCOMPARE(link->seq(), 2u);
    QVERIFY(link->isHeartbeatRunning());
}

void TestInternetLink::adminLoginAdoptsSessionAndSeqThenHeartbeat()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    Helper_Message_Push* link = makeLink();
    link->startLink();
    logIn(server, link, Q_UINT64_C(0x1122334455667788), 0x4321);

    QCOMPARE(link->sessionId(), Q_UINT64_C(0x1122334455667788));
    QCOMPARE(link->seq(), 0x4321u);
    QCOMPARE(m_env->getUser_ID(), QStringLiteral("user-7"));
    QCOMPARE(m_env->getUser_Name(), QStringLiteral("展馆管理员"));
    QCOMPARE(m_env->getUser_Mobile(), QStringLiteral("13900000000"));
    QCOMPARE(m_env->getUser_Status(), 5);
    QCOMPARE(m_env->getLast_Update_Time(), 9u);
    QCOMPARE(m_env->getUser_Type(), qint64(3));
    QCOMPARE(m_env->getExhibition_Array(), QStringLiteral("A,B"));
    const LogRow row = lastLogRow();
    QCOMPARE(row.operatorName, QStringLiteral("Function_Message::Login_system"));
    QCOMPARE(row.tip, QStringLiteral("本系统管理员登录成功!"));
    QCOMPARE(row.code, QStringLiteral("200"));

    Helper_Message_Push::Timings timings = link->timings();
    timings.heartbeatInterval = 50;
    timings.heartbeatIdle = 0;
    link->setTimings(timings);
    const quint32 before = quint32(QDateTime::currentSecsSinceEpoch());
    QTRY_VERIFY(!server.requestsOfType(kHeartbeat).isEmpty());
    const LinkRequest heartbeat = server.requestsOfType(kHeartbeat).first();
    QCOMPARE(heartbeat.raw.size(), 40);
    QCOMPARE(heartbeat.raw.left(8).toHex(), QByteArray("8877665544332211"));
    QCOMPARE(heartbeat.seq, 0x4321u);
    QCOMPARE(heartbeat.payload.mid(4), QByteArray(4, '\0'));
    const quint32 seconds = qFromLittleEndian<quint32>(heartbeat.payload.constData());
    QVERIFY(seconds >= before && seconds <= quint32(QDateTime::currentSecsSinceEpoch()));
    QCOMPARE(heartbeat.raw.mid(28, 8), le64(adler32Reference(heartbeat.payload)));
}

void TestInternetLink::heartbeatWaitsForIdleTime()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    Helper_Message_Push* link = makeLink();
    link->startLink();
    logIn(server, link, 42, 7);

    // A reply renewed the receive time just now: no heartbeat within the idle time.
    link->sendHeartbeat();
    link->Backup_Center_Control_Config();  // marker
    QTRY_COMPARE(server.requestsOfType(kBackupConfig).size(), 1);
    QVERIFY(server.requestsOfType(kHeartbeat).isEmpty());

    // A reply that fails its checksum does not renew the time.
    Helper_Message_Push::Timings timings = link->timings();
    timings.heartbeatIdle = 200;
    link->setTimings(timings);
    QTest::qWait(250);
    QByteArray bad = FrameCodec::replyFrame(kHeartbeat, 9, 0, 200, QByteArray());
    bad[18] = char(0x02);
    server.sendRaw(bad);
    QTRY_COMPARE(link->seq(), 9u);
    link->sendHeartbeat();
    QTRY_COMPARE(server.requestsOfType(kHeartbeat).size(), 1);
}

void TestInternetLink::nonAdministratorLoginChangesNothing()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    Helper_Message_Push* link = makeLink();
    link->startLink();
    QTRY_COMPARE(server.requestsOfType(kLogin).size(), 1);
    server.reply(kLogin, 3, 200, loginReply({QStringLiteral("sw-1"), QStringLiteral("SW-2")}, 99));
    QTRY_COMPARE(lastLogRow().tip, QStringLiteral("系统登录成功，但该用户不是本系统的管理员，不能操作本系统!"));
    QCOMPARE(lastLogRow().code, QStringLiteral("200"));
    QVERIFY(!link->isLoggedIn());
    QCOMPARE(link->sessionId(), kNoSession);
    QCOMPARE(m_env->getUser_Name(), QStringLiteral("before"));
    QCOMPARE(m_env->getUser_Mobile(), QStringLiteral("13800000000"));
    QCOMPARE(m_env->getExhibition_Array(), QStringLiteral("old"));

    // The next tick logs in again, without a session.
    link->sendHeartbeat();
    QTRY_COMPARE(server.requestsOfType(kLogin).size(), 2);
    QCOMPARE(server.requestsOfType(kLogin).last().session, kNoSession);
}

void TestInternetLink::reconnectsAfterServerClosesWithoutSession()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    Helper_Message_Push* link = makeLink();
    link->startLink();
    logIn(server, link, Q_UINT64_C(0xabcdef0012345678), 1);

    server.dropClient();
    QTRY_VERIFY(!link->isServerConnected());
    // The session outlives the disconnection until a new log-in.
    QVERIFY(link->hasSession());

    link->sendHeartbeat();
    QTRY_COMPARE(server.connections, 2);
    QTRY_COMPARE(server.requestsOfType(kLogin).size(), 2);
    QCOMPARE(server.requestsOfType(kLogin).last().session, kNoSession);
    QCOMPARE(server.requestsOfType(kLogin).last().raw.left(8).toHex(), QByteArray("0a0d6f5e4d3c2b1a"));
    QCOMPARE(link->sessionId(), kNoSession);
    QVERIFY(link->isServerConnected());
    QVERIFY(link->isHeartbeatRunning());
}

void TestInternetLink::partialFrameOfAClosedConnectionIsForgotten()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    Helper_Message_Push* link = makeLink();
    link->startLink();
    logIn(server, link, 42, 1);

    // The connection drops in the middle of a frame.
    QSignalSpy dispatched(link, &Helper_Message_Push::frameDispatched);
    server.sendRaw(FrameCodec::replyFrame(kHeartbeat, 2, 0, 200, QByteArray())
                   + FrameCodec::replyFrame(kBackupConfig, 3, 0, 200, QByteArray()).left(10));
    QVERIFY(dispatched.wait());
    server.dropClient();
    QTRY_VERIFY(!link->isServerConnected());

    // The new connection's first reply is read from its own first byte.
    link->sendHeartbeat();
    QTRY_COMPARE(server.requestsOfType(kLogin).size(), 2);
    server.reply(kLogin, 0x4321, 200, loginReply({QStringLiteral("SW-1")}, 77));
    QTRY_VERIFY(link->isLoggedIn());
    QCOMPARE(link->sessionId(), quint64(77));
}

void TestInternetLink::serverWhereNothingListens()
{
    Helper_Message_Push* link = makeLink();
    Helper_Message_Push::Timings timings = link->timings();
    timings.heartbeatInterval = 100;
    link->setTimings(timings);
    QSignalSpy attempts(link, &Helper_Message_Push::connectAttemptFinished);

    QElapsedTimer clock;
    clock.start();
    link->startLink();
    QVERIFY(clock.elapsed() < 200);
    QTRY_VERIFY(attempts.size() >= 3);
    QVERIFY(!attempts.first().first().toBool());
    // Failed reconnections leave the heartbeat running, so the link comes back with the server.
    QVERIFY(link->isHeartbeatRunning());

    FakeInternetServer server;
    QVERIFY(server.listen());
    QTRY_VERIFY(!server.requestsOfType(kLogin).isEmpty());
    QCOMPARE(server.requestsOfType(kLogin).first().session, kNoSession);
    // Failed writes did not count.
    QCOMPARE(server.requestsOfType(kLogin).first().seq, 1u);
    QVERIFY(link->isServerConnected());
}

void TestInternetLink::connectionThatNeverCompletes()
{
    FullBacklogListener listener;
    QVERIFY(listener.open(8123));
    Helper_Message_Push* link = makeLink();
    Helper_Message_Push::Timings timings = link->timings();
    timings.firstConnectTimeout = 300;
    timings.reconnectTimeout = 300;
    link->setTimings(timings);
    QSignalSpy attempts(link, &Helper_Message_Push::connectAttemptFinished);

    QElapsedTimer clock;
    clock.start();
    link->startLink();
    QVERIFY(clock.elapsed() < 200);
    QVERIFY(link->isConnecting());
    // The event loop keeps running while the attempt hangs.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(!attempts.isEmpty(), 5000);
    // An attempt that held the loop would let one or two ticks through; a loaded machine may run
    // far fewer than the thirty a quiet one does.
    QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
    QVERIFY(!attempts.first().first().toBool());
    // Ended by its bound, not before: Qt's own dispatcher, which runs this test, may end a coarse
    // timer's wait up to 5% early (the program's dispatcher keeps it to the millisecond).
    QVERIFY2(clock.elapsed() >= 300 - 300 / 20, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(link->isHeartbeatRunning());
    QVERIFY(!link->isServerConnected());
}

void TestInternetLink::unreachableServerNeverDelaysHostHeartbeat_data()
{
    QTest::addColumn<bool>("hang");
    QTest::newRow("nothing listens") << false;
    QTest::newRow("connection never completes") << true;
}

void TestInternetLink::unreachableServerNeverDelaysHostHeartbeat()
{
    QFETCH(bool, hang);
    Tcp_MessagePush_Server::instance();
    FullBacklogListener listener;
    if (hang)
        QVERIFY(listener.open(8123));
    Helper_Message_Push* link = makeLink();
    Helper_Message_Push::Timings timings = link->timings();
    timings.heartbeatInterval = 100;
    timings.firstConnectTimeout = 30000;
    timings.reconnectTimeout = 15000;
    link->setTimings(timings);
    link->startLink();

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, 7123);
    QVERIFY(client.waitForConnected(5000));
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer clock;
        clock.start();
        client.write(FrameCodec::requestFrame(kNoSession, kHeartbeat, quint32(round + 1), QByteArray()));
        QTRY_VERIFY_WITH_TIMEOUT(client.bytesAvailable() >= 38, 5000);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        const QByteArray answer = client.readAll();
        QCOMPARE(answer.size(), 38);
        QCOMPARE(qFromLittleEndian<quint32>(answer.constData()), kHeartbeat);
        if (hang)
            QVERIFY(link->isConnecting());
        QTest::qWait(150);
    }
    QVERIFY(!link->isServerConnected());
    // The heartbeat starts once the first attempt has ended, as after a blocking wait.
    QCOMPARE(link->isHeartbeatRunning(), !hang);
}

void TestInternetLink::replyReaderDropsBadFrames()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    Helper_Message_Push* link = makeLink();
    link->startLink();
    QTRY_VERIFY(server.hasClient());
    QTRY_VERIFY(link->isServerConnected());
    QSignalSpy dispatched(link, &Helper_Message_Push::frameDispatched);

    // A wrong tail loses everything buffered behind it, complete frames included.
    QByteArray wrongTail = FrameCodec::replyFrame(0x50030001, 1, 0, 200, QByteArray());
    wrongTail[26] = char(0x02);
    server.sendRaw(wrongTail + FrameCodec::replyFrame(kHeartbeat, 2, 0, 200, QByteArray()));
    QTRY_COMPARE(link->seq(), 1u);
    // A wrong checksum loses that frame only; a type without a handler is consumed silently.
    QByteArray wrongSum = FrameCodec::replyFrame(kHeartbeat, 3, 0, 200, QByteArray("x"));
    wrongSum[19] = char(wrongSum[19] ^ 1);
    server.sendRaw(wrongSum + FrameCodec::replyFrame(0x51234567, 4, 0, 200, QByteArray("y"))
                   + FrameCodec::replyFrame(kHeartbeat, 5, 0, 200, QByteArray()));
    QTRY_COMPARE(dispatched.size(), 2);
    QCOMPARE(dispatched.at(0).first().toUInt(), 0x51234567u);
    QCOMPARE(dispatched.at(1).first().toUInt(), kHeartbeat);
    QCOMPARE(link->seq(), 5u);
}

// The server's cable is pulled while the link is idle: nothing closes the connection, the
// kernel would keep taking frames for it for many minutes. The next heartbeat, unanswered for its
// answer time, ends the link, logged once; nothing goes out as sent from then on; with the cable
// back, the next tick reconnects. Found by the answer timer, or by the next send when the event
// loop was busy past the bound while that heartbeat waited.
void TestInternetLink::serverBehindAPulledCableEndsTheLink_data()
{
    QTest::addColumn<bool>("loopBusy");
    QTest::newRow("found while idle") << false;
    QTest::newRow("found by the next send") << true;
}

void TestInternetLink::serverBehindAPulledCableEndsTheLink()
{
    QFETCH(bool, loopBusy);
    // One LAN for every row: a PC's namespace is gone only some time after its last process.
    if (!m_network) {
        m_network = std::make_unique<HallNetwork>();
        QString error;
        QVERIFY2(m_network->create(HallNetwork::address(1), &error), qPrintable(error));
        m_serverPc = m_network->addPc({HallNetwork::address(2)}, &error);
        QVERIFY2(m_serverPc >= 0, qPrintable(error));
    }
    HallNetwork& network = *m_network;
    const int pc = m_serverPc;
    auto cableBack = qScopeGuard([&network, pc] { network.setLinkUp(pc, true); });
    FakeInternetServer server;
    QVERIFY(server.listenInside(network, pc, QHostAddress(HallNetwork::address(2))));
    server.setResponder([](FakeInternetServer& self, const LinkRequest& request) {
        if (request.type == kHeartbeat)
            self.reply(kHeartbeat, request.seq, 200, QByteArray());
    });

    Helper_Message_Push* link = makeLink();
    link->setServer(QHostAddress(HallNetwork::address(2)));
    link->startLink();
    logIn(server, link, 42, 1);
    Helper_Message_Push::Timings timings = link->timings();
    timings.heartbeatInterval = 500;
    timings.heartbeatIdle = 500;
    timings.heartbeatAnswer = 1000;
    link->setTimings(timings);
    // Answered heartbeats keep it up.
    QTRY_VERIFY(server.requestsOfType(kHeartbeat).size() >= 3);
    QVERIFY(link->isServerConnected());
    QCOMPARE(server.connections, 1);

    CapturedLog log;
    const QString gone = QStringLiteral("互联网服务器中断");
    const QString sent = QStringLiteral("消息发送成功");
    QElapsedTimer sinceFrame;
    sinceFrame.start();
    connect(link, &Helper_Message_Push::frameDispatched, link, [&sinceFrame] { sinceFrame.start(); });
    QVERIFY(network.setLinkUp(pc, false));
    const int sentAtPull = log.holding(sent).size();
    int sentWhileSilent = 0;
    if (loopBusy) {
        // A heartbeat goes out into the pulled cable; its answer time passes while the loop does
        // other work, and the upload after it must not go.
        QTRY_VERIFY_WITH_TIMEOUT(log.holding(sent).size() > sentAtPull, 2 * timings.heartbeatInterval + 5000);
        QThread::msleep(timings.heartbeatAnswer + 200);
        sentWhileSilent = log.holding(sent).size();
        link->Backup_Center_Control_Config();
        QVERIFY(!link->isServerConnected());
    } else {
        // Within two intervals and the answer time of the last frame, as 2 minutes are for the
        // real intervals.
        QTRY_VERIFY_WITH_TIMEOUT(!link->isServerConnected(), 2 * timings.heartbeatInterval + timings.heartbeatAnswer + 5000);
        // The heartbeat goes out only after an idle interval, then waits its whole answer time.
        QVERIFY2(sinceFrame.elapsed() >= timings.heartbeatIdle + timings.heartbeatAnswer - 50,
                 qPrintable(QString::number(sinceFrame.elapsed())));
        sentWhileSilent = log.holding(sent).size();
        link->Backup_Center_Control_Config();
    }
    QCOMPARE(log.holding(gone).size(), 1);
    QVERIFY(!log.holding(QStringLiteral("消息发送失败")).isEmpty());

    // The ticks go on trying meanwhile; none reports a frame sent, none ends the link again.
    QTest::qWait(timings.heartbeatInterval * 4);
    QCOMPARE(log.holding(sent).size(), sentWhileSilent);
    QCOMPARE(log.holding(gone).size(), 1);

    // The cable is back: a tick reconnects and logs in.
    QVERIFY(network.setLinkUp(pc, true));
    QTRY_COMPARE_WITH_TIMEOUT(server.connections, 2, timings.reconnectTimeout * 2 + 5000);
    QTRY_VERIFY(server.requestsOfType(kLogin).size() >= 2);
    server.reply(kLogin, 9, 200, loginReply({QStringLiteral("SW-1")}, 43));
    QTRY_VERIFY(link->isLoggedIn());
    QVERIFY(link->isServerConnected());
}

// Neighbour: a server that answers each heartbeat late, but within its answer time, keeps the
// link for many intervals.
void TestInternetLink::slowServerThatAnswersKeepsTheLink()
{
    FakeInternetServer server;
    QVERIFY(server.listen());
    QObject context;
    constexpr int kInterval = 1500;
    server.setResponder([&context](FakeInternetServer& self, const LinkRequest& request) {
        if (request.type != kHeartbeat)
            return;
        const quint32 seq = request.seq;
        QTimer::singleShot(kInterval / 2, &context, [&self, seq] { self.reply(kHeartbeat, seq, 200, QByteArray()); });
    });
    Helper_Message_Push* link = makeLink();
    link->startLink();
    logIn(server, link, 42, 1);
    Helper_Message_Push::Timings timings = link->timings();
    timings.heartbeatInterval = kInterval;
    timings.heartbeatIdle = kInterval;
    timings.heartbeatAnswer = 2 * kInterval;
    link->setTimings(timings);

    CapturedLog log;
    QSignalSpy dispatched(link, &Helper_Message_Push::frameDispatched);
    QTest::qWait(6 * kInterval);
    QVERIFY2(dispatched.size() >= 2, qPrintable(QString::number(dispatched.size())));
    QVERIFY(link->isServerConnected());
    QVERIFY(link->isLoggedIn());
    QCOMPARE(server.connections, 1);
    QVERIFY(log.holding(QStringLiteral("互联网服务器中断")).isEmpty());
}

void TestInternetLink::eighteenthSocketErrorClosesAndReconnects()
{
    Helper_Message_Push* link = makeLink();
    QSignalSpy closes(link, &Helper_Message_Push::s_close_connection);
    QSignalSpy reconnects(link, &Helper_Message_Push::s_reconnectionHost);
    for (int i = 0; i < 17; ++i)
        link->OnSocketError(QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(closes.size(), 0);
    link->OnSocketError(QAbstractSocket::SocketTimeoutError);
    QCOMPARE(closes.size(), 1);
    QCOMPARE(reconnects.size(), 1);
    link->reconnectionHost();
    QCOMPARE(link->errorCount(), 0);
}

void TestInternetLink::hasSessionFromAnotherThread()
{
    Helper_Message_Push* link = makeLink();
    bool answer = true;
    std::thread([&] { answer = link->hasSession(); }).join();
    QVERIFY(!answer);
    QVERIFY(!link->isLoggedIn());
    link->setSessionId(1, 2);
    std::thread([&] { answer = link->hasSession(); }).join();
    QVERIFY(answer);
    QVERIFY(link->isLoggedIn());
    QCOMPARE(link->sessionId(), Q_UINT64_C(0x200000001));
}

void TestInternetLink::serverAddressFromSettingsFile()
{
    QCOMPARE(makeLink()->serverAddress(), QHostAddress(QStringLiteral("127.0.0.1")));
    QCOMPARE(m_link->serverPort(), quint16(8123));
    {
        QSettings settings(m_env->settingsFilePath(), QSettings::IniFormat);
        settings.setValue(QLatin1String(Helper_Message_Push::kServerAddressKey), QStringLiteral("127.0.0.2"));
    }
    FakeInternetServer server;
    QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    Helper_Message_Push* link = makeLink();
    QCOMPARE(link->serverAddress(), QHostAddress(QStringLiteral("127.0.0.2")));
    link->startLink();
    QTRY_COMPARE(server.requestsOfType(kLogin).size(), 1);
    QFile::remove(m_env->settingsFilePath());
}

QTEST_MAIN(TestInternetLink)
#include "tst_internet_link.moc"
