// The host's terminal, switch and schedule tables backed up from a client (the client's copy
// replaces the host's, all of it or nothing, and the maps follow) and restored to it.
#include "handler_fixture.h"

#include "m_switch.h"

#include "manager_mediashow.pb.h"

using namespace handlerfixture;

namespace {

// The host's software identifier, set in initTestCase; the switch and terminal backups in these
// tests are sent under it to be accepted, and restores echo it back in their replies.
const char* const kHostId = "主机-T";
// Address of the client that sends every table request; it is not one of the terminals in any
// table.
const QString kClient = QStringLiteral("127.0.0.7");
// The one terminal the host starts with; the first terminal backup drops it, after which its hello
// is answered 800.
const QString kOldTerminal = QStringLiteral("127.0.0.2");
// Terminals brought in by backups; the tests expect ipv4(kNewA) listed before ipv4(kNewB) in the
// terminal map's keys and in the status list.
const QString kNewA = QStringLiteral("127.0.0.11");
const QString kNewB = QStringLiteral("127.0.0.12");

// Request types for backup, restore, hello and the terminal status list, as sent to the host.
constexpr quint32 kTerminalBackup = 0x4001000b;
constexpr quint32 kSwitchBackup = 0x4001000c;
constexpr quint32 kTerminalRestore = 0x4001000e;
constexpr quint32 kSwitchRestore = 0x4001000f;
constexpr quint32 kScheduleBackup = 0x40010031;
constexpr quint32 kScheduleRestore = 0x40010032;
constexpr quint32 kHello = 0x30010001;
constexpr quint32 kStatusList = 0x50050005;

// Log texts the host writes with status 500 and 706; tests compare them against the rows logged
// for refused requests.
const QString k500 = QStringLiteral("服务器端新增数据存储失败！");
const QString k706 = QStringLiteral("中控主机软件标识不匹配！");

// Builds a message with only software_id set and serialises it; used both as a restore request and
// as the expected body of backup replies.
template <typename Message>
QByteArray identified(const char* id)
{
    Message message;
    message.set_software_id(id);
    return bytes(message);
}

protobuf_Data::Switch_Config switchRow(quint32 sn, int i)
{
    protobuf_Data::Switch_Config s;
    s.set_sn(sn);
    s.set_switch_name(QStringLiteral("射灯%1").arg(i).toStdString());
    s.set_switch_type(2 + quint32(i));
    s.set_open_cmd(QStringLiteral("A0%1").arg(i).toStdString());
    s.set_close_cmd(QStringLiteral("B0%1").arg(i).toStdString());
    s.set_ip_com_adress(QStringLiteral("192.168.1.%1").arg(40 + i).toStdString());
    s.set_port_baudrate(5000 + quint32(i));
    s.set_area_name(i < 2 ? "一号厅" : "二号厅");
    s.set_remark(QStringLiteral("备注%1").arg(i).toStdString());
    s.set_function_number(1u << i);
    s.set_is_open(i == 1);
    return s;
}

// Row i gets sns.at(i), so {7, 8, 9} sends rows 0 to 2 with sn 7, 8 and 9 in that order.
QByteArray switchBackup(const char* id, const QList<quint32>& sns)
{
    protobuf_Data::Switch_Config1 list;
    list.set_software_id(id);
    for (int i = 0; i < sns.size(); ++i)
        *list.add_switch_array() = switchRow(sns.at(i), i);
    return bytes(list);
}

// The MAC ends in sn % 10 (sn 4 gives "aa:bb:cc:dd:ee:04"), the address is set both as a number
// and as text, and the update time is offset by sn so each row differs.
protobuf_Data::Terminal_Config terminalRow(quint32 sn, const QString& name, const QString& address)
{
    protobuf_Data::Terminal_Config t;
    t.set_sn(sn);
    t.set_terminal_name(name.toStdString());
    t.set_mac("aa:bb:cc:dd:ee:0" + std::to_string(sn % 10));
    t.set_ipv4(ipv4(address));
    t.set_ipv4_adress(address.toStdString());
    t.set_lastupdatetime(1700000000u + sn);
    t.set_serial_port_array("COM3");
    return t;
}

// Rows go into the list in the order given, so tests control the order the host receives them in.
QByteArray terminalBackup(const char* id, const QList<protobuf_Data::Terminal_Config>& rows)
{
    protobuf_Data::Terminal_Config1 list;
    list.set_software_id(id);
    for (const protobuf_Data::Terminal_Config& r : rows)
        *list.add_terminal_array() = r;
    return bytes(list);
}

// A hello as a terminal sends it, claiming the given address; the device id is the same for every
// caller.
QByteArray hello(const QString& address)
{
    protobuf_Data::Request_sn request;
    request.set_device_id("aa:bb:cc:dd:ee:01");
    request.set_ip_address(address.toStdString());
    return bytes(request);
}

// "address name status online" per entry of a status list.
QStringList statusEntries(const QByteArray& payload)
{
    // A body that does not parse yields one recognisable entry, so the comparison fails with a
    // readable message instead of an empty list.
    protobuf_Data::status_Terminal2 list;
    if (!MessageIo::parse(list, payload))
        return {QStringLiteral("does not parse")};
    QStringList entries;
    // is_online goes through the integer arg(), so an offline entry ends in "0".
    for (const protobuf_Data::status_Terminal& entry : list.status_array())
        entries << QStringLiteral("%1 %2 %3 %4")
                       .arg(QHostAddress(entry.terminal_id()).toString(), QString::fromStdString(entry.terminal_name()),
                            QString::fromStdString(entry.status_name()))
                       .arg(entry.is_online());
    return entries;
}

// The schedule's own sn and the timer_sn its points carry are separate arguments, so a test can
// send points linked to a different number (99 below) and see the host relink them. is_start_im is
// always the negation of atStart.
protobuf_Data::Timer_Control_Data schedule(quint32 sn, const char* name, bool atStart, quint32 pointsTimerSn)
{
    protobuf_Data::Timer_Control_Data t;
    t.set_sn(sn);
    t.set_timer_name(name);
    t.set_point_number(2);
    t.set_exec_start_time(0x12345);
    t.set_is_exec_start_time(atStart);
    t.set_is_start_im(!atStart);
    t.set_lastupdatetime(0x8000000000000005ull);
    t.set_validate_date(20261214);
    // Points are sent with sn 2 first, then sn 1, so that a restore listing them by ascending sn
    // shows a visible reorder; each interval is sn * 1000 and each command text ends with the name
    // and the point's sn.
    for (quint32 pointSn : {2u, 1u}) {
        protobuf_Data::Point_Timer_Data* p = t.add_point_array();
        p->set_sn(pointSn);
        p->set_timer_sn(pointsTimerSn);
        p->set_timer_interval(pointSn * 1000);
        p->set_ip_cmd_array(QStringLiteral("1♀192.168.1.30♀8000♀%1%2").arg(QLatin1String(name)).arg(pointSn).toStdString());
    }
    return t;
}

// Sent under a fixed identifier that differs from kHostId; the schedule tests still expect the
// backup answered 200 and the reply to carry kHostId.
QByteArray scheduleBackup(const QList<protobuf_Data::Timer_Control_Data>& schedules)
{
    protobuf_Data::Timer_Control1 list;
    list.set_software_id("客户端");
    for (const protobuf_Data::Timer_Control_Data& s : schedules)
        *list.add_timer_array() = s;
    return bytes(list);
}

}  // namespace

// One host and one client serve every test function in turn, so each test first stores the table
// state it depends on rather than relying on an earlier test's leftovers.
class TestHostTables : public QObject
{
    Q_OBJECT
private:
    // Started once in initTestCase; its tables and in-memory maps persist from one test function
    // to the next.
    Host m_host;
    // Created in initTestCase and deleted in cleanupTestCase.
    Client* m_client = nullptr;

    Reply ask(quint32 type, const QByteArray& payload) { return m_client->ask(type, payload); }

    // Reads the terminal map's keys while holding the environment's record-map lock.
    static QList<quint32> terminalKeys()
    {
        QMutexLocker locker(&SysEnvironment::instance()->recordMapsLock());
        return SysEnvironment::instance()->terminals()->keys();
    }
    // A snapshot taken before and after a request lets a test compare the switch map as a value.
    static SwitchRecords switchMap() { return SysEnvironment::instance()->switchesSnapshot(); }

private slots:
    // The host starts knowing only kOldTerminal; the software id is set after start, before any
    // request is sent.
    void initTestCase()
    {
        QVERIFY(m_host.start({{kOldTerminal, QStringLiteral("展台一")}}));
        SysEnvironment::instance()->setSoftware_ID(QString::fromUtf8(kHostId));
        m_client = new Client(kClient);
        QVERIFY(m_client->connected());
    }

    void cleanupTestCase() { delete m_client; }

    // ---- switches ----

    void switchBackupNumbersAnewAndReloadsTheMap()
    {
        // The log mark and the current second bound what briefLogsAfter returns, so only rows
        // written by the requests below are compared.
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // Switches sent with sn 7, 8 and 9; the map checks below show they are stored as 1, 2 and
        // 3.
        const Reply backedUp = ask(kSwitchBackup, switchBackup(kHostId, {7, 8, 9}));
        QCOMPARE(backedUp.status, quint16(200));
        // A successful backup is answered with a Switch_Config2 carrying the host's identifier.
        QCOMPARE(backedUp.payload.toHex(' '), identified<protobuf_Data::Switch_Config2>(kHostId).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Bak_Switch", 200, QStringLiteral("成功备份智能开关配置数据！"))});

        // "fens##2" must switch the second switch sent, so the map holds the new numbers.
        const SwitchRecords map = switchMap();
        // The sent sn values are discarded: rows are renumbered 1 to 3 in the order sent, so map
        // entry 2 is row 1, "射灯1".
        QCOMPARE(map.keys(), (QList<int>{1, 2, 3}));
        QCOMPARE(map.value(2)->switchName(), QStringLiteral("射灯1"));

        // A restore asked with an empty identifier is answered under the host's own identifier.
        const Reply restored = ask(kSwitchRestore, identified<protobuf_Data::Switch_Config2>(""));
        QCOMPARE(restored.status, quint16(200));
        protobuf_Data::Switch_Config1 expected;
        expected.set_software_id(kHostId);
        // Expected rows carry sn i + 1, the renumbering seen above, with every other field as
        // sent.
        for (int i = 0; i < 3; ++i) {
            protobuf_Data::Switch_Config* s = expected.add_switch_array();
            *s = switchRow(quint32(i + 1), i);
            s->set_is_open(false);  // the open state is not stored
        }
        QCOMPARE(restored.payload.toHex(), bytes(expected).toHex());

        // A restore asked under another identifier returns the same rows and echoes that
        // identifier instead of the host's.
        expected.set_software_id("其他");
        QCOMPARE(ask(kSwitchRestore, identified<protobuf_Data::Switch_Config2>("其他")).payload.toHex(),
                 bytes(expected).toHex());
    }

    // Another host's tables are not taken, and an identifier left empty is another host's.
    void foreignBackupStoresNothing_data()
    {
        // Each row picks which table is backed up and which identifier the backup claims.
        QTest::addColumn<bool>("terminals");
        QTest::addColumn<QByteArray>("id");
        QTest::newRow("switches, another host") << false << QByteArray("别的主机");
        QTest::newRow("switches, no identifier") << false << QByteArray();
        QTest::newRow("terminals, another host") << true << QByteArray("别的主机");
        QTest::newRow("terminals, no identifier") << true << QByteArray();
    }
    // Table contents, terminal keys and switch map are captured before the refused backup and
    // compared afterwards; all three must be unchanged.
    void foreignBackupStoresNothing()
    {
        QFETCH(bool, terminals);
        QFETCH(QByteArray, id);
        const QString table = terminals ? QStringLiteral("T_Terminal") : QStringLiteral("T_AI_Switch");
        const QStringList before = tableDump(table);
        const QList<quint32> terminalsBefore = terminalKeys();
        const SwitchRecords switchesBefore = switchMap();

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused =
            terminals ? ask(kTerminalBackup, terminalBackup(id.constData(), {terminalRow(1, QStringLiteral("外来"), kNewA)}))
                      : ask(kSwitchBackup, switchBackup(id.constData(), {1}));
        // 706 is the status for an identifier that does not match the host's.
        QCOMPARE(refused.status, quint16(706));
        protobuf_Data::Switch_Config2 echo;  // the terminal reply has the same shape
        echo.set_software_id(id.toStdString());
        // The refusal echoes the identifier exactly as sent, including an empty one.
        QCOMPARE(refused.payload.toHex(' '), bytes(echo).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow(terminals ? "Msg_Bak_Terminal" : "Msg_Bak_Switch", 706, k706)});
        QCOMPARE(tableDump(table), before);
        QCOMPARE(terminalKeys(), terminalsBefore);
        QCOMPARE(switchMap(), switchesBefore);
    }

    // ---- terminals ----

    void terminalBackupReplacesTableAndMap()
    {
        // Connected and online before the backup; offline after it until it says hello again.
        Client connectedTerminal(kNewB);
        // Connected from kNewB before the backup so the test can show the backup marks it offline
        // despite the open link.
        QVERIFY(connectedTerminal.connected());

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // Rows are sent as sn 4 then sn 0; the row with sn 0 is stored as 5, one past the 4, while
        // the row with sn 4 keeps its number.
        const Reply backedUp = ask(kTerminalBackup, terminalBackup(kHostId, {terminalRow(4, QStringLiteral("新展台乙"), kNewB),
                                                                             terminalRow(0, QStringLiteral("新展台甲"), kNewA)}));
        QCOMPARE(backedUp.status, quint16(200));
        QCOMPARE(backedUp.payload.toHex(' '), identified<protobuf_Data::Terminal_Config2>(kHostId).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Bak_Terminal", 200, QStringLiteral("成功备份智能终端配置数据！"))});
        QCOMPARE(scalar(QStringLiteral("select group_concat(sn||'='||terminal_name) from "
                                       "(select sn, terminal_name from T_Terminal order by sn)"))
                     .toString(),
                 QStringLiteral("4=新展台乙,5=新展台甲"));

        // Map keys are the numeric addresses of the new rows; kOldTerminal's key is gone.
        QCOMPARE(terminalKeys(), (QList<quint32>{ipv4(kNewA), ipv4(kNewB)}));
        // Both new terminals are registered even though only kNewB has a connection.
        QVERIFY(m_host.terminal(kNewA)->isRegistered());
        QVERIFY(m_host.terminal(kNewB)->isRegistered());
        // Both entries end in 0: the backup leaves kNewB offline until it says hello again.
        QCOMPARE(statusEntries(ask(kStatusList, QByteArray()).payload),
                 (QStringList{QStringLiteral("127.0.0.11 新展台甲 无状态！ 0"),
                              QStringLiteral("127.0.0.12 新展台乙 无状态！ 0")}));

        // A new terminal is known by its address; one that was dropped is not.
        protobuf_Data::Request_sn2 answer;
        // A hello from kNewB is answered with the name from the new table and brings it online.
        const Reply welcomed = connectedTerminal.ask(kHello, hello(kNewB));
        QCOMPARE(welcomed.status, quint16(200));
        QVERIFY(MessageIo::parse(answer, welcomed.payload));
        QCOMPARE(QString::fromStdString(answer.terminal_name()), QStringLiteral("新展台乙"));
        QVERIFY(m_host.terminal(kNewB)->isOnline());
        Client dropped(kOldTerminal);
        QVERIFY(dropped.connected());
        // The dropped terminal can still connect, but its hello is refused with 800.
        QCOMPARE(dropped.ask(kHello, hello(kOldTerminal)).status, quint16(800));
    }

    // Rows whose address text is no address: none is known by an address (none displaces another),
    // and the status list still names every one of them, first (as number 0), then the others.
    void terminalBackupWithRowsWithoutAnAddress()
    {
        // Row 2's address text does not parse and row 4's is empty; both are stored but neither
        // becomes a map key.
        const Reply backedUp = ask(kTerminalBackup, terminalBackup(kHostId, {terminalRow(1, QStringLiteral("甲"), kNewB),
                                                                             terminalRow(2, QStringLiteral("无址一"), QStringLiteral("not an address")),
                                                                             terminalRow(3, QStringLiteral("乙"), kNewA),
                                                                             terminalRow(4, QStringLiteral("无址二"), QString())}));
        QCOMPARE(backedUp.status, quint16(200));
        QCOMPARE(terminalKeys(), (QList<quint32>{ipv4(kNewA), ipv4(kNewB)}));
        QCOMPARE(statusEntries(ask(kStatusList, QByteArray()).payload),
                 (QStringList{QStringLiteral("0.0.0.0 无址一 无状态！ 0"), QStringLiteral("0.0.0.0 无址二 无状态！ 0"),
                              QStringLiteral("127.0.0.11 乙 无状态！ 0"), QStringLiteral("127.0.0.12 甲 无状态！ 0")}));
    }

    // A first backup stores one row (sn 6, kNewA); a second that gives sn 3 twice is refused with
    // 500, leaving the table, the keys and the very same record object in place.
    void terminalBackupWithRepeatedSnKeepsTableAndMap()
    {
        QCOMPARE(ask(kTerminalBackup, terminalBackup(kHostId, {terminalRow(6, QStringLiteral("甲"), kNewA)})).status,
                 quint16(200));
        const QStringList before = tableDump(QStringLiteral("T_Terminal"));
        M_Terminal* record = m_host.terminal(kNewA);

        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = ask(kTerminalBackup, terminalBackup(kHostId, {terminalRow(3, QStringLiteral("乙"), kNewA),
                                                                           terminalRow(3, QStringLiteral("丙"), kNewB)}));
        QCOMPARE(refused.status, quint16(500));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Bak_Terminal", 500, k500)});
        QCOMPARE(tableDump(QStringLiteral("T_Terminal")), before);
        QCOMPARE(terminalKeys(), QList<quint32>{ipv4(kNewA)});
        // Comparing pointers shows the record was not rebuilt, not merely that an equal one
        // exists.
        QCOMPARE(m_host.terminal(kNewA), record);
    }

    // An empty backup is accepted with 200 and clears both the table and the map, so a terminal
    // known a moment earlier is refused 800 on hello.
    void emptyTerminalBackupEmptiesTableAndMap()
    {
        QCOMPARE(ask(kTerminalBackup, terminalBackup(kHostId, {terminalRow(6, QStringLiteral("甲"), kNewA)})).status,
                 quint16(200));
        QCOMPARE(ask(kTerminalBackup, terminalBackup(kHostId, {})).status, quint16(200));
        QCOMPARE(scalar(QStringLiteral("select count(*) from T_Terminal")).toInt(), 0);
        QCOMPARE(terminalKeys(), QList<quint32>{});
        Client former(kNewA);
        QVERIFY(former.connected());
        QCOMPARE(former.ask(kHello, hello(kNewA)).status, quint16(800));
    }

    // Without an identifier the restore answers under the host's; under another, it echoes that
    // one.
    void terminalRestore_data()
    {
        QTest::addColumn<QByteArray>("askedAs");
        QTest::addColumn<QByteArray>("answeredAs");
        QTest::newRow("without an identifier") << QByteArray() << QByteArray(kHostId);
        QTest::newRow("under another identifier") << QByteArray("其他") << QByteArray("其他");
    }
    void terminalRestore()
    {
        QFETCH(QByteArray, askedAs);
        QFETCH(QByteArray, answeredAs);
        // Non-consecutive sn values 2 and 9 are nonzero, so they are kept as sent, and the restore
        // must return exactly these rows.
        const QList<protobuf_Data::Terminal_Config> rows{terminalRow(2, QStringLiteral("甲"), kNewA),
                                                         terminalRow(9, QStringLiteral("乙"), kNewB)};
        QCOMPARE(ask(kTerminalBackup, terminalBackup(kHostId, rows)).status, quint16(200));
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply restored = ask(kTerminalRestore, identified<protobuf_Data::Terminal_Config2>(askedAs.constData()));
        QCOMPARE(restored.status, quint16(200));
        // Compared byte for byte against a backup built from the same rows, so order and every
        // field must match.
        QCOMPARE(restored.payload.toHex(), terminalBackup(answeredAs.constData(), rows).toHex());
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Restore_Terminal", 200, QStringLiteral("成功恢复智能终端数据！"))});
    }

    // ---- schedules ----

    // A schedule sent without an sn gets one, and its points follow it; every field comes back.
    void scheduleBackupThenRestore()
    {
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // "早" is sent with sn 5 and points linked to 5; "晚" is sent with sn 0 and points linked to
        // 99. The host gives "晚" sn 6 and relinks its points to 6.
        const Reply backedUp = ask(kScheduleBackup, scheduleBackup({schedule(5, "早", false, 5), schedule(0, "晚", true, 99)}));
        QCOMPARE(backedUp.status, quint16(200));
        // A successful schedule backup is answered under kHostId, not the identifier it was sent
        // under.
        QCOMPARE(backedUp.payload.toHex(' '), identified<protobuf_Data::Timer_Control2>(kHostId).toHex(' '));

        const Reply restored = ask(kScheduleRestore, identified<protobuf_Data::Timer_Control2>(kHostId));
        QCOMPARE(restored.status, quint16(200));
        protobuf_Data::Timer_Control1 expected;
        expected.set_software_id(kHostId);
        *expected.add_timer_array() = schedule(5, "早", false, 5);
        *expected.add_timer_array() = schedule(6, "晚", true, 6);
        // The points were numbered 1 to 4 in the order sent and come back by ascending sn.
        quint32 id = 1;
        // Ids follow send order: "早"'s point sn 2 gets id 1 and sn 1 gets id 2, "晚"'s get 3 and 4;
        // the swap then puts sn 1 first, e.g. (sn 1, id 2), (sn 2, id 1).
        for (protobuf_Data::Timer_Control_Data& t : *expected.mutable_timer_array()) {
            t.mutable_point_array(0)->set_id(id++);
            t.mutable_point_array(1)->set_id(id++);
            t.mutable_point_array()->SwapElements(0, 1);
        }
        protobuf_Data::Timer_Control1 got;
        QVERIFY(MessageIo::parse(got, restored.payload));
        // DebugString comparison shows the differing field on failure, where a byte comparison
        // would not.
        QCOMPARE(QString::fromStdString(got.DebugString()), QString::fromStdString(expected.DebugString()));
        // Backup and restore each write one row, in that order.
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 (QStringList{logRow("Msg_Bak_Timer_Contrl", 200, QStringLiteral("成功备份定时控制器配置数据！")),
                              logRow("Msg_Restore_Timer_Control", 200, QStringLiteral("成功恢复定时控制器数据！"))}));
    }

    // Keys are unsigned 32-bit numbers end to end: nothing above 2^31 is renumbered.
    void scheduleKeysRoundTrip_data()
    {
        QTest::addColumn<quint32>("sn");
        QTest::addColumn<quint32>("pointId");
        QTest::addColumn<quint32>("pointSn");
        QTest::newRow("schedule sn 3000000000") << 3000000000u << 5u << 1u;
        QTest::newRow("point ids from 2147483648") << 7u << 2147483648u << 1u;
        QTest::newRow("point sn across 2^31") << 8u << 9u << 2147483647u;
        // With pointSn and pointId at 4294967294, the +1 values set below reach 4294967295.
        QTest::newRow("the largest keys") << 4294967295u << 4294967294u << 4294967294u;
    }
    void scheduleKeysRoundTrip()
    {
        QFETCH(quint32, sn);
        QFETCH(quint32, pointId);
        QFETCH(quint32, pointSn);
        // Points are linked to the schedule's own sn, so nothing is relinked and every key should
        // come back as sent.
        protobuf_Data::Timer_Control_Data sent = schedule(sn, "夜", true, sn);
        // The first point gets pointSn + 1 and the second pointSn, so points go in descending; for
        // "point sn across 2^31" that is 2147483648 then 2147483647.
        sent.mutable_point_array(0)->set_sn(pointSn + 1);
        sent.mutable_point_array(0)->set_id(pointId + 1);
        sent.mutable_point_array(1)->set_sn(pointSn);
        sent.mutable_point_array(1)->set_id(pointId);
        QCOMPARE(ask(kScheduleBackup, scheduleBackup({sent})).status, quint16(200));
        // Read back as a 64-bit integer and compared with the unsigned sn, so a key stored as a
        // negative value fails here.
        QCOMPARE(scalar(QStringLiteral("select sn from T_Timer_Control")).toLongLong(), qint64(sn));

        const Reply restored = ask(kScheduleRestore, identified<protobuf_Data::Timer_Control2>(kHostId));
        QCOMPARE(restored.status, quint16(200));
        protobuf_Data::Timer_Control1 expected;
        expected.set_software_id(kHostId);
        *expected.add_timer_array() = sent;
        expected.mutable_timer_array(0)->mutable_point_array()->SwapElements(0, 1);  // by ascending sn
        protobuf_Data::Timer_Control1 got;
        QVERIFY(MessageIo::parse(got, restored.payload));
        QCOMPARE(QString::fromStdString(got.DebugString()), QString::fromStdString(expected.DebugString()));
    }

    // Both an empty schedule list and a list repeating an sn are refused.
    void refusedScheduleBackupKeepsTables_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("no schedules") << scheduleBackup({});
        QTest::newRow("an sn given twice") << scheduleBackup({schedule(2, "甲", true, 2), schedule(2, "乙", true, 2)});
    }
    void refusedScheduleBackupKeepsTables()
    {
        QFETCH(QByteArray, request);
        // One schedule is stored first, so there is data that the refused backup must leave
        // untouched.
        QCOMPARE(ask(kScheduleBackup, scheduleBackup({schedule(0, "旧", true, 0)})).status, quint16(200));
        const QStringList schedules = tableDump(QStringLiteral("T_Timer_Control"));
        const QStringList points = tableDump(QStringLiteral("T_Point_Timer"));
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = ask(kScheduleBackup, request);
        QCOMPARE(refused.status, quint16(500));
        // The refusal still carries kHostId in its reply.
        QCOMPARE(refused.payload.toHex(' '), identified<protobuf_Data::Timer_Control2>(kHostId).toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Bak_Timer_Contrl", 500, k500)});
        QCOMPARE(tableDump(QStringLiteral("T_Timer_Control")), schedules);
        QCOMPARE(tableDump(QStringLiteral("T_Point_Timer")), points);
    }

    // A foreign identifier gets 400 and logs an empty text; after both tables are recreated, a
    // restore with the host's identifier gets 500.
    void scheduleRestoreRefusals()
    {
        QCOMPARE(ask(kScheduleBackup, scheduleBackup({schedule(0, "旧", true, 0)})).status, quint16(200));
        // Both refusals answer with a list carrying kHostId and no schedules.
        const QByteArray noSchedules = identified<protobuf_Data::Timer_Control1>(kHostId);

        int mark = logMark();
        qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply foreign = ask(kScheduleRestore, identified<protobuf_Data::Timer_Control2>("别的主机"));
        QCOMPARE(foreign.status, quint16(400));
        QCOMPARE(foreign.payload.toHex(' '), noSchedules.toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Restore_Timer_Control", 400, QString())});

        QVERIFY(Helper_Sql::instance()->recreateTimerTable());
        QVERIFY(Helper_Sql::instance()->recreateTimerPointTable());
        mark = logMark();
        since = QDateTime::currentSecsSinceEpoch();
        const Reply empty = ask(kScheduleRestore, identified<protobuf_Data::Timer_Control2>(kHostId));
        QCOMPARE(empty.status, quint16(500));
        QCOMPARE(empty.payload.toHex(' '), noSchedules.toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_Restore_Timer_Control", 500, k500)});
    }
};

// Runs the test object without a GUI application.
QTEST_GUILESS_MAIN(TestHostTables)
#include "tst_host_tables.moc"
