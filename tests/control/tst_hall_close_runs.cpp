// Closing the hall on short timings, against real terminals in namespaces of their own: a
// terminal row whose address is this PC (its addresses on two subnets, loopback, a broadcast of
// its own subnets, multicast, whatever the spelling) is never sent the shutdown datagram; a
// terminal is reached at the address its connection comes from, whatever its hello claims; a
// row's address text with padded parts is read as decimal, never octal; and a closing run's stop
// or finish does nothing to a later run. This test's namespace is the host;
// everything the host hears on its own UDP 6123 reaches its catalogue, where "OPOF0101##" would
// power it off.
#include "captured_log.h"
#include "fake_terminal.h"
#include "framecodec.h"
#include "hall_control.h"
#include "hall_network.h"
#include "hall_runs_fixture.h"
#include "helper_sql.h"
#include "hosthandlertable.h"
#include "m_terminal.h"
#include "powercontrol.h"
#include "sysenvironment.h"
#include "udp_server.h"

#include "manager_mediashow.pb.h"

#include <QMutexLocker>
#include <QSemaphore>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

namespace {

// Long enough for a case to hold the server thread before the first check.
constexpr int kCheckMs = 1000;
constexpr int kPauseMs = 100;
constexpr quint16 kCloseListPort = 47030;
const QString kHostAddress = HallNetwork::address(1);
// Not .9 or .16: a padded .011 or .020 misread as octal would name them, and PCs stand there.
const QString kSecondAddress = HallNetwork::address(8);
constexpr int kRealTerminal = 21;
const QString kOtherSubnetAddress = QStringLiteral("203.0.113.1");
const QString kShutdownHex = QStringLiteral("4F504F46303130312323");
const QString kSelfRowName = QStringLiteral("SelfRow");
const QString kNoAddressWarning = QStringLiteral("终端地址不是IPv4地址，不发送关机指令：");
const QString kOwnAddressWarning = QStringLiteral("终端地址是本机地址，不发送关机指令：");
const QString kCaseRowName = QStringLiteral("CaseRow");
constexpr quint32 kHelloType = 0x30010001;

// A terminal's hello as its slave sends it, claiming an address.
QByteArray helloFrame(const QString& claimedAddress)
{
    protobuf_Data::Request_sn hello;
    hello.set_device_id("02:00:00:00:00:99");
    hello.set_ip_address(claimedAddress.toStdString());
    std::string payload;
    hello.SerializeToString(&payload);
    return FrameCodec::requestFrame(FrameCodec::kNoSession, kHelloType, 1,
                                    QByteArray(payload.data(), int(payload.size())));
}

// Holds the process-wide database lock on a thread of its own until released: the UDP server's
// thread stops at the operation row of its next datagram.
class DatabaseHold
{
public:
    DatabaseHold()
        : m_thread(QThread::create([this] {
              QMutexLocker lock(&Helper_Sql::mutex());
              m_holding.release();
              m_release.acquire();
          }))
    {
        m_thread->start();
    }
    ~DatabaseHold()
    {
        release();
        m_thread->wait();
    }
    bool waitHolding() { return m_holding.tryAcquire(1, 30000); }
    void release()
    {
        if (!m_released) {
            m_released = true;
            m_release.release();
        }
    }

private:
    QSemaphore m_holding;
    QSemaphore m_release;
    bool m_released = false;
    std::unique_ptr<QThread> m_thread;
};

}  // namespace

class TestHallCloseRuns : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    HallNetwork m_network;
    QElapsedTimer m_clock;
    SysEnvironment* m_env = nullptr;
    std::unique_ptr<HallControl> m_control;
    RecordingPower m_power;
    std::unique_ptr<DatagramDevice> m_closeList;
    QStringList m_ownCommands;  // what the host's own UDP 6123 handed to its catalogue
    Udp_Server* m_server = nullptr;
    std::unique_ptr<FakeTerminal> m_terminal;  // kRealTerminal
    std::map<int, std::unique_ptr<FakeTerminal>> m_caseTerminals;  // by last byte

    void send(const QByteArray& datagram) { hallruns::sendToOwnPort(datagram); }
    int onlineInHostMap() const { return hallruns::onlineInHostMap(m_env); }
    int closeLists() const { return m_closeList->data.count(hallruns::kCloseListCommand); }

    // The terminal table holds the real terminal and, unless its text is null, one more row;
    // the real terminal holds its connection to the host again, and nothing else does.
    void useTerminalRows(const QString& extraText, const QString& extraName = kSelfRowName)
    {
        m_terminal->dropConnection();
        for (auto& pc : m_caseTerminals) {
            pc.second->dropConnection();
            pc.second->shutdowns.clear();
            pc.second->otherCommands.clear();
        }
        QTRY_COMPARE(onlineInHostMap(), 0);
        QSqlQuery query = Helper_Sql::instance()->newQuery();
        QVERIFY(query.exec(QStringLiteral("delete from T_Terminal")));
        M_Terminal real;
        real.setTerminalName(QStringLiteral("Real"));
        real.setIpv4Adress(HallNetwork::address(kRealTerminal));
        QVERIFY(Helper_Sql::instance()->insertTerminal(&real));
        if (!extraText.isNull()) {
            M_Terminal extra;
            extra.setTerminalName(extraName);
            extra.setIpv4Adress(extraText);
            QVERIFY(Helper_Sql::instance()->insertTerminal(&extra));
        }
        m_env->reloadTerminalMap();
        m_terminal->shutdowns.clear();
        m_terminal->otherCommands.clear();
        m_terminal->goOnline(QHostAddress(kHostAddress));
        QTRY_COMPARE_WITH_TIMEOUT(onlineInHostMap(), 1, 20000);
        m_ownCommands.clear();
        m_closeList->clear();
        m_power.clear();
    }

    // The address text the host's record of that terminal holds now.
    QString textInHostMap(quint32 key) const
    {
        QMutexLocker lock(&m_env->recordMapsLock());
        const QSharedPointer<M_Terminal> terminal = m_env->terminals()->value(key);
        return terminal ? terminal->ipv4Adress() : QString();
    }

    QString nameInHostMap(quint32 key) const
    {
        QMutexLocker lock(&m_env->recordMapsLock());
        const QSharedPointer<M_Terminal> terminal = m_env->terminals()->value(key);
        return terminal ? terminal->terminalName() : QString();
    }

    static bool addAddress(const QString& address)
    {
        return QProcess::execute(QStringLiteral("ip"), {QStringLiteral("address"), QStringLiteral("add"),
                                                        address + QStringLiteral("/24"), QStringLiteral("dev"),
                                                        QString::fromLatin1(HallNetwork::kBridge)})
               == 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_network.create(kHostAddress, &error), qPrintable(error));
        QVERIFY(addAddress(kSecondAddress));
        QVERIFY(addAddress(kOtherSubnetAddress));
        PowerControl::install(&m_power);

        Helper_Sql::setAppDir(m_dir.path());
        Helper_Sql* sql = Helper_Sql::instance();
        QVERIFY(sql->updateConfig(QStringLiteral("IS_SLAVE_MODEL"), "0", QStringLiteral("false"), 0));
        QVERIFY(hallruns::storeCloseList(kCloseListPort));

        m_env = SysEnvironment::instance();
        m_env->init(m_dir.path());
        QCOMPARE(SysEnvironment::localIpv4(), kHostAddress);
        // The terminals' hellos are answered as on a real host.
        QVERIFY(HostHandlerTable::install());
        m_control = std::make_unique<HallControl>(m_env);
        m_env->Refresh_button();

        m_closeList = std::make_unique<DatagramDevice>(kCloseListPort, m_clock);
        QVERIFY(m_closeList->isBound());
        connect(Udp_Server::instance(), &Udp_Server::Exec_Command, this, [this](const QString& hex) { m_ownCommands << hex; });
        m_server = hallruns::startServers({kCheckMs, kPauseMs, kPauseMs});
        QVERIFY(m_server);

        const int pc = m_network.addPc({HallNetwork::address(kRealTerminal)}, &error);
        QVERIFY2(pc >= 0, qPrintable(error));
        m_terminal = std::make_unique<FakeTerminal>(m_network, pc, m_clock, false);
        QVERIFY(m_terminal->listen());
        for (int lastByte : {4, 9, 11, 12, 16, 20}) {
            const int casePc = m_network.addPc({HallNetwork::address(lastByte)}, &error);
            QVERIFY2(casePc >= 0, qPrintable(error));
            auto terminal = std::make_unique<FakeTerminal>(m_network, casePc, m_clock, false);
            QVERIFY(terminal->listen());
            m_caseTerminals[lastByte] = std::move(terminal);
        }
        m_clock.start();
    }

    void cleanupTestCase()
    {
        m_server->stopServing(10000);
        QVERIFY(m_server->isFinished());
        PowerControl::install(nullptr);
    }

    // Strict IPv4 text: four decimal parts, blanks around them allowed, nothing else.
    // The real terminal gets its one datagram; the row that is this PC gets none, nor does any
    // broadcast or multicast go out (the real terminal would hear it too), and the host's own
    // port hears nothing. The row is named once in the log.
    void closingNeverReachesThisHost_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("loopback") << "127.0.0.1";
        QTest::newRow("loopback, another address") << "127.1.2.3";
        QTest::newRow("own address with a trailing blank") << kHostAddress + QLatin1Char(' ');
        QTest::newRow("own address in short form") << "198.51.25601";
        QTest::newRow("own subnet's broadcast") << "198.51.100.255";
        QTest::newRow("limited broadcast") << "255.255.255.255";
        QTest::newRow("all-hosts multicast") << "224.0.0.1";
        QTest::newRow("another own address") << kSecondAddress;
        QTest::newRow("own address on another subnet") << kOtherSubnetAddress;
        QTest::newRow("that subnet's broadcast") << "203.0.113.255";
        QTest::newRow("any address") << "0.0.0.0";
    }

    void closingNeverReachesThisHost()
    {
        QFETCH(QString, address);
        useTerminalRows(address);
        QStringList named;
        {
            CapturedLog log;
            send("OPBG0101##");
            QTRY_COMPARE_WITH_TIMEOUT(closeLists(), 1, 10000);
            named = log.holding(kSelfRowName);
        }
        QCOMPARE(m_terminal->shutdowns.size(), 1);
        QCOMPARE(m_terminal->otherCommands, QList<QByteArray>());
        QCOMPARE(m_ownCommands.filter(kShutdownHex), QStringList());
        QCOMPARE(m_power.calls(), QStringList());
        QCOMPARE(named.size(), 1);
        QVERIFY2(named.first().contains(kOwnAddressWarning) || named.first().contains(kNoAddressWarning),
                 qPrintable(named.first()));
    }

    // The resends at every check skip the row too, without naming it again.
    void theResendsSkipThisHostAsWell()
    {
        useTerminalRows(QStringLiteral("127.0.0.1"));
        m_terminal->setStaysOnline(true);
        QStringList named;
        {
            CapturedLog log;
            send("OPBG0101##");
            QTRY_COMPARE_WITH_TIMEOUT(closeLists(), 1, 30000);
            named = log.holding(kSelfRowName);
        }
        m_terminal->setStaysOnline(false);
        QCOMPARE(m_server->closeChecks(), Udp_Server::kMaxCloseChecks);
        QCOMPARE(m_terminal->shutdowns.size(), Udp_Server::kMaxCloseChecks);
        QCOMPARE(m_ownCommands.filter(kShutdownHex), QStringList());
        QCOMPARE(m_power.calls(), QStringList());
        QCOMPARE(named.size(), 1);
    }

    // A terminal is sent its shutdown datagram at the address its connection comes from (its
    // row's number), whatever its hello claimed, and the checks count it there: it goes offline
    // and the first check ends the run. A hello that claims an address of this PC marks a row
    // that must not be shut down: it is named once, sent nothing and left out of the count. A
    // claim that cannot be read strictly stops nothing. The real terminal beside it gets its
    // one datagram every time, and the host never powers itself off.
    void closingReachesATerminalByItsConnectionsAddress_data()
    {
        QTest::addColumn<QString>("rowText");
        QTest::addColumn<int>("pc");  // the PC that connects from the row's number
        QTest::addColumn<QString>("claimed");  // in its hello; null: no hello
        QTest::addColumn<int>("shutdowns");
        QTest::newRow("hello claims another address") << HallNetwork::address(12) << 12 << "198.51.100.88" << 1;
        QTest::newRow("hello claims no address") << HallNetwork::address(12) << 12 << "PC-12" << 1;
        QTest::newRow("hello claims this host in a loose spelling")
            << HallNetwork::address(12) << 12 << "198.51.25601" << 1;
        QTest::newRow("row text with a leading zero") << "198.51.100.04" << 4 << QString() << 1;
        QTest::newRow("hello claims this host's address") << HallNetwork::address(12) << 12 << kHostAddress << 0;
        QTest::newRow("hello claims loopback") << HallNetwork::address(12) << 12 << "127.0.0.1" << 0;
    }

    void closingReachesATerminalByItsConnectionsAddress()
    {
        QFETCH(QString, rowText);
        QFETCH(int, pc);
        QFETCH(QString, claimed);
        QFETCH(int, shutdowns);
        useTerminalRows(rowText, kCaseRowName);
        FakeTerminal& terminal = *m_caseTerminals.at(pc);
        const QString known = HallNetwork::address(pc);
        const quint32 key = QHostAddress(known).toIPv4Address();
        terminal.goOnline(QHostAddress(kHostAddress), claimed.isNull() ? QByteArray() : helloFrame(claimed));
        QTRY_COMPARE_WITH_TIMEOUT(onlineInHostMap(), 2, 20000);
        if (!claimed.isNull())
            QTRY_COMPARE_WITH_TIMEOUT(textInHostMap(key), claimed, 20000);
        QStringList named;
        {
            CapturedLog log;
            send("OPBG0101##");
            QTRY_COMPARE_WITH_TIMEOUT(closeLists(), 1, 30000);
            named = log.holding(kCaseRowName);
        }
        QCOMPARE(terminal.shutdowns.size(), shutdowns);
        QCOMPARE(terminal.otherCommands, QList<QByteArray>());
        QCOMPARE(m_terminal->shutdowns.size(), 1);
        QCOMPARE(m_server->closeChecks(), 1);
        QCOMPARE(m_ownCommands.filter(kShutdownHex), QStringList());
        QCOMPARE(m_power.calls(), QStringList());
        QCOMPARE(named.filter(kNoAddressWarning), QStringList());
        if (shutdowns > 0) {
            QCOMPARE(named.filter(kOwnAddressWarning), QStringList());
            QCOMPARE(named.filter(QStringLiteral("向") + known + QStringLiteral("===")).size(), 1);
        } else {
            QCOMPARE(named.filter(kOwnAddressWarning).size(), 1);
        }
    }

    // A row's address text is read one way wherever it becomes an address: the terminal map's
    // key, the connection matched with it and the closing datagram take a padded part as decimal.
    // Three parts, a hex part or any other form is no address: that row is sent nothing and named
    // once. No datagram reaches the PCs a padded part read as octal would name (.9, .16), nor any
    // other PC but the row's and the real terminal.
    void closingReadsPaddedRowsAsDecimal_data()
    {
        QTest::addColumn<QString>("rowText");
        QTest::addColumn<int>("pc");  // the PC that is the row's terminal; 0: none
        QTest::newRow("padded last part") << "198.51.100.011" << 11;
        QTest::newRow("020 is twenty") << "198.51.100.020" << 20;
        QTest::newRow("every part padded") << "198.051.100.011" << 11;
        QTest::newRow("three parts") << "198.51.11" << 0;
        QTest::newRow("hex part") << "0xc6.51.100.11" << 0;
    }

    void closingReadsPaddedRowsAsDecimal()
    {
        QFETCH(QString, rowText);
        QFETCH(int, pc);
        useTerminalRows(rowText, kCaseRowName);
        if (pc != 0) {
            // The terminal that connects from the row's address is the row's.
            m_caseTerminals.at(pc)->goOnline(QHostAddress(kHostAddress));
            QTRY_COMPARE_WITH_TIMEOUT(onlineInHostMap(), 2, 20000);
            QCOMPARE(nameInHostMap(QHostAddress(HallNetwork::address(pc)).toIPv4Address()), kCaseRowName);
        }
        QStringList named;
        {
            CapturedLog log;
            send("OPBG0101##");
            QTRY_COMPARE_WITH_TIMEOUT(closeLists(), 1, 30000);
            named = log.holding(kCaseRowName);
        }
        for (const auto& [lastByte, terminal] : m_caseTerminals) {
            QVERIFY2(terminal->shutdowns.size() == (lastByte == pc ? 1 : 0),
                     qPrintable(QStringLiteral("%1 shutdown datagrams to .%2").arg(terminal->shutdowns.size()).arg(lastByte)));
            QCOMPARE(terminal->otherCommands, QList<QByteArray>());
        }
        QCOMPARE(m_terminal->shutdowns.size(), 1);
        QCOMPARE(m_server->closeChecks(), 1);
        QCOMPARE(m_ownCommands.filter(kShutdownHex), QStringList());
        QCOMPARE(m_power.calls(), QStringList());
        QCOMPARE(named.filter(kOwnAddressWarning), QStringList());
        if (pc != 0) {
            QCOMPARE(named.filter(kNoAddressWarning), QStringList());
            QCOMPARE(named.filter(QStringLiteral("向") + HallNetwork::address(pc) + QStringLiteral("===")).size(), 1);
        } else {
            QCOMPARE(named.filter(kNoAddressWarning).size(), 1);
            QCOMPARE(named.filter(QStringLiteral("发送UDP指令OK")), QStringList());
        }
    }

    // The first run's finishing check asks for its timer to stop while the server thread is held
    // up (the check is made here, as the timer would make it); a second close command is read
    // before that stop is served. The second run still makes its checks and sends its own
    // close-hall list.
    void anOlderRunsStopLeavesTheNextRunAlone()
    {
        useTerminalRows(QString());
        send("OPBG0101##");
        QTRY_COMPARE(onlineInHostMap(), 0);
        {
            DatabaseHold hold;
            QVERIFY(hold.waitHolding());
            CapturedLog log;
            // Its operation row holds the server thread at the lock, and the check timer with it.
            send("RFCC0101##");
            QTRY_COMPARE(log.holding(QStringLiteral("RFCC0101##")).size(), 1);
            QCOMPARE(m_server->closeChecks(), 0);
            m_server->check_all_computer_Offline(m_server->closingRun());
            QTRY_COMPARE(closeLists(), 1);
            send("OPBG0101##");
            hold.release();
        }
        QTRY_COMPARE_WITH_TIMEOUT(closeLists(), 2, 10000);
        QCOMPARE(m_server->closeChecks(), 1);
        QCOMPARE(m_terminal->shutdowns.size(), 2);
        // Nothing more comes of either run.
        QTest::qWait(2 * kCheckMs + kPauseMs);
        QCOMPARE(closeLists(), 2);
    }
};

QTEST_GUILESS_MAIN(TestHallCloseRuns)
#include "tst_hall_close_runs.moc"
