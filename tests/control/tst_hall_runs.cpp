// Opening and closing the hall on short timings: this test's namespace is the host on a bridge
// of the documentation range, three terminals each have a namespace of their own and hold a
// connection to the host's TCP 7123 (so the host counts them online), two more terminals exist
// only in the terminal table, and two rows have address texts that are no address. The checks come
// every 500 ms instead of 15 s.
#include "captured_log.h"
#include "captured_warnings.h"
#include "fake_terminal.h"
#include "hall_control.h"
#include "hall_network.h"
#include "hall_runs_fixture.h"
#include "helper_serial.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_terminal.h"
#include "powercontrol.h"
#include "pty_pair.h"
#include "schedule_fixture.h"
#include "sysenvironment.h"
#include "tcp_messagepush_server.h"
#include "udp_server.h"

#include <QMutexLocker>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using schedulefixture::UdpSink;

namespace {

constexpr int kCheckMs = 500;
constexpr int kPauseMs = 200;
constexpr int kPowerOffMs = 300;
constexpr quint16 kCloseListPort = 47020;
constexpr quint16 kSchedulePort = 47021;
const QString kTypoAddress = QStringLiteral("T-typo");
const QString kSecondTypoAddress = QStringLiteral("pc-typo");

struct TerminalRow
{
    int lastByte;
    const char* mac;
    bool hasPc;
};

// The host (this namespace) is registered too; terminals 14 and 15 have no PC.
// Where in a closing run an opening comes.
enum ClosePhase { DuringChecks, DuringPause, BeforePowerOff, AfterAll };

const TerminalRow kTerminals[] = {
    {1, "aa:bb:cc:00:00:01", false},  {11, "00:1a:2B:3c:4D:5e", true}, {12, "02:00:00:00:00:12", true},
    {13, "02:00:00:00:00:13", true}, {14, "", false},                  {15, "02:00:00:00:15", false},
};

}  // namespace

class TestHallRuns : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    HallNetwork m_network;
    QElapsedTimer m_clock;
    SysEnvironment* m_env = nullptr;
    std::unique_ptr<HallControl> m_control;
    RecordingPower m_power;
    QList<qint64> m_powerTimes;
    PtyPair m_serial;
    std::unique_ptr<QSerialPort> m_device;
    std::unique_ptr<DatagramDevice> m_closeList;
    Udp_Server* m_server = nullptr;
    std::vector<std::unique_ptr<FakeTerminal>> m_terminals;  // 11, 12, 13

    FakeTerminal& terminal(int lastByte) { return *m_terminals.at(size_t(lastByte - 11)); }

    void send(const QByteArray& datagram) { hallruns::sendToOwnPort(datagram); }
    int onlineInHostMap() const { return hallruns::onlineInHostMap(m_env); }

    void setFunctionBit(int bit, bool on)
    {
        const int word = m_env->getFunction_Number();
        m_env->setFunction_Number(on ? word | bit : word & ~bit);
    }

    QStringList powerCalls() const { return m_power.calls(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(1), &error), qPrintable(error));
        QVERIFY2(m_serial.start(&error), qPrintable(error));
        m_device = std::make_unique<QSerialPort>(m_serial.far());
        QVERIFY(m_device->open(QIODevice::ReadWrite));
        Helper_Serial::setCommandGapMs(0);
        PowerControl::install(&m_power);
        connect(&m_power, &RecordingPower::called, this, [this] { m_powerTimes << m_clock.elapsed(); });

        Helper_Sql::setAppDir(m_dir.path());
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0));
        for (const TerminalRow& terminal : kTerminals) {
            M_Terminal row;
            row.setTerminalName(QStringLiteral("T%1").arg(terminal.lastByte));
            row.setMac(QString::fromLatin1(terminal.mac));
            row.setIpv4Adress(HallNetwork::address(terminal.lastByte));
            QVERIFY(sql->insertTerminal(&row));
        }
        M_Terminal typo;
        typo.setTerminalName(QStringLiteral("Typo"));
        typo.setIpv4Adress(kTypoAddress);
        QVERIFY(sql->insertTerminal(&typo));
        // A second such row: each is a terminal of its own, not one key shared by both.
        M_Terminal secondTypo;
        secondTypo.setTerminalName(QStringLiteral("Typo2"));
        secondTypo.setIpv4Adress(kSecondTypoAddress);
        QVERIFY(sql->insertTerminal(&secondTypo));
        // Opening: a serial command, then a datagram to terminal 11's Wake-on-LAN port, so the
        // order of the list and the wake-up shows on one socket. Closing: one datagram.
        M_Forward serialOn;
        serialOn.setForwardName(QStringLiteral("lights"));
        serialOn.setFunctionNumber(M_Forward::AfterOpening | M_Forward::Serial);
        serialOn.setForwardCmd(QStringLiteral("SERIAL-ON"));
        QVERIFY(sql->insertForward(&serialOn));
        M_Forward open;
        open.setForwardName(QStringLiteral("projector"));
        open.setFunctionNumber(M_Forward::AfterOpening | M_Forward::Udp);
        open.setUdpAddress(HallNetwork::address(11));
        open.setUdpPort(FakeTerminal::kWakePort);
        open.setForwardCmd(QStringLiteral("OPEN-HALL"));
        QVERIFY(sql->insertForward(&open));
        QVERIFY(hallruns::storeCloseList(kCloseListPort));

        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
        QCOMPARE(SysEnvironment::localIpv4(), HallNetwork::address(1));
        QCOMPARE(m_env->terminalListSnapshot().size(), 8);
        QCOMPARE(m_env->terminalsSnapshot().size(), 6);
        m_env->setSerial_Port(m_serial.near());
        m_control = std::make_unique<HallControl>(m_env);
        m_env->Refresh_button();

        m_closeList = std::make_unique<DatagramDevice>(kCloseListPort, m_clock);
        QVERIFY(m_closeList->isBound());
        m_server = hallruns::startServers({kCheckMs, kPauseMs, kPowerOffMs});
        QVERIFY(m_server);

        for (int lastByte : {11, 12, 13}) {
            const int pc = m_network.addPc({HallNetwork::address(lastByte)}, &error);
            QVERIFY2(pc >= 0, qPrintable(error));
            m_terminals.push_back(std::make_unique<FakeTerminal>(m_network, pc, m_clock, false));
            QVERIFY(m_terminals.back()->listen());
        }
        m_clock.start();
    }

    void cleanupTestCase()
    {
        m_server->stopServing(10000);
        QVERIFY(m_server->isFinished());
        PowerControl::install(nullptr);
        Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs);
    }

    // Nothing but the close-hall list's own command reached its device.
    void cleanup() { QCOMPARE(m_closeList->data.count(hallruns::kCloseListCommand), m_closeList->data.size()); }

    // Every terminal with a PC is online and nothing is left from the last case.
    void init()
    {
        for (auto& t : m_terminals) {
            t->setStaysOnline(false);
            t->goOnline(QHostAddress(HallNetwork::address(1)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(onlineInHostMap(), 3, 20000);
        for (auto& t : m_terminals) {
            t->shutdowns.clear();
            t->otherCommands.clear();
            t->wakePackets.clear();
            t->wakeTimes.clear();
        }
        m_closeList->clear();
        m_powerTimes.clear();
        m_power.clear();
        m_device->clear();
    }

    // The open-hall list goes out in order (the serial command is written before the datagram
    // that follows it), then one Wake-on-LAN packet per terminal with a MAC address, reaching
    // every PC; terminals without a usable MAC are skipped. Then the schedule is loaded.
    void openingSendsTheListThenWakesEveryTerminal()
    {
        UdpSink scheduleDevice(kSchedulePort);
        QVERIFY(schedulefixture::storeTimers(
            {{1, true, {{1, 10, schedulefixture::entry(1, QStringLiteral("127.0.0.1"), kSchedulePort, "due")}}}}));
        setFunctionBit(Udp_Server::kScheduleBit, true);
        // The serial command's real gap of a second: the datagram after it waits for it.
        Helper_Serial::setCommandGapMs(Helper_Serial::kCommandGapMs);
        const qint64 start = m_clock.elapsed();
        send("OPKG0101##");

        QTRY_COMPARE(terminal(11).wakePackets.size(), 5);
        Helper_Serial::setCommandGapMs(0);
        QCOMPARE(terminal(11).wakePackets.first(), QByteArray("OPEN-HALL"));
        QVERIFY2(terminal(11).wakeTimes.first() - start >= Helper_Serial::kCommandGapMs,
                 qPrintable(QString::number(terminal(11).wakeTimes.first() - start)));
        QByteArray written = m_device->readAll();
        while (written.size() < 9 && m_device->waitForReadyRead(5000))
            written += m_device->readAll();
        QCOMPARE(written, QByteArray("SERIAL-ON"));
        QList<QByteArray> expected;
        for (const char* mac : {"aa:bb:cc:00:00:01", "00:1a:2B:3c:4D:5e", "02:00:00:00:00:12", "02:00:00:00:00:13"})
            expected << Udp_Server::wakeOnLanPacket(QString::fromLatin1(mac));
        QCOMPARE(expected.at(1), QByteArray(6, char(0xFF)) + QByteArray::fromHex("001A2B3C4D5E").repeated(16));
        QCOMPARE(terminal(11).wakePackets.mid(1), expected);
        QTRY_COMPARE(terminal(12).wakePackets, expected);
        QTRY_COMPARE(terminal(13).wakePackets, expected);

        QTRY_VERIFY(scheduleDevice.socket().hasPendingDatagrams());
        QCOMPARE(scheduleDevice.drain(), QList<QByteArray>{"due"});
        setFunctionBit(Udp_Server::kScheduleBit, false);
        // Opening starts no closing run.
        QCOMPARE(m_server->closeChecks(), 0);
        for (auto& t : m_terminals)
            QVERIFY(t->shutdowns.isEmpty());
    }

    // Every terminal but the host gets one shutdown datagram at once; they go offline, so the
    // first check ends the run: the close-hall list after the pause, then (bit 0x200) the
    // host's power-off after its delay.
    // Each terminal whose address text is no address is logged once and sent nothing: address 0
    // would go to [::] (or 0.0.0.0), the host's own command port.
    void closingWhenEveryTerminalGoesOffline()
    {
        QUdpSocket ownPortV6;
        QVERIFY(ownPortV6.bind(QHostAddress::AnyIPv6, Udp_Server::kPort));
        m_env->setShutdownAfterCloseAll(true);
        const qint64 start = m_clock.elapsed();
        QStringList warnings;
        {
            CapturedWarnings captured;
            send("OPBG0101##");
            QTRY_COMPARE(m_closeList->times.size(), 1);
            QTRY_COMPARE(powerCalls(), QStringList{QStringLiteral("powerOff")});
            warnings = captured.warnings();
        }
        m_env->setShutdownAfterCloseAll(false);
        QCOMPARE(warnings.filter(kTypoAddress).size(), 1);
        QCOMPARE(warnings.filter(kSecondTypoAddress).size(), 1);
        QVERIFY(!ownPortV6.hasPendingDatagrams());

        for (auto& t : m_terminals) {
            QCOMPARE(t->shutdowns.size(), 1);
            QVERIFY2(t->shutdowns.first() - start < 1000, qPrintable(QString::number(t->shutdowns.first() - start)));
        }
        QCOMPARE(m_server->closeChecks(), 1);
        const qint64 listAfter = m_closeList->times.first() - start;
        QVERIFY2(listAfter >= kCheckMs + kPauseMs - 20, qPrintable(QString::number(listAfter)));
        const qint64 powerAfter = m_powerTimes.first() - m_closeList->times.first();
        QVERIFY2(powerAfter >= kPowerOffMs - 20, qPrintable(QString::number(powerAfter)));
        // The host's own command port got nothing: its catalogue would have powered it off at once.
        QCOMPARE(m_powerTimes.size(), 1);
    }

    // A terminal that stays online gets the datagram again at every check; the tenth check ends
    // the run anyway. A second run waits its ten checks as well. Without bit 0x200 the host
    // stays on.
    void closingWithATerminalThatStaysOnline()
    {
        terminal(12).setStaysOnline(true);
        for (int run = 1; run <= 2; ++run) {
            terminal(12).shutdowns.clear();
            const qint64 start = m_clock.elapsed();
            send("OPBG0101##");
            QTRY_COMPARE_WITH_TIMEOUT(m_closeList->times.size(), run, 20000);
            QCOMPARE(m_server->closeChecks(), Udp_Server::kMaxCloseChecks);
            QCOMPARE(terminal(12).shutdowns.size(), 10);
            // Each datagram at its own check, measured from the first: never a burst (none early)
            // nor a slower schedule; a late tick on a loaded machine is followed by a short gap, so
            // the checks keep their schedule and single gaps say little.
            for (int i = 1; i < 10; ++i) {
                const qint64 since = terminal(12).shutdowns.at(i) - terminal(12).shutdowns.at(0);
                QVERIFY2(since >= i * kCheckMs - kCheckMs / 2 && since < i * kCheckMs + 2000,
                         qPrintable(QStringLiteral("datagram %1 after %2 ms").arg(i).arg(since)));
            }
            const qint64 listAfter = m_closeList->times.last() - start;
            QVERIFY2(listAfter >= 10 * kCheckMs + kPauseMs - 50, qPrintable(QString::number(listAfter)));
        }
        QCOMPARE(terminal(11).shutdowns.size(), 2);
        QCOMPARE(terminal(13).shutdowns.size(), 2);
        QTest::qWait(2 * kPowerOffMs);
        QVERIFY(powerCalls().isEmpty());
        terminal(12).dropConnection();
        // The host has seen it go before the next case connects it again.
        QTRY_COMPARE(onlineInHostMap(), 0);
    }

    // The main thread is held up past several checks and then again across the pause: the checks
    // the timer queued meanwhile find the run finishing, so the close-hall list goes out once and
    // the host is powered off once.
    void aHeldUpMainThreadFinishesTheRunOnce()
    {
        m_env->setShutdownAfterCloseAll(true);
        send("OPBG0101##");
        QTRY_COMPARE(onlineInHostMap(), 0);
        QCOMPARE(m_server->closeChecks(), 0);
        QThread::msleep(2 * kCheckMs + 100);
        // Queued behind the checks that are waiting now: it holds the thread right after them.
        QMetaObject::invokeMethod(this, [] { QThread::msleep(2 * kCheckMs + kPauseMs); }, Qt::QueuedConnection);
        QTRY_COMPARE(m_closeList->times.size(), 1);
        QTRY_COMPARE(powerCalls().size(), 1);
        QTest::qWait(3 * kCheckMs + kPauseMs + kPowerOffMs);
        m_env->setShutdownAfterCloseAll(false);
        QCOMPARE(m_closeList->times.size(), 1);
        QCOMPARE(powerCalls(), QStringList{QStringLiteral("powerOff")});
        QCOMPARE(m_server->closeChecks(), 1);
    }

    // A close command during the pause starts a run of its own: the pending finish still sends
    // the first run's list once, and the new run checks from the start and sends its own.
    void aCloseCommandInThePauseStartsARunOfItsOwn()
    {
        const Udp_Server::Timings shortPause = m_server->timings();
        Udp_Server::Timings longPause = shortPause;
        longPause.closeListPause = 3 * kCheckMs;
        m_server->setTimings(longPause);
        const int lastRun = m_server->closingRun();
        send("OPBG0101##");
        // The terminals are gone well before the first check; the last case's count of checks is
        // the same, so the new run is told by its number.
        QTRY_COMPARE(onlineInHostMap(), 0);
        QTRY_VERIFY(m_server->closingRun() > lastRun);
        QTRY_COMPARE(m_server->closeChecks(), 1);
        const qint64 second = m_clock.elapsed();
        send("OPBG0101##");
        QTRY_VERIFY(m_closeList->times.size() >= 1);
        QVERIFY2(m_closeList->times.first() > second, qPrintable(QString::number(m_closeList->times.first() - second)));
        QTRY_COMPARE_WITH_TIMEOUT(m_closeList->times.size(), 2, 10000);
        const qint64 listAfter = m_closeList->times.last() - second;
        QVERIFY2(listAfter >= kCheckMs + longPause.closeListPause - 20, qPrintable(QString::number(listAfter)));
        QCOMPARE(m_server->closeChecks(), 1);
        QTest::qWait(2 * kCheckMs + longPause.closeListPause);
        m_server->setTimings(shortPause);
        QCOMPARE(m_closeList->times.size(), 2);
        for (auto& t : m_terminals)
            QCOMPARE(t->shutdowns.size(), 2);
    }

    // An opening while the hall is being closed (bit 0x200 set, so the host would power itself
    // off) ends the run: no close-hall list and no power-off after it, one line in the log saying
    // what no longer goes. Terminals already shut down are sent nothing more. An opening after
    // the run has sent its list and powered off changes nothing. A close after the ended run
    // runs in full.
    void anOpeningEndsTheCloseRunUnderWay_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("lists");   // close-hall lists of the first run
        QTest::addColumn<int>("powerOffs");
        QTest::addColumn<QString>("ended");  // what the log says no longer goes; empty: no line
        QTest::newRow("during the checks") << int(DuringChecks) << 0 << 0 << QStringLiteral("不再关闭开关，主机不再关机");
        QTest::newRow("during the pause before the list")
            << int(DuringPause) << 0 << 0 << QStringLiteral("不再关闭开关，主机不再关机");
        QTest::newRow("between the list and the power-off")
            << int(BeforePowerOff) << 1 << 0 << QStringLiteral("开关已关闭，主机不再关机");
        QTest::newRow("after everything") << int(AfterAll) << 1 << 1 << QString();
    }

    void anOpeningEndsTheCloseRunUnderWay()
    {
        QFETCH(int, phase);
        QFETCH(int, lists);
        QFETCH(int, powerOffs);
        QFETCH(QString, ended);
        const Udp_Server::Timings shortTimings = m_server->timings();
        // The step the opening comes before is long enough to land in on a loaded machine.
        Udp_Server::Timings timings = shortTimings;
        if (phase == DuringPause)
            timings.closeListPause = 3000;
        if (phase == BeforePowerOff)
            timings.powerOffDelay = 3000;
        m_server->setTimings(timings);
        m_env->setShutdownAfterCloseAll(true);
        terminal(12).setStaysOnline(phase == DuringChecks);

        QStringList endLines;
        {
            CapturedLog log;
            send("OPBG0101##");
            switch (phase) {
            case DuringChecks:
                QTRY_VERIFY_WITH_TIMEOUT(m_server->closeChecks() >= 2, 10000);
                break;
            case DuringPause:
                QTRY_COMPARE_WITH_TIMEOUT(log.holding(QStringLiteral("开始关闭所有开关")).size(), 1, 10000);
                break;
            case BeforePowerOff:
                QTRY_COMPARE_WITH_TIMEOUT(m_closeList->times.size(), 1, 10000);
                break;
            case AfterAll:
                QTRY_COMPARE_WITH_TIMEOUT(powerCalls().size(), 1, 10000);
                break;
            }
            send("OPKG0101##");
            QTRY_COMPARE_WITH_TIMEOUT(log.holding(QStringLiteral("展馆开启完毕")).size(), 1, 10000);
            // Terminal 12 would go now at the run's next check, and the run would finish after it.
            terminal(12).setStaysOnline(false);
            const int shutdownsAtOpening = terminal(12).shutdowns.size();
            // What the ended run would still have done: two checks, the pause and the power-off.
            QTest::qWait(3 * kCheckMs + timings.closeListPause + timings.powerOffDelay + 500);
            endLines = log.holding(QStringLiteral("闭馆流程中止"));
            // A check under way as the opening came may still finish its resend.
            QVERIFY2(terminal(12).shutdowns.size() <= shutdownsAtOpening + 1,
                     qPrintable(QString::number(terminal(12).shutdowns.size() - shutdownsAtOpening)));
        }
        QCOMPARE(m_closeList->times.size(), lists);
        QCOMPARE(powerCalls().size(), powerOffs);
        if (ended.isEmpty()) {
            QCOMPARE(endLines, QStringList());
        } else {
            QCOMPARE(endLines.size(), 1);
            QVERIFY2(endLines.first().endsWith(ended), qPrintable(endLines.first()));
        }

        // A new close runs in full.
        m_server->setTimings(shortTimings);
        send("OPBG0101##");
        QTRY_COMPARE_WITH_TIMEOUT(m_closeList->times.size(), lists + 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(powerCalls().size(), powerOffs + 1, 10000);
        m_env->setShutdownAfterCloseAll(false);
        QTRY_COMPARE(onlineInHostMap(), 0);
    }

    // A new close command during a run starts it over.
    void runsRestartOnANewCloseCommand()
    {
        terminal(12).setStaysOnline(true);
        send("OPBG0101##");
        // A loaded machine may make several checks before a look: each wait is for at least the
        // count it needs.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->closeChecks() >= 3, 10000);
        const int atLook = m_server->closeChecks();
        QTRY_VERIFY_WITH_TIMEOUT(m_server->closeChecks() >= qMin(atLook + 2, int(Udp_Server::kMaxCloseChecks)), 10000);
        const int before = terminal(12).shutdowns.size();
        send("OPBG0101##");
        QTRY_VERIFY(terminal(12).shutdowns.size() >= before + 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_closeList->times.size(), 1, 20000);
        QCOMPARE(m_server->closeChecks(), Udp_Server::kMaxCloseChecks);
        // Ten checks after the restart: the first datagram of the new run and nine resends (and
        // one more when a check of the first run fell between the count and the new command).
        const int after = terminal(12).shutdowns.size();
        QVERIFY2(after == before + 10 || after == before + 11, qPrintable(QString::number(after - before)));
        // Terminals that went offline in the first run get only the new run's first datagram.
        QCOMPARE(terminal(11).shutdowns.size(), 2);
        terminal(12).dropConnection();
        // The host has seen it go before the next case connects it again.
        QTRY_COMPARE(onlineInHostMap(), 0);
    }
};

QTEST_GUILESS_MAIN(TestHallRuns)
#include "tst_hall_runs.moc"
