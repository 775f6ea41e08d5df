// The device sender on real sockets: a device whose packets vanish (its address is reached
// through a card whose far end never answers), live devices on loopback, a serial line through a
// pty pair, and Wake-on-LAN bursts through a card paced with tc to a catcher PC on the hall's
// bridge. Limits are shortened; what is checked is that nothing waits on a device, that each
// device's commands keep their order, and what a close or a card that stalls ends.
#include "captured_log.h"
#include "device_sender.h"
#include "hall_network.h"
#include "helper_serial.h"
#include "pty_pair.h"
#include "run_command.h"
#include "serial_arrivals.h"
#include "sysenvironment.h"
#include "tcp_device.h"
#include "tcp_server.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Its card's far end is up and hears nothing meant for it: a connect waits its whole limit.
const QString kSilent = QStringLiteral("10.88.0.9");
const QString kLoopback = QStringLiteral("127.0.0.1");
constexpr int kConnectLimitMs = 1500;
constexpr int kWriteLimitMs = 1500;
const QString kSucceeded = QStringLiteral("发送指令关所有电源成功！");
const QString kFailed = QStringLiteral("发送指令关所有电源失败！");
const QString kHallAddress = QStringLiteral("10.77.0.1");
const QString kCatcherAddress = QStringLiteral("10.77.3.250");
const QString kHallBroadcast = QStringLiteral("10.77.3.255");

// Counts the turns of the event loop's timers: a loop held up for a while shows as a gap.
class LoopWatch
{
public:
    LoopWatch()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            longestGapMs = qMax(longestGapMs, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_timer.start(20);
    }
    qint64 longestGapMs = 0;

private:
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    QTimer m_timer;
};

// The sends and runs as they end, in order, each named with "+" delivered or "-" not (a run by
// its name alone), and when.
class Ends
{
public:
    Ends() { clock.start(); }
    DeviceSender::Done note(const QString& what)
    {
        return [this, what](bool delivered) { m_ends << qMakePair(what + (delivered ? "+" : "-"), clock.elapsed()); };
    }
    DeviceSender::Rows run(const QString& what)
    {
        DeviceSender::Rows hooks;
        hooks.finished = [this, what] { m_ends << qMakePair(what, clock.elapsed()); };
        return hooks;
    }
    int size() const { return m_ends.size(); }
    const QPair<QString, qint64>& at(int i) const { return m_ends.at(i); }
    void restart()
    {
        m_ends.clear();
        clock.restart();
    }

    QElapsedTimer clock;

private:
    QList<QPair<QString, qint64>> m_ends;
};

}  // namespace

class TestDeviceSender : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    PtyPair m_line;
    DeviceSender* m_sender = nullptr;
    HallNetwork m_network;
    QUdpSocket m_catcher;  // inside the catcher PC, on the hall's bridge
    QSet<QByteArray> m_caught;
    int m_caughtCount = 0;

    static ForwardRow udpRow(quint16 port, const QByteArray& command)
    {
        ForwardRow row;
        row.udp = true;
        row.udpAddress = kLoopback;
        row.udpPort = port;
        row.payloads = {command};
        return row;
    }

    static ForwardRow tcpRow(const QString& address, quint16 port, const QByteArray& command)
    {
        ForwardRow row;
        row.tcp = true;
        row.tcpAddress = address;
        row.tcpPort = port;
        row.payloads = {command};
        return row;
    }

    // A loopback port nobody listens on (0 when none could be found): connects are refused.
    static quint16 closedPort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(kLoopback), 0))
            return 0;
        return probe.serverPort();
    }

    // A refused connect is tried again after 200 ms until the guard ends.
    auto retryRefusalsSoon()
    {
        m_sender->setConnectPacing(200, DeviceSender::kConnectRoundMs);
        return qScopeGuard([this] { m_sender->setConnectPacing(DeviceSender::kConnectRetryMs, DeviceSender::kConnectRoundMs); });
    }

    // Terminals on the hall's /22, each with its own packet, all to the network's broadcast out of
    // the hall's card.
    QVector<WakeTerminal> terminals(int count) const
    {
        QVector<WakeTerminal> list;
        for (int i = 0; i < count; ++i) {
            QByteArray packet(6, char(0xFF));
            packet += QByteArray::number(i).rightJustified(6, '0').repeated(16);
            list.append({QStringLiteral("T%1").arg(i), QStringLiteral("mac%1").arg(i), packet, 0});
        }
        return list;
    }

    static WakeDrain::WakeRoute toTheHall()
    {
        const int index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("hall0"));
        return [index](const WakeTerminal&, WakeDrain::WakeSent*) {
            return QVector<WakeTarget>{{QHostAddress(kHallBroadcast).toIPv4Address(), index, QStringLiteral("hall0")}};
        };
    }

    bool pace(const QString& rate)
    {
        runCommand({"tc", "qdisc", "del", "dev", "hall0", "root"});
        // A queue long enough that the socket's own buffer fills first: packets wait, none is dropped.
        return rate.isEmpty()
               || runCommand({"tc", "qdisc", "add", "dev", "hall0", "root", "tbf", "rate", rate, "burst", "1600", "limit",
                       "100000000"});
    }

    // Waits until no packet has come for quietMs.
    void waitForQuiet(int quietMs)
    {
        int last = -1;
        while (last != m_caughtCount) {
            last = m_caughtCount;
            QTest::qWait(quietMs);
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_line.start(&error), qPrintable(error));
        SysEnvironment::instance()->init(m_dir.path());
        SysEnvironment::instance()->setSerial_Port(m_line.near());
        m_sender = DeviceSender::instance();
        m_sender->setTcpLimits(kConnectLimitMs, kWriteLimitMs);

        // The silent device: reached through a card whose far end takes nothing meant for it.
        QVERIFY2(m_network.create(QString(), &error), qPrintable(error));
        QVERIFY(runCommand({"ip", "link", "add", "far0", "type", "veth", "peer", "name", "far1"}));
        QVERIFY(runCommand({"ip", "link", "set", "far1", "up"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.88.0.1/24", "dev", "far0"}));
        QVERIFY(runCommand({"ip", "link", "set", "far0", "up"}));
        QVERIFY(runCommand({"ip", "neighbour", "add", kSilent, "lladdr", "02:00:00:88:00:09", "dev", "far0", "nud", "permanent"}));

        // The hall: this namespace's card hall0 on the bridge, a catcher PC beside it.
        QVERIFY(runCommand({"ip", "link", "add", "hall0", "type", "veth", "peer", "name", "hall0p"}));
        QVERIFY(runCommand({"ip", "link", "set", "hall0p", "master", HallNetwork::kBridge, "up"}));
        QVERIFY(runCommand({"ip", "address", "add", kHallAddress + QStringLiteral("/22"), "dev", "hall0"}));
        QVERIFY(runCommand({"ip", "link", "set", "hall0", "up"}));
        const int catcher = m_network.addPcWithCards({{QStringLiteral("eth0"), QString(), {kCatcherAddress + "/22"}}}, &error);
        QVERIFY2(catcher >= 0, qPrintable(error));
        bool bound = false;
        QVERIFY(m_network.insidePc(catcher, [&] { bound = m_catcher.bind(QHostAddress::AnyIPv4, WakeDrain::kPort); }));
        QVERIFY(bound);
        const int bytes = 8 << 20;
        QVERIFY(::setsockopt(int(m_catcher.socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0);
        connect(&m_catcher, &QUdpSocket::readyRead, this, [this] {
            while (m_catcher.hasPendingDatagrams()) {
                m_caught.insert(m_catcher.receiveDatagram().data());
                ++m_caughtCount;
            }
        });
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("hall0")).flags().testFlag(QNetworkInterface::IsRunning));
    }

    void cleanupTestCase()
    {
        Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs);
        pace(QString());
    }

    void init()
    {
        Helper_Serial::setCommandGapMs(200);
        m_caught.clear();
        m_caughtCount = 0;
    }

    // Nothing is left over for the next case.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(m_sender->pendingCount(), 0, 15000); }

    // A device that never answers costs its own commands their limits; the commands to a live
    // device, given after it, go at once, and the event loop never stops. At the first failure only
    // the latest request waits there, with its two limits.
    void aSilentDeviceDelaysOnlyItsOwnCommands()
    {
        Ends ends;
        const QElapsedTimer& clock = ends.clock;
        TcpDevice live(0, clock);
        QUdpSocket datagrams;
        QVERIFY(datagrams.bind(QHostAddress(kLoopback), 0));
        LoopWatch loop;
        CapturedLog log;
        const auto noteEnd = [&](const QString& what) { return ends.note(what); };
        m_sender->sendTcp(kSilent, 4001, {"FIRST"}, noteEnd("first"));
        // Given a moment later, it is not a whole limit old when the first fails.
        QTimer::singleShot(300, this, [&] { m_sender->sendTcp(kSilent, 4001, {"SECOND"}, noteEnd("second")); });
        m_sender->sendTcp(kLoopback, live.port(), {"LIVE"}, noteEnd("live"));
        m_sender->sendUdp(kLoopback, datagrams.localPort(), {"DATAGRAM"}, noteEnd("udp"));

        QTRY_COMPARE(live.received(), QList<QByteArray>{"LIVE"});
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(datagrams.hasPendingDatagrams());
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 4, 4 * kConnectLimitMs + 5000);
        QCOMPARE(ends.at(0).first, QStringLiteral("udp+"));
        QCOMPARE(ends.at(1).first, QStringLiteral("live+"));
        QCOMPARE(ends.at(2).first, QStringLiteral("first-"));
        QCOMPARE(ends.at(3).first, QStringLiteral("second-"));
        // The first waited its limit, the second its two once the first had failed.
        QVERIFY2(ends.at(2).second >= kConnectLimitMs - 50, qPrintable(QString::number(ends.at(2).second)));
        QVERIFY2(ends.at(3).second - ends.at(2).second >= 2 * kConnectLimitMs - 50,
                 qPrintable(QString::number(ends.at(3).second)));
        QCOMPARE(log.holding(kFailed).size(), 3);
        QCOMPARE(log.holding(kSucceeded).size(), 1);
        QVERIFY2(loop.longestGapMs < 500, qPrintable(QString::number(loop.longestGapMs)));
    }

    // One device's commands go one after the other, each on its own connection once the one
    // before has been written; another device's are not held up by them.
    void aDevicesCommandsKeepTheirOrder()
    {
        QElapsedTimer clock;
        clock.start();
        TcpDevice device(0, clock);
        TcpDevice other(0, clock);
        for (const char* command : {"ONE", "TWO", "THREE"})
            m_sender->sendTcp(kLoopback, device.port(), {command});
        m_sender->sendTcp(kLoopback, other.port(), {"ELSEWHERE"});
        QTRY_COMPARE(device.received(), (QList<QByteArray>{"ONE", "TWO", "THREE"}));
        QTRY_COMPARE(other.received(), QList<QByteArray>{"ELSEWHERE"});
        QVERIFY(other.receivedAt().first() <= device.receivedAt().last());
    }

    // A device that takes the connection and never reads: a small command is handed to the
    // system and counts as written, as before; one larger than the system holds for it fails once
    // the write limit has passed, and the device's next command goes after it.
    void aDeviceThatNeverReads()
    {
        // Connections complete in the system's backlog and are never taken, so nothing is read.
        const int sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(sink >= 0);
        auto closeSink = qScopeGuard([sink] { ::close(sink); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::listen(sink, 8) == 0);
        QVERIFY(::getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        const quint16 port = ntohs(address.sin_port);
        CapturedLog log;
        QList<bool> outcomes;
        m_sender->sendTcp(kLoopback, port, {"SMALL"}, [&](bool delivered) { outcomes << delivered; });
        QTRY_COMPARE(outcomes, QList<bool>{true});
        const QByteArray huge(64 << 20, 'x');
        QElapsedTimer clock;
        clock.start();
        m_sender->sendTcp(kLoopback, port, {huge}, [&](bool delivered) { outcomes << delivered; });
        QTest::qWait(300);
        m_sender->sendTcp(kLoopback, port, {"AFTER"}, [&](bool delivered) { outcomes << delivered; });
        QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 3, kWriteLimitMs + 5000);
        QCOMPARE(outcomes, (QList<bool>{true, false, true}));
        QVERIFY2(clock.elapsed() >= kWriteLimitMs - 50, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(log.holding(kFailed).size(), 1);
        QCOMPARE(log.holding(kSucceeded).size(), 2);
    }

    // A connect whose way to the device changed starts afresh in its place, with a whole limit and
    // nothing failed: the command after it still waits behind it. One told to give way ends at once.
    void aConnectStartsAfreshInItsPlace()
    {
        CapturedLog log;
        Ends ends;
        int asked = 0;
        DeviceSender::TcpSend routed;
        routed.address = kSilent;
        routed.port = 4002;
        routed.payloads = {"ROUTED"};
        routed.done = ends.note("routed");
        routed.request = {0, -1};
        routed.routeCheck = [&] { return ++asked == 3 ? TcpAttempt::RouteCheck::Afresh : TcpAttempt::RouteCheck::Stay; };
        m_sender->sendTcp(routed);
        m_sender->sendTcp(kSilent, 4002, {"NEXT"}, ends.note("next"), routed.request);
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 1, 3 * kConnectLimitMs + 3000);
        QCOMPARE(ends.at(0).first, QStringLiteral("routed-"));
        // Started afresh at the third look, a whole limit after it.
        QVERIFY2(ends.at(0).second >= 3 * TcpAttempt::kRouteCheckMs + kConnectLimitMs - 100,
                 qPrintable(QString::number(ends.at(0).second)));
        QVERIFY(asked >= 3);
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 2, 3 * kConnectLimitMs + 3000);
        QCOMPARE(ends.at(1).first, QStringLiteral("next-"));
        QTRY_VERIFY(log.holding(QStringLiteral("设备10.88.0.9:4002有新的指令")).size() == 1);

        // One that gives way ends at once, undelivered, with no failure line.
        ends.restart();
        const int failedBefore = log.holding(kFailed).size();
        routed.port = 4003;
        routed.done = ends.note("giving way");
        routed.routeCheck = [] { return TcpAttempt::RouteCheck::GiveWay; };
        m_sender->sendTcp(routed);
        QElapsedTimer clock;
        clock.start();
        TcpDevice live(0, clock);
        m_sender->sendTcp(kLoopback, live.port(), {"LIVE"});
        QTRY_COMPARE(ends.size(), 1);
        QCOMPARE(ends.at(0).first, QStringLiteral("giving way-"));
        QVERIFY2(ends.at(0).second < kConnectLimitMs - 300, qPrintable(QString::number(ends.at(0).second)));
        QCOMPARE(log.holding(kFailed).size(), failedBefore);
        QTRY_COMPARE(live.received(), QList<QByteArray>{"LIVE"});
    }

    // A row's TCP command holds its place in its device's queue from the hand-over on: a command
    // handed over after it waits while the row's serial commands go, whatever way it came. Places
    // of rows that will not go (no longer wanted, an opening a close ended) hold nothing up.
    void aDeviceGetsItsCommandsInTheOrderHandedOver()
    {
        SerialArrivals serialDevice(m_line.far());
        QVERIFY(serialDevice.isOpen());
        QElapsedTimer clock;
        clock.start();
        TcpDevice device(0, clock);
        Helper_Serial::setCommandGapMs(300);
        ForwardRow projectorOn = tcpRow(kLoopback, device.port(), "POWER");
        projectorOn.serial = true;
        m_sender->sendRows({projectorOn});
        m_sender->sendRows({tcpRow(kLoopback, device.port(), "HDMI")});
        m_sender->sendTcp(kLoopback, device.port(), {"SCHEDULED"});
        QTRY_COMPARE(device.received(), (QList<QByteArray>{"POWER", "HDMI", "SCHEDULED"}));
        QVERIFY2(device.receivedAt().first() >= Helper_Serial::commandGapMs() - 10, qPrintable(QString::number(device.receivedAt().first())));

        // The list stops before its second row; the opening ends while its serial row goes.
        bool wanted = true;
        DeviceSender::Rows hooks;
        hooks.wanted = [&] { return wanted; };
        ForwardRow serialRow;
        serialRow.serial = true;
        serialRow.payloads = {"W1"};
        m_sender->sendRows({serialRow, tcpRow(kLoopback, device.port(), "UNWANTED")}, hooks);
        wanted = false;
        DeviceSender::Opening opening;
        opening.rows = {projectorOn, tcpRow(kLoopback, device.port(), "ENDED")};
        m_sender->sendOpening(opening);
        QTRY_COMPARE(serialDevice.bytes(), QByteArray("POWERW1"));
        m_sender->endOpenings();
        m_sender->sendTcp(kLoopback, device.port(), {"AFTER"});
        QTRY_COMPARE(device.received().size(), 4);
        QTest::qWait(2 * Helper_Serial::commandGapMs());
        QCOMPARE(device.received(), (QList<QByteArray>{"POWER", "HDMI", "SCHEDULED", "AFTER"}));
    }

    // At a device that does not answer only the latest request waits. Requests handed over while
    // nothing had failed wait their turn; the first failure ends all but the latest, which keeps its
    // two limits, and a request handed over after a failure ends every earlier one at once, its
    // connect under way too. What later requests ended is said once, when nothing waits there.
    void onlyTheLatestRequestWaitsAtADeviceThatDoesNotAnswer()
    {
        CapturedLog log;
        Ends ends;
        const auto noteEnd = [&](const QString& what) { return ends.note(what); };
        m_sender->sendTcp(kSilent, 4004, {"P1"}, noteEnd("P1"));
        QTest::qWait(300);
        for (const char* press : {"P2", "P3", "P4"})
            m_sender->sendTcp(kSilent, 4004, {press}, noteEnd(QString::fromLatin1(press)));
        // A row's place is a request's too.
        m_sender->sendRows({tcpRow(kSilent, 4004, "ROW")}, ends.run(QStringLiteral("row")));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 4, kConnectLimitMs + 3000);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(ends.at(i).first, QStringLiteral("P%1-").arg(i + 1));
        QVERIFY2(ends.at(3).second >= kConnectLimitMs - 50, qPrintable(QString::number(ends.at(3).second)));
        QTest::qWait(200);
        QCOMPARE(ends.size(), 4);
        m_sender->sendTcp(kSilent, 4004, {"FRESH"}, noteEnd("FRESH"));
        QTRY_COMPARE(ends.size(), 5);
        QCOMPARE(ends.at(4).first, QStringLiteral("row"));
        QVERIFY2(ends.at(4).second - ends.at(3).second < kConnectLimitMs / 2, qPrintable(QString::number(ends.at(4).second)));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 6, 2 * kConnectLimitMs + 3000);
        QCOMPARE(ends.at(5).first, QStringLiteral("FRESH-"));
        QVERIFY2(ends.at(5).second - ends.at(4).second >= 2 * kConnectLimitMs - 100,
                 qPrintable(QString::number(ends.at(5).second - ends.at(4).second)));
        // P1's limit, and FRESH's two.
        QCOMPARE(log.holding(kFailed).size(), 3);
        QTRY_COMPARE(log.holding(QStringLiteral("设备10.88.0.9:4004")),
                     (QStringList{QStringLiteral("设备10.88.0.9:4004两次未应答，1条指令不再发送"),
                                  QStringLiteral("设备10.88.0.9:4004有新的指令，此前未发出的5条指令不再发送")}));
    }

    // What a failure leaves of its own request and of others'. A request whose device fails for
    // the first time tries the same command once more, then the rest: a device slow to wake gets
    // its list. At the second failure it has seen there, what of it is due ends with one line,
    // and a command of it that becomes due later is tried once. A command still waiting for its
    // row's serial commands is not due and is never dropped, however long ago it was handed over.
    // A later request supersedes the failed request's rest, at the failure or at its hand-over,
    // also the second try's connect under way.
    void aFailureKeepsWhatIsStillWanted()
    {
        SerialArrivals serial(m_line.far());
        QVERIFY(serial.isOpen());
        Helper_Serial::setCommandGapMs(600);
        CapturedLog log;
        Ends ends;
        const auto noteEnd = [&](const QString& what) { return ends.note(what); };
        const auto noteRun = [&](const QString& what) { return ends.run(what); };
        ForwardRow serialRow;
        serialRow.serial = true;
        serialRow.payloads = {"X1", "X2", "X3", "X4", "X5", "X6"};

        // Three commands of one list, the third behind 3.6 s of serial commands: the first is
        // tried twice, then the second ends; the third is tried once when it is due.
        m_sender->sendRows({tcpRow(kSilent, 4005, "A1"), tcpRow(kSilent, 4005, "A2"), serialRow, tcpRow(kSilent, 4005, "A3")},
                           noteRun("list"));
        QTRY_COMPARE_WITH_TIMEOUT(log.holding(QStringLiteral("设备10.88.0.9:4005两次未应答")).size(), 1,
                                  2 * kConnectLimitMs + 3000);
        QCOMPARE(log.holding(QStringLiteral("设备10.88.0.9:4005两次未应答")),
                 QStringList{QStringLiteral("设备10.88.0.9:4005两次未应答，2条指令不再发送")});
        QCOMPARE(log.holding(kFailed).size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 1, 6 * 600 + kConnectLimitMs + 3000);
        QCOMPARE(ends.at(0).first, QStringLiteral("list"));
        QVERIFY2(ends.at(0).second >= 6 * 600 + kConnectLimitMs - 100, qPrintable(QString::number(ends.at(0).second)));
        QCOMPARE(log.holding(kFailed).size(), 3);
        QCOMPARE(log.holding(QStringLiteral("两次未应答")).size(), 1);
        QVERIFY(log.holding(QStringLiteral("设备10.88.0.9:4005发送失败")).isEmpty());
        QCOMPARE(serial.bytes(), QByteArray("X1X2X3X4X5X6"));

        // Two presses, then a list whose command waits behind 3.6 s of serial commands: the first
        // press's failure ends both presses, and the list's command, not due yet, keeps its place;
        // it goes once its serial commands have gone, with its two limits.
        ends.restart();
        m_sender->sendTcp(kSilent, 4006, {"P1"}, noteEnd("P1"));
        QTest::qWait(300);
        m_sender->sendTcp(kSilent, 4006, {"P2"}, noteEnd("P2"));
        m_sender->sendRows({serialRow, tcpRow(kSilent, 4006, "LATE")}, noteRun("late"));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 3, 6 * 600 + 2 * kConnectLimitMs + 5000);
        QCOMPARE(ends.at(0).first, QStringLiteral("P1-"));
        QCOMPARE(ends.at(1).first, QStringLiteral("P2-"));
        QCOMPARE(ends.at(2).first, QStringLiteral("late"));
        // The presses end at P1's failure: the list is the latest request there.
        QVERIFY2(ends.at(1).second < kConnectLimitMs + 500, qPrintable(QString::number(ends.at(1).second)));
        QVERIFY2(ends.at(2).second >= 300 + 6 * 600 + 2 * kConnectLimitMs - 100, qPrintable(QString::number(ends.at(2).second)));
        QVERIFY(log.holding(QStringLiteral("设备10.88.0.9:4006发送失败")).isEmpty());
        QCOMPARE(serial.bytes(), QByteArray("X1X2X3X4X5X6").repeated(2));

        // A list of two, then a press: when the list's first fails, the press supersedes its
        // second try and the list's rest, which do not go; the press has its two limits.
        ends.restart();
        m_sender->sendRows({tcpRow(kSilent, 4007, "B1"), tcpRow(kSilent, 4007, "B2")}, noteRun("old list"));
        QTest::qWait(300);
        m_sender->sendTcp(kSilent, 4007, {"PRESS"}, noteEnd("press"));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 2, 2 * kConnectLimitMs + 3000);
        QCOMPARE(ends.at(0).first, QStringLiteral("old list"));
        QVERIFY2(ends.at(0).second < kConnectLimitMs + 300, qPrintable(QString::number(ends.at(0).second)));
        QCOMPARE(ends.at(1).first, QStringLiteral("press-"));
        QVERIFY2(ends.at(1).second >= 2 * kConnectLimitMs - 100, qPrintable(QString::number(ends.at(1).second)));
        QTRY_COMPARE(log.holding(QStringLiteral("设备10.88.0.9:4007")),
                     (QStringList{QStringLiteral("设备10.88.0.9:4007两次未应答，1条指令不再发送"),
                                  QStringLiteral("设备10.88.0.9:4007有新的指令，此前未发出的2条指令不再发送")}));

        // A list of two whose first has failed once and is being tried again, then a press: the
        // second try's connect and the rest end at the press's hand-over, and the press goes at
        // once; handed over after the failure, it gets its own two tries.
        ends.restart();
        m_sender->sendRows({tcpRow(kSilent, 4009, "C1"), tcpRow(kSilent, 4009, "C2")}, noteRun("tried again"));
        QTest::qWait(kConnectLimitMs + 300);
        QCOMPARE(ends.size(), 0);
        m_sender->sendTcp(kSilent, 4009, {"PRESS"}, noteEnd("press"));
        QTRY_COMPARE(ends.size(), 1);
        QCOMPARE(ends.at(0).first, QStringLiteral("tried again"));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 2, 3 * kConnectLimitMs + 3000);
        QTRY_COMPARE(log.holding(QStringLiteral("设备10.88.0.9:4009")),
                     (QStringList{QStringLiteral("设备10.88.0.9:4009两次未应答，1条指令不再发送"),
                                  QStringLiteral("设备10.88.0.9:4009有新的指令，此前未发出的2条指令不再发送")}));
        QCOMPARE(ends.at(1).first, QStringLiteral("press-"));
        QVERIFY2(ends.at(1).second - ends.at(0).second >= 2 * kConnectLimitMs - 100,
                 qPrintable(QString::number(ends.at(1).second - ends.at(0).second)));
    }

    // A refused connect is tried again within its limit: a device restarting gets a list's
    // commands, in order, once it listens, and nothing fails. A refusal is a failure of its
    // request all the same: of two presses, the later supersedes the earlier at once.
    void aRefusedConnectIsTriedAgainWithinItsLimit_data()
    {
        QTest::addColumn<bool>("oneRequest");
        QTest::newRow("a list's two commands") << true;
        QTest::newRow("two presses") << false;
    }

    void aRefusedConnectIsTriedAgainWithinItsLimit()
    {
        QFETCH(bool, oneRequest);
        const auto restore = retryRefusalsSoon();
        const quint16 port = closedPort();
        QVERIFY(port != 0);
        CapturedLog log;
        Ends ends;
        if (oneRequest) {
            m_sender->sendRows({tcpRow(kLoopback, port, "FIRST"), tcpRow(kLoopback, port, "SECOND")}, ends.run("list"));
        } else {
            m_sender->sendTcp(kLoopback, port, {"FIRST"}, ends.note("first"));
            m_sender->sendTcp(kLoopback, port, {"SECOND"}, ends.note("second"));
        }
        QTest::qWait(700);
        TcpDevice device(port, ends.clock);
        QVERIFY(device.isListening());
        QTRY_COMPARE(ends.size(), oneRequest ? 1 : 2);
        QVERIFY2(ends.at(ends.size() - 1).second < kConnectLimitMs, qPrintable(QString::number(ends.at(ends.size() - 1).second)));
        if (oneRequest) {
            QTRY_COMPARE(device.received(), (QList<QByteArray>{"FIRST", "SECOND"}));
            QVERIFY(log.holding(QStringLiteral("有新的指令")).isEmpty());
        } else {
            QCOMPARE(ends.at(0).first, QStringLiteral("first-"));
            QVERIFY2(ends.at(0).second < 300, qPrintable(QString::number(ends.at(0).second)));
            QCOMPARE(ends.at(1).first, QStringLiteral("second+"));
            QCOMPARE(device.received(), QList<QByteArray>{"SECOND"});
            QTRY_COMPARE(log.holding(QStringLiteral("有新的指令")),
                         QStringList{QStringLiteral("设备127.0.0.1:%1有新的指令，此前未发出的1条指令不再发送").arg(port)});
        }
        QVERIFY(log.holding(kFailed).isEmpty());
    }

    // A panel pressing at a device that does not answer leaves only its last press waiting, however
    // the device is absent: refusing (a failure at the first connect), or silent (its connect hears
    // nothing for a round). Back, the device gets that last press only, a press after its return goes
    // at once, and one line counts what later presses ended.
    void aPressStormLeavesOnlyTheLastPress_data()
    {
        QTest::addColumn<bool>("refusing");
        QTest::newRow("refusing") << true;
        QTest::newRow("silent") << false;
    }

    void aPressStormLeavesOnlyTheLastPress()
    {
        QFETCH(bool, refusing);
        constexpr int kPresses = 15;
        constexpr int kPressEveryMs = 100;
        m_sender->setConnectPacing(200, 400);
        auto restore = qScopeGuard([this] {
            m_sender->setConnectPacing(DeviceSender::kConnectRetryMs, DeviceSender::kConnectRoundMs);
            runCommand({"nft", "delete", "table", "inet", "storm"});
        });
        Ends ends;
        std::unique_ptr<TcpDevice> device;
        quint16 port = closedPort();
        if (!refusing) {
            // Listening, but every SYN to it is dropped until it is back.
            device = std::make_unique<TcpDevice>(0, ends.clock);
            port = device->port();
            QVERIFY(runCommand({"nft", "add", "table", "inet", "storm"}));
            QVERIFY(runCommand({"nft", "add", "chain", "inet", "storm", "in", "{ type filter hook input priority 0 ; }"}));
            QVERIFY(runCommand({"nft", "add", "rule", "inet", "storm", "in", "tcp", "dport", QString::number(port), "drop"}));
        }
        QVERIFY(port != 0);
        CapturedLog log;
        for (int press = 0; press < kPresses; ++press) {
            m_sender->sendTcp(kLoopback, port, {QByteArray("PRESS") + QByteArray::number(press)},
                              ends.note(QStringLiteral("press%1").arg(press)));
            QTest::qWait(kPressEveryMs);
        }
        if (refusing)
            device = std::make_unique<TcpDevice>(port, ends.clock);
        else
            QVERIFY(runCommand({"nft", "delete", "table", "inet", "storm"}));
        QVERIFY(device->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(device->received().size(), 1, kConnectLimitMs + 2000);
        QCOMPARE(device->received(), QList<QByteArray>{"PRESS" + QByteArray::number(kPresses - 1)});
        QTRY_COMPARE(ends.size(), kPresses);
        for (int press = 0; press < kPresses - 1; ++press)
            QVERIFY2(ends.at(press).first.endsWith(QLatin1Char('-')), qPrintable(ends.at(press).first));
        QCOMPARE(ends.at(kPresses - 1).first, QStringLiteral("press%1+").arg(kPresses - 1));

        const qint64 lateAt = ends.clock.elapsed();
        m_sender->sendTcp(kLoopback, port, {"LATE"}, ends.note(QStringLiteral("late")));
        QTRY_COMPARE(device->received().size(), 2);
        // At once: well within the pace of a refused connect tried again, let alone a limit.
        QVERIFY2(device->receivedAt().last() - lateAt < 1000, qPrintable(QString::number(device->receivedAt().last() - lateAt)));
        const QString name = QStringLiteral("设备127.0.0.1:%1").arg(port);
        QCOMPARE(log.holding(name),
                 QStringList{QStringLiteral("%1有新的指令，此前未发出的%2条指令不再发送").arg(name).arg(kPresses - 1)});
        QVERIFY(log.holding(kFailed).isEmpty());
    }

    // A device whose two connect limits pass says how: silent, or refusing each connect.
    void aSecondFailureSaysWhatTheDeviceAnswered_data()
    {
        QTest::addColumn<bool>("refusing");
        QTest::addColumn<QString>("why");
        QTest::newRow("refusing") << true << QStringLiteral("两次未能连接（连接被拒绝）");
        QTest::newRow("silent") << false << QStringLiteral("两次未应答");
    }

    void aSecondFailureSaysWhatTheDeviceAnswered()
    {
        QFETCH(bool, refusing);
        QFETCH(QString, why);
        const auto restore = retryRefusalsSoon();
        const QString address = refusing ? kLoopback : kSilent;
        const quint16 port = refusing ? closedPort() : 4012;
        QVERIFY(port != 0);
        CapturedLog log;
        Ends ends;
        m_sender->sendRows({tcpRow(address, port, "OFF-1"), tcpRow(address, port, "OFF-2")}, ends.run(QStringLiteral("list")));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 1, 2 * kConnectLimitMs + 3000);
        QVERIFY2(ends.at(0).second >= 2 * kConnectLimitMs - 100, qPrintable(QString::number(ends.at(0).second)));
        const QString name = QStringLiteral("设备%1:%2").arg(address).arg(port);
        QCOMPARE(log.holding(name), QStringList{name + why + QStringLiteral("，2条指令不再发送")});
        QCOMPARE(log.holding(kFailed).size(), 2);
    }

    // A module that connects to our port 5000 from the address and port a command waits for takes
    // that command through its own connection at once, though the command's own connect is being
    // refused and tried again.
    void aModuleBackTakesTheCommandThatWaitsForIt()
    {
        const QHostAddress moduleAddress(QStringLiteral("127.0.0.2"));
        const quint16 port = closedPort();
        QVERIFY(port != 0);
        Ends ends;
        m_sender->sendTcp(moduleAddress.toString(), port, {"RELAY-OFF"}, ends.note(QStringLiteral("relay")));
        QTest::qWait(300);
        QCOMPARE(ends.size(), 0);
        QTRY_VERIFY(Tcp_Server::instance()->isListening());
        QTcpSocket module;
        QVERIFY(module.bind(moduleAddress, port));
        const qint64 connectedAt = ends.clock.elapsed();
        module.connectToHost(QHostAddress::LocalHost, Tcp_Server::kPort);
        QVERIFY(module.waitForConnected(3000));
        QTRY_COMPARE(module.bytesAvailable(), qint64(9));
        QCOMPARE(module.readAll(), QByteArray("RELAY-OFF"));
        QTRY_COMPARE(ends.size(), 1);
        QCOMPARE(ends.at(0).first, QStringLiteral("relay+"));
        QVERIFY2(ends.at(0).second - connectedAt < 1000, qPrintable(QString::number(ends.at(0).second - connectedAt)));
    }

    // A refusal that the device's answer ended leaves its request nothing failed there: the
    // request's command due later keeps its place, and a later press waits for it.
    void aRequestItsDeviceAnsweredKeepsItsPlace()
    {
        const auto restore = retryRefusalsSoon();
        SerialArrivals serial(m_line.far());
        QVERIFY(serial.isOpen());
        const quint16 port = closedPort();
        QVERIFY(port != 0);
        CapturedLog log;
        Ends ends;
        ForwardRow serialRow;
        serialRow.serial = true;
        serialRow.payloads = {"X1", "X2", "X3", "X4", "X5", "X6"};
        m_sender->sendRows({tcpRow(kLoopback, port, "FIRST"), serialRow, tcpRow(kLoopback, port, "LAST")}, ends.run("list"));
        QTest::qWait(300);
        TcpDevice device(port, ends.clock);
        QVERIFY(device.isListening());
        QTRY_COMPARE(device.received(), QList<QByteArray>{"FIRST"});
        m_sender->sendTcp(kLoopback, port, {"PRESS"}, ends.note("press"));
        QTRY_COMPARE_WITH_TIMEOUT(ends.size(), 2, 6 * 200 + 3000);
        QVERIFY2(device.received() == (QList<QByteArray>{"FIRST", "LAST", "PRESS"}),
                 qPrintable(QString::fromLatin1(device.received().join(' ')) + QLatin1Char('\n')
                            + log.holding(QStringLiteral("设备127.0.0.1")).join(QLatin1Char('\n'))));
        QVERIFY(log.holding(kFailed).isEmpty());
        QCOMPARE(serial.bytes(), QByteArray("X1X2X3X4X5X6"));
    }

    // A run that ends (a close run an opening ends, an opening a close ends) sends nothing more:
    // its commands waiting, due or not, and its connect under way end with one line per device,
    // and a close run never finishes.
    void anEndedRunSendsNothingMore_data()
    {
        QTest::addColumn<bool>("opening");
        QTest::newRow("a close run no longer wanted") << false;
        QTest::newRow("an opening a close ends") << true;
    }

    void anEndedRunSendsNothingMore()
    {
        QFETCH(bool, opening);
        CapturedLog log;
        bool wanted = true;
        bool finished = false;
        const QVector<ForwardRow> rows = {tcpRow(kSilent, 4010, "R1"), tcpRow(kSilent, 4010, "R2"), tcpRow(kSilent, 4011, "R3")};
        if (opening) {
            DeviceSender::Opening run;
            run.rows = rows;
            run.finished = [&] { finished = true; };
            m_sender->sendOpening(run);
        } else {
            DeviceSender::Rows hooks;
            hooks.wanted = [&] { return wanted; };
            hooks.finished = [&] { finished = true; };
            m_sender->sendRows(rows, hooks);
        }
        QTest::qWait(300);
        QElapsedTimer clock;
        clock.start();
        if (opening) {
            m_sender->endOpenings();
        } else {
            wanted = false;
            m_sender->endUnwantedRuns();
        }
        QTRY_COMPARE(m_sender->pendingCount(), 0);
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
        QStringList lines = log.holding(QStringLiteral("指令列表已中止"));
        lines.sort();
        QCOMPARE(lines,
                 (QStringList{QStringLiteral("指令列表已中止，设备10.88.0.9:4010的2条指令不再发送"),
                              QStringLiteral("指令列表已中止，设备10.88.0.9:4011的1条指令不再发送")}));
        QTest::qWait(kConnectLimitMs);
        // An opening finishes as its packets have gone, whatever its commands do.
        QVERIFY(opening || !finished);
        QVERIFY(log.holding(kFailed).isEmpty());
    }

    // Those who watch requests are told of every command as it is handed over and as it ends,
    // under its request: what a hook sends for a run (under a request reserved before a press, it
    // counts as the earlier), a command handed over later under the run's
    // request, a press of its own, a run's datagrams from its start (ended as they go, or as the
    // run is ended), a row whose address is a fault. A command that its admission turns away
    // neither goes nor is told.
    void requestsAreToldAsTheyGo()
    {
        QElapsedTimer clock;
        clock.start();
        TcpDevice device(0, clock);
        QUdpSocket datagrams;
        QVERIFY(datagrams.bind(QHostAddress(kLoopback), 0));
        QStringList told;
        QMap<QString, quint64> requestOf;
        const int watch = m_sender->watchRequests([&](const DeviceSender::RequestEvent& event) {
            const QString what = QString::fromLatin1(event.kind == DeviceSender::RequestEvent::Kind::HandedOver ? "handed " : "ended ")
                                 + DeviceSender::deviceKey(event.tcp, event.address, event.port)
                                 + (event.kind == DeviceSender::RequestEvent::Kind::Ended ? (event.delivered ? " +" : " -") : "");
            told << what;
            requestOf.insert(what, event.request);
        });
        auto unwatch = qScopeGuard([&] { m_sender->unwatchRequests(watch); });
        const QString tcpDevice = DeviceSender::deviceKey(true, kLoopback, device.port());
        const QString udpDevice = DeviceSender::deviceKey(false, kLoopback, datagrams.localPort());
        QCOMPARE(DeviceSender::deviceKey(true, QStringLiteral(" Projector.Hall "), 4001),
                 DeviceSender::deviceKey(true, QStringLiteral("projector.hall"), 4001));
        QVERIFY(DeviceSender::deviceKey(true, kLoopback, 4001) != DeviceSender::deviceKey(false, kLoopback, 4001));

        // A request reserved before a press goes later under its own, earlier number.
        const quint64 reserved = m_sender->reserveRequest();
        QUdpSocket early;
        QVERIFY(early.bind(QHostAddress(kLoopback), 0));
        m_sender->sendUdp(kLoopback, early.localPort(), {"EARLY"});
        const QString earlyDevice = DeviceSender::deviceKey(false, kLoopback, early.localPort());
        QTRY_COMPARE(told.size(), 2);
        QVERIFY(requestOf.value("ended " + earlyDevice + " +") > reserved);
        told.clear();

        DeviceRequest request;
        DeviceSender::Opening run;
        run.request = reserved;
        run.rows = {tcpRow(kLoopback, device.port(), "START"), udpRow(datagrams.localPort(), "DATAGRAM")};
        run.network = [&](const DeviceSender::NetworkPart& part) {
            request = part.request;
            DeviceSender::Routing routing;
            routing.go = true;
            return routing;
        };
        m_sender->sendOpening(run);
        QTRY_COMPARE(device.received(), QList<QByteArray>{"START"});
        QTRY_VERIFY(told.contains("ended " + tcpDevice + " +") && told.contains("ended " + udpDevice + " +"));
        QCOMPARE(request.id, reserved);
        QVERIFY(request.epoch >= 0);
        QCOMPARE(told, (QStringList{"handed " + udpDevice, "handed " + tcpDevice, "ended " + udpDevice + " +",
                                    "ended " + tcpDevice + " +"}));
        for (const QString& what : told)
            QCOMPARE(requestOf.value(what), request.id);

        // Later under the run's request, and a press of its own.
        told.clear();
        m_sender->sendTcp(kLoopback, device.port(), {"AGAIN"}, DeviceSender::Done(), request);
        QTRY_COMPARE(told.size(), 2);
        QCOMPARE(requestOf.value("ended " + tcpDevice + " +"), request.id);
        told.clear();
        m_sender->sendTcp(kLoopback, device.port(), {"LATER"});
        QTRY_COMPARE(told.size(), 2);
        QVERIFY(requestOf.value("ended " + tcpDevice + " +") > request.id);
        QCOMPARE(device.received(), (QList<QByteArray>{"START", "AGAIN", "LATER"}));

        // Turned away as it is handed over: nothing goes, nothing is told.
        told.clear();
        bool doneCalled = false;
        DeviceSender::TcpSend refused;
        refused.address = kLoopback;
        refused.port = device.port();
        refused.payloads = {"NEVER"};
        refused.done = [&](bool) { doneCalled = true; };
        refused.admit = [] { return false; };
        m_sender->sendTcp(refused);
        m_sender->sendUdp(kLoopback, datagrams.localPort(), {"NEVER"}, [&](bool) { doneCalled = true; }, DeviceRequest(),
                          [] { return false; });
        QTest::qWait(200);
        QVERIFY(told.isEmpty());
        QVERIFY(!doneCalled);

        // A run's datagram behind a serial row is with the sender from the run's start; the run
        // ended, it ends undelivered.
        SerialArrivals serial(m_line.far());
        QVERIFY(serial.isOpen());
        ForwardRow serialRow;
        serialRow.serial = true;
        serialRow.payloads = {"S1", "S2", "S3"};
        bool wanted = true;
        DeviceSender::Rows hooks;
        hooks.wanted = [&] { return wanted; };
        m_sender->sendRows({serialRow, udpRow(datagrams.localPort(), "BEHIND")}, hooks);
        QTRY_COMPARE(told, QStringList{"handed " + udpDevice});
        wanted = false;
        m_sender->endUnwantedRuns();
        QTRY_COMPARE(told, (QStringList{"handed " + udpDevice, "ended " + udpDevice + " -"}));

        // A fault fails at once.
        told.clear();
        CapturedLog log;
        QList<bool> outcomes;
        m_sender->sendTcp(QStringLiteral("192.168.1.300"), 4001, {"FAULT"}, [&](bool delivered) { outcomes << delivered; });
        QTRY_COMPARE(outcomes, QList<bool>{false});
        QCOMPARE(told, (QStringList{"handed " + DeviceSender::deviceKey(true, QStringLiteral("192.168.1.300"), 4001),
                                    "ended " + DeviceSender::deviceKey(true, QStringLiteral("192.168.1.300"), 4001) + " -"}));
        QCOMPARE(log.holding(QStringLiteral("TCP设备地址")),
                 QStringList{QStringLiteral("TCP设备地址“192.168.1.300”不是有效的IP地址或主机名（端口4001），指令不再发送")});
        QTRY_COMPARE(serial.bytes(), QByteArray("S1S2S3"));
    }

    // An opening a close ends lets go of everything it holds, whenever the close comes: before
    // its rows start (its serial row waits behind another send), during its serial commands, or
    // during its burst. What the opening's hooks hold goes with it.
    void anEndedOpeningIsLetGo_data()
    {
        QTest::addColumn<int>("moment");
        QTest::newRow("before its rows") << 0;
        QTest::newRow("during its serial commands") << 1;
        QTest::newRow("during its burst") << 2;
    }

    void anEndedOpeningIsLetGo()
    {
        QFETCH(int, moment);
        SerialArrivals device(m_line.far());
        QVERIFY(device.isOpen());
        Helper_Serial::setCommandGapMs(300);
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = token;
        ForwardRow serialRow;
        serialRow.serial = true;
        serialRow.payloads = {"E1", "E2", "E3"};
        DeviceSender::Opening opening;
        opening.rows = {serialRow, tcpRow(kSilent, 4008, "AFTER")};
        if (moment == 2)
            opening.rows = {tcpRow(kSilent, 4008, "AFTER")};
        opening.terminals = terminals(moment == 2 ? 400 : 50);
        const WakeDrain::WakeRoute hall = toTheHall();
        opening.route = [token, hall](const WakeTerminal& terminal, WakeDrain::WakeSent* sent) {
            return hall(terminal, sent);
        };
        opening.wakeBegins = [token] {};
        opening.finished = [token] {};
        token.reset();
        if (moment == 0)
            m_sender->sendSerial(m_line.near(), Helper_Serial::kBaud, {"BUSY"}, false);
        if (moment == 2)
            QVERIFY(pace(QStringLiteral("100kbit")));
        auto unpace = qScopeGuard([this, moment] {
            if (moment == 2)
                pace(QString());
        });
        CapturedLog log;
        m_sender->sendOpening(opening);
        opening = DeviceSender::Opening();
        if (moment == 0)
            QTRY_COMPARE(device.bytes(), QByteArray("BUSY"));
        else if (moment == 1)
            QTRY_COMPARE(device.bytes(), QByteArray("E1"));
        else
            QTRY_VERIFY(m_caughtCount > 0);
        m_sender->endOpenings();
        QTRY_COMPARE(log.holding(QStringLiteral("收到闭馆指令，开馆中止：")).size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(watched.expired(), kConnectLimitMs + 3000);
        QTRY_COMPARE_WITH_TIMEOUT(m_sender->held().runs, 0, kConnectLimitMs + 3000);
        QCOMPARE(m_sender->held().wakeJobs, 0);
        // A serial row handed to the port goes whole.
        QTRY_COMPARE(Helper_Serial::port(m_line.near(), Helper_Serial::kBaud)->queuedSends(), 0);
        waitForQuiet(500);
    }

    // A card that loses its link, or is removed, while its packets wait ends those not yet
    // written, with one line naming it and saying which; each terminal hears which of its packets
    // the card did not take, and the opening finishes. With its link back, or the card made again
    // under its name (and a new number), a later opening's packets all go out of it, and a card
    // that is gone is let go.
    void aCardThatLosesItsLinkEndsItsPackets_data()
    {
        QTest::addColumn<bool>("removed");
        QTest::newRow("its link lost") << false;
        QTest::newRow("removed, then made again") << true;
    }

    void aCardThatLosesItsLinkEndsItsPackets()
    {
        QFETCH(bool, removed);
        constexpr int kTerminals = 300;
        const auto makeCard = [] {
            return runCommand({"ip", "link", "add", "lnk0", "type", "veth", "peer", "name", "lnk1"})
                   && runCommand({"ip", "link", "set", "lnk1", "up"})
                   && runCommand({"ip", "address", "add", "10.66.0.1/24", "dev", "lnk0"})
                   && runCommand({"ip", "link", "set", "lnk0", "up"});
        };
        const auto cardUp = [] {
            return QNetworkInterface::interfaceFromName(QStringLiteral("lnk0")).flags().testFlag(QNetworkInterface::IsRunning);
        };
        const auto target = [] {
            return WakeTarget{QHostAddress(QStringLiteral("10.66.0.255")).toIPv4Address(),
                              QNetworkInterface::interfaceIndexFromName(QStringLiteral("lnk0")), QStringLiteral("lnk0")};
        };
        QVERIFY(makeCard());
        auto remove = qScopeGuard([] { runCommand({"ip", "link", "del", "lnk0"}); });
        QVERIFY(runCommand({"tc", "qdisc", "add", "dev", "lnk0", "root", "tbf", "rate", "32kbit", "burst", "1600",
                            "limit", "100000000"}));
        QTRY_VERIFY(cardUp());
        WakeTarget card = target();
        int lost = 0;
        int reported = 0;
        DeviceSender::Opening opening;
        opening.terminals = terminals(kTerminals);
        opening.route = [&](const WakeTerminal&, WakeDrain::WakeSent* sent) {
            *sent = [&](bool allSent, const QVector<WakeTarget>& stalled, const QVector<WakeTarget>& linkLost) {
                ++reported;
                QVERIFY(stalled.isEmpty());
                QCOMPARE(allSent, linkLost.isEmpty());
                lost += linkLost.size();
                if (!linkLost.isEmpty())
                    QCOMPARE(linkLost.first(), card);
            };
            return QVector<WakeTarget>{card};
        };
        int finished = 0;
        opening.finished = [&] { ++finished; };
        CapturedLog log;
        m_sender->sendOpening(opening);
        QTest::qWait(1000);
        if (removed)
            QVERIFY(runCommand({"ip", "link", "del", "lnk0"}));
        else
            QVERIFY(runCommand({"ip", "link", "set", "lnk1", "down"}));
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 5000);
        QCOMPARE(reported, kTerminals);
        const QString why = removed ? QStringLiteral("已不存在") : QStringLiteral("连接已断开");
        const QStringList lines = log.holding(QStringLiteral("网络唤醒发送中止：网卡lnk0") + why);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().endsWith(QStringLiteral("，%1个网络唤醒未发送").arg(lost)), qPrintable(lines.first()));
        // At 32 kbit/s a second takes about thirty packets, and the system holds about twenty.
        QVERIFY2(lost > kTerminals - 100, qPrintable(QString::number(lost)));
        QCOMPARE(log.holding(QStringLiteral("网络唤醒智能终端 ")).size(), kTerminals - lost);
        // A card that is gone is let go at once.
        const int cardsAfterLoss = m_sender->held().wakeCards;

        if (removed) {
            QVERIFY(makeCard());
        } else {
            QVERIFY(runCommand({"ip", "link", "set", "lnk1", "up"}));
            runCommand({"tc", "qdisc", "del", "dev", "lnk0", "root"});
        }
        QTRY_VERIFY(cardUp());
        QCOMPARE(target().interfaceIndex == card.interfaceIndex, !removed);
        card = target();
        lost = 0;
        reported = 0;
        m_sender->sendOpening(opening);
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 5000);
        QCOMPARE(reported, kTerminals);
        QCOMPARE(lost, 0);
        QCOMPARE(log.holding(QStringLiteral("网络唤醒发送中止：网卡lnk0")).size(), 1);
        QCOMPARE(m_sender->held().wakeCards, cardsAfterLoss + (removed ? 1 : 0));
    }

    // The drain owns its queues' ends: a close's mark drops what of the ended openings it holds
    // and says how many, what the system holds goes on, and an ended opening never finishes.
    void theDrainDropsEndedOpeningsItself()
    {
        constexpr int kTerminals = 200;
        QVERIFY(pace(QStringLiteral("8bit")));
        auto unpace = qScopeGuard([this] { pace(QString()); });
        WakeDrain drain;
        int routed = 0;
        const WakeDrain::WakeRoute hall = toTheHall();
        const WakeDrain::WakeRoute counted = [&](const WakeTerminal& terminal, WakeDrain::WakeSent* sent) {
            ++routed;
            return hall(terminal, sent);
        };
        int finished = 0;
        drain.queue({terminals(kTerminals), counted, [&] { ++finished; }, 0});
        QCOMPARE(routed, kTerminals);
        const int queued = drain.packetCount();
        // The system took a few; the card takes nothing more.
        QVERIFY2(queued > kTerminals / 2 && queued < kTerminals, qPrintable(QString::number(queued)));
        QCOMPARE(drain.endOpeningsBefore(1), queued);
        QCOMPARE(drain.packetCount(), 0);
        QCOMPARE(drain.burstCount(), 0);
        QCOMPARE(finished, 0);
    }

    // Within a row the serial commands go first, each with its spacing; then the TCP commands
    // start, then the UDP ones. The next row starts once the row's serial commands have gone, not
    // once its TCP device has answered: `started` comes at once, `finished` after the silent
    // device's limit.
    void rowsStartInTurnAndASilentDeviceHoldsNoneUp()
    {
        SerialArrivals device(m_line.far());
        QVERIFY(device.isOpen());
        QUdpSocket datagrams;
        QVERIFY(datagrams.bind(QHostAddress(kLoopback), 0));
        QElapsedTimer clock;
        clock.start();
        qint64 startedAt = -1;
        qint64 finishedAt = -1;
        ForwardRow first = tcpRow(kSilent, 4003, "S1");
        first.serial = true;
        first.payloads = {"S1", "S2"};
        DeviceSender::Rows hooks;
        hooks.started = [&] { startedAt = clock.elapsed(); };
        hooks.finished = [&] { finishedAt = clock.elapsed(); };
        const qint64 handedAt = device.elapsed();
        m_sender->sendRows({first, udpRow(datagrams.localPort(), "NEXT")}, hooks);

        QTRY_VERIFY(device.bytes() == "S1S2" && datagrams.hasPendingDatagrams());
        const qint64 datagramAt = clock.elapsed();
        const int gapMs = Helper_Serial::commandGapMs();
        // The second enters the line a gap after the hand-over at the least, however late it is
        // read (less a millisecond of the clock's rounding).
        const qint64 second = device.timeOfBytes(4) - handedAt;
        QVERIFY2(second >= gapMs - 1, qPrintable(QString::number(second)));
        // The next row came after the second command's spacing.
        QVERIFY2(datagramAt >= 2 * gapMs - 10, qPrintable(QString::number(datagramAt)));
        // Not held up by the silent device, which would hold it a whole connect limit; a loaded
        // machine's late turns stay well below that.
        QVERIFY2(datagramAt < 2 * gapMs + kConnectLimitMs - 300, qPrintable(QString::number(datagramAt)));
        QTRY_VERIFY(startedAt >= 0);
        QVERIFY2(startedAt < 2 * gapMs + kConnectLimitMs - 300, qPrintable(QString::number(startedAt)));
        QCOMPARE(finishedAt, qint64(-1));
        QTRY_VERIFY_WITH_TIMEOUT(finishedAt >= 0, kConnectLimitMs + 5000);
        QVERIFY2(finishedAt >= kConnectLimitMs, qPrintable(QString::number(finishedAt)));
    }

    // Rows that are no longer wanted when their turn comes do not go; those before them did.
    void rowsNoLongerWantedDoNotGo()
    {
        QUdpSocket datagrams;
        QVERIFY(datagrams.bind(QHostAddress(kLoopback), 0));
        QSerialPort device(m_line.far());
        QVERIFY(device.open(QIODevice::ReadWrite));
        ForwardRow serialRow;
        serialRow.serial = true;
        serialRow.payloads = {"W1"};
        bool wanted = true;
        bool finished = false;
        DeviceSender::Rows hooks;
        hooks.wanted = [&] { return wanted; };
        hooks.finished = [&] { finished = true; };
        m_sender->sendRows({udpRow(datagrams.localPort(), "R1"), serialRow, udpRow(datagrams.localPort(), "R3")}, hooks);
        wanted = false;
        QTRY_VERIFY(finished);
        QCOMPARE(datagramsOn(datagrams), QList<QByteArray>{"R1"});
    }

    // A close ends an opening under way: its rows not started yet and its packets do not go, one
    // line says so, and it never finishes. An opening handed over after the close goes whole.
    void aCloseEndsTheOpeningUnderWay()
    {
        QUdpSocket datagrams;
        QVERIFY(datagrams.bind(QHostAddress(kLoopback), 0));
        SerialArrivals device(m_line.far());
        QVERIFY(device.isOpen());
        Helper_Serial::setCommandGapMs(400);
        ForwardRow serialRow;
        serialRow.serial = true;
        serialRow.payloads = {"O1", "O2", "O3"};
        DeviceSender::Opening opening;
        opening.rows = {serialRow, udpRow(datagrams.localPort(), "AFTER-SERIAL")};
        opening.terminals = terminals(5);
        opening.route = toTheHall();
        bool finished = false;
        opening.finished = [&] { finished = true; };
        CapturedLog log;
        m_sender->sendOpening(opening);
        QTRY_COMPARE(device.bytes(), QByteArray("O1"));
        m_sender->endOpenings();
        QTRY_COMPARE(log.holding(QStringLiteral("收到闭馆指令，开馆中止：1行开馆指令、5个网络唤醒不再发送")).size(), 1);
        QTest::qWait(3 * Helper_Serial::commandGapMs());
        QVERIFY(!finished);
        QVERIFY(!datagrams.hasPendingDatagrams());
        QCOMPARE(m_caughtCount, 0);
        // The row under way keeps its commands together.
        QTRY_COMPARE(device.bytes(), QByteArray("O1O2O3"));

        Helper_Serial::setCommandGapMs(0);
        m_sender->sendOpening(opening);
        QTRY_VERIFY(finished);
        QCOMPARE(datagramsOn(datagrams), QList<QByteArray>{"AFTER-SERIAL"});
        QTRY_COMPARE(m_caughtCount, 5);
        QCOMPARE(log.holding(QStringLiteral("开馆中止")).size(), 1);
    }

    // A card paced to 100 kbit/s: the burst drains as the card takes the packets while the event
    // loop runs on, and every terminal's packet arrives once. Then a close a second into another
    // burst ends it: only what the system already held arrives, and the line counts the rest.
    void aBurstOnASlowCardDrainsAndACloseEndsIt()
    {
        constexpr int kTerminals = 400;
        QVERIFY(pace(QStringLiteral("100kbit")));
        DeviceSender::Opening opening;
        opening.terminals = terminals(kTerminals);
        opening.route = toTheHall();
        bool finished = false;
        opening.finished = [&] { finished = true; };
        {
            LoopWatch loop;
            m_sender->sendOpening(opening);
            QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
            QTRY_COMPARE_WITH_TIMEOUT(m_caughtCount, kTerminals, 30000);
            QCOMPARE(m_caught.size(), kTerminals);
            QVERIFY2(loop.longestGapMs < 500, qPrintable(QString::number(loop.longestGapMs)));
        }

        m_caught.clear();
        m_caughtCount = 0;
        finished = false;
        CapturedLog log;
        m_sender->sendOpening(opening);
        QTest::qWait(1000);
        m_sender->endOpenings();
        QTRY_COMPARE(log.holding(QStringLiteral("收到闭馆指令，开馆中止：")).size(), 1);
        const QString line = log.holding(QStringLiteral("收到闭馆指令，开馆中止：")).first();
        const int notSent = line.section(QStringLiteral("、"), 1).section(QStringLiteral("个"), 0, 0).toInt();
        waitForQuiet(1500);
        QVERIFY(!finished);
        QVERIFY2(notSent > 50, qPrintable(line));
        QCOMPARE(m_caughtCount, kTerminals - notSent);
        QCOMPARE(log.holding(QStringLiteral("网络唤醒智能终端 ")).size(), kTerminals - notSent);
        QVERIFY(pace(QString()));
    }

    // A card that takes nothing for the stall bound ends the burst with one line; the opening
    // still finishes.
    void aStalledCardEndsTheBurst()
    {
        constexpr int kTerminals = 400;
        QVERIFY(pace(QStringLiteral("8bit")));
        m_sender->setWakeStallMs(1000);
        DeviceSender::Opening opening;
        opening.terminals = terminals(kTerminals);
        opening.route = toTheHall();
        bool finished = false;
        opening.finished = [&] { finished = true; };
        CapturedLog log;
        m_sender->sendOpening(opening);
        QTRY_VERIFY_WITH_TIMEOUT(finished, 10000);
        m_sender->setWakeStallMs(WakeDrain::kStallMs);
        const QStringList lines = log.holding(QStringLiteral("网络唤醒发送中止：网卡hall0已1秒未能发出数据包"));
        QCOMPARE(lines.size(), 1);
        const int sent = log.holding(QStringLiteral("网络唤醒智能终端 ")).size();
        QVERIFY2(sent > 0 && sent < kTerminals, qPrintable(QString::number(sent)));
        QVERIFY2(lines.first().endsWith(QStringLiteral("，%1个网络唤醒未发送").arg(kTerminals - sent)), qPrintable(lines.first()));
        QVERIFY(pace(QString()));
    }

    // A card that takes nothing ends only its own packets, with one line naming it; every other
    // card's packets go as they would alone, and the terminals hear which of theirs stalled. A
    // later opening tries the stuck card afresh.
    void aStuckCardHoldsUpNoOtherCard()
    {
        constexpr int kBoth = 40;
        constexpr int kTerminals = 440;
        runCommand({"tc", "qdisc", "del", "dev", "far0", "root"});
        QVERIFY(runCommand({"tc", "qdisc", "add", "dev", "far0", "root", "tbf", "rate", "8bit", "burst", "1600", "limit",
                            "100000000"}));
        auto unpace = qScopeGuard([] { runCommand({"tc", "qdisc", "del", "dev", "far0", "root"}); });
        m_sender->setWakeStallMs(1000);
        auto restore = qScopeGuard([this] { m_sender->setWakeStallMs(WakeDrain::kStallMs); });
        const WakeTarget hall{QHostAddress(kHallBroadcast).toIPv4Address(),
                              QNetworkInterface::interfaceIndexFromName(QStringLiteral("hall0")), QStringLiteral("hall0")};
        const WakeTarget far{QHostAddress(QStringLiteral("10.88.0.255")).toIPv4Address(),
                             QNetworkInterface::interfaceIndexFromName(QStringLiteral("far0")), QStringLiteral("far0")};
        QMap<QString, QPair<bool, int>> reports;
        DeviceSender::Opening opening;
        opening.terminals = terminals(kTerminals);
        // The first ones go to both networks, as terminals without an address do, the stuck one first.
        opening.route = [&](const WakeTerminal& terminal, WakeDrain::WakeSent* sent) {
            const QString name = terminal.name;
            *sent = [&reports, name](bool allSent, const QVector<WakeTarget>& stalled, const QVector<WakeTarget>&) {
                reports.insert(name, qMakePair(allSent, stalled.size()));
            };
            return terminal.name.mid(1).toInt() < kBoth ? QVector<WakeTarget>{far, hall} : QVector<WakeTarget>{hall};
        };
        int finished = 0;
        opening.finished = [&] { ++finished; };
        CapturedLog log;
        QElapsedTimer clock;
        clock.start();
        m_sender->sendOpening(opening);
        QTRY_COMPARE_WITH_TIMEOUT(m_caughtCount, kTerminals, 10000);
        QVERIFY2(clock.elapsed() < 800, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 5000);
        const QStringList lines = log.holding(QStringLiteral("网络唤醒发送中止：网卡far0已1秒未能发出数据包"));
        QCOMPARE(lines.size(), 1);
        int stalled = 0;
        for (const QPair<bool, int>& report : qAsConst(reports))
            stalled += report.second;
        QVERIFY2(stalled > 0 && stalled < kBoth, qPrintable(QString::number(stalled)));
        QVERIFY2(lines.first().endsWith(QStringLiteral("，%1个网络唤醒未发送").arg(stalled)), qPrintable(lines.first()));
        QCOMPARE(reports.size(), kTerminals);
        QCOMPARE(reports.value(QStringLiteral("T%1").arg(kBoth - 1)), qMakePair(false, 1));
        QCOMPARE(reports.value(QStringLiteral("T%1").arg(kBoth)), qMakePair(true, 0));

        m_caught.clear();
        m_caughtCount = 0;
        reports.clear();
        clock.restart();
        m_sender->sendOpening(opening);
        QTRY_COMPARE_WITH_TIMEOUT(m_caughtCount, kTerminals, 10000);
        QVERIFY2(clock.elapsed() < 800, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(finished, 2, 5000);
        // The card still holds the first opening's packets: it takes none of these.
        const QStringList again = log.holding(QStringLiteral("网络唤醒发送中止：网卡far0"));
        QCOMPARE(again.size(), 2);
        QVERIFY2(again.last().endsWith(QStringLiteral("，%1个网络唤醒未发送").arg(kBoth)), qPrintable(again.last()));
        QCOMPARE(reports.value(QStringLiteral("T0")), qMakePair(false, 1));
    }

    // A card that is gone once its packets have gone is let go with its socket: cards that come
    // and go (a tunnel, an adapter plugged in again) get a new number each time.
    void aCardThatIsGoneIsLetGo()
    {
        QVERIFY(runCommand({"ip", "link", "add", "tun9", "type", "veth", "peer", "name", "tun9p"}));
        auto remove = qScopeGuard([] { runCommand({"ip", "link", "del", "tun9"}); });
        QVERIFY(runCommand({"ip", "link", "set", "tun9p", "up"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.99.9.1/24", "dev", "tun9"}));
        QVERIFY(runCommand({"ip", "link", "set", "tun9", "up"}));
        const WakeTarget tunnel{QHostAddress(QStringLiteral("10.99.9.255")).toIPv4Address(),
                                QNetworkInterface::interfaceIndexFromName(QStringLiteral("tun9")), QStringLiteral("tun9")};
        QVERIFY(tunnel.interfaceIndex > 0);
        const int before = m_sender->held().wakeCards;
        DeviceSender::Opening opening;
        opening.terminals = terminals(3);
        opening.route = [tunnel](const WakeTerminal&, WakeDrain::WakeSent*) { return QVector<WakeTarget>{tunnel}; };
        int finished = 0;
        opening.finished = [&] { ++finished; };
        m_sender->sendOpening(opening);
        QTRY_COMPARE(finished, 1);
        QCOMPARE(m_sender->held().wakeCards, before + 1);
        remove.dismiss();
        QVERIFY(runCommand({"ip", "link", "del", "tun9"}));
        opening.route = toTheHall();
        m_sender->sendOpening(opening);
        QTRY_COMPARE(finished, 2);
        QCOMPARE(m_sender->held().wakeCards, before + (before == 0 ? 1 : 0));
    }

private:
    static QList<QByteArray> datagramsOn(QUdpSocket& socket)
    {
        QList<QByteArray> data;
        while (socket.hasPendingDatagrams() || socket.waitForReadyRead(200))
            data << socket.receiveDatagram().data();
        return data;
    }
};

QTEST_GUILESS_MAIN(TestDeviceSender)
#include "tst_device_sender.moc"
