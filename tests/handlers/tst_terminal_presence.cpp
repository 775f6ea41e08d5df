// A terminal's presence as the host sees it: the hello that refreshes its record and answers
// its settings, the status it reports, the initialisation list, and the status lists clients read.
#include "handler_fixture.h"

#include "m_switch.h"

#include "manager_center_control.pb.h"
#include "manager_mediashow.pb.h"

using namespace handlerfixture;

namespace {

// T1's address, which is also the address the test clients connect from; kStranger is absent from
// the host's terminal list.
const QString kT1 = QStringLiteral("127.0.0.1");
const QString kStranger = QStringLiteral("127.0.0.30");
// T1's mask as given to the host at start; replies to T1 carry it as their word until setMask
// changes it.
constexpr quint64 kT1Mask = 0x300;

// claimedAddress only fills the ip_address field; the host finds the terminal by the connection's
// address instead, as helloFromStranger checks.
QByteArray hello(const QString& claimedAddress)
{
    protobuf_Data::Request_sn request;
    request.set_device_id("aa:bb:cc:dd:ee:01");
    protobuf_Data::Multimedia_Control* media = request.add_cmd_array();
    media->set_medianame("片头");
    media->set_mediaarg(std::string("a\0b", 3));  // a zero byte inside the stored hello
    request.set_serial_port_array("COM1");
    request.set_screen_w(1920);
    request.set_screen_h(1080);
    request.set_ip_address(claimedAddress.toStdString());
    // Stored as is: 0x0200000a reads back as 33554442 in the initialisation list.
    request.set_version(0x0200000a);
    return bytes(request);
}

// Only from_session_id matters to the checks: the host echoes it as the list's to_session_id.
QByteArray statusListRequest(quint64 session)
{
    protobuf_Data::status_Terminal1 request;
    request.set_to_software_id("whatever");
    request.set_user_mobile("13800000000");
    request.set_from_session_id(session);
    return bytes(request);
}

// "id name status active online" per entry.
QStringList terminalEntries(const QByteArray& payload, quint64* session = nullptr)
{
    protobuf_Data::status_Terminal2 list;
    // A failed parse yields a single readable entry, so the QCOMPARE that follows fails showing it
    // rather than an empty list.
    if (!MessageIo::parse(list, payload))
        return {QStringLiteral("does not parse")};
    if (session)
        *session = list.to_session_id();
    QStringList entries;
    // terminal_id is the address as a 32-bit number, so QHostAddress turns it back into dotted
    // text.
    for (const protobuf_Data::status_Terminal& entry : list.status_array())
        entries << QStringLiteral("%1 %2 %3 %4 %5")
                       .arg(QHostAddress(entry.terminal_id()).toString(),
                            QString::fromStdString(entry.terminal_name()),
                            QString::fromStdString(entry.status_name()))
                       .arg(entry.is_active())
                       .arg(entry.is_online());
    return entries;
}

}  // namespace

// The slots run in declaration order and share one host and one stranger client, so records, masks
// and settings left by one test are seen by the next.
class TestTerminalPresence : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    // Connects from an address not in the host's terminal list; it is made in initTestCase and
    // freed in cleanupTestCase.
    Client* m_stranger = nullptr;

    Reply sayHello(Client& client, const QString& claimedAddress)
    {
        return client.ask(0x30010001, hello(claimedAddress));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({{QStringLiteral("192.168.1.20"), QStringLiteral("大厅"), 0},
                              {kT1, QStringLiteral("T1"), kT1Mask},
                              {QStringLiteral("10.0.0.2"), QStringLiteral("十号"), 0},
                              {QStringLiteral("9.255.255.255"), QStringLiteral("九号"), 0}}));
        SysEnvironment* env = SysEnvironment::instance();
        // These are the feature number and multicast list the hello answers read;
        // multicastMembership changes both, restores the number to 6 but leaves its last list in
        // place.
        env->setFunction_Number(6);
        env->setMulticast_Terminal_IPs(QStringLiteral("127.0.0.1, 192.168.1.11"));
        m_stranger = new Client(kStranger);
        QVERIFY(m_stranger->connected());
    }

    void cleanupTestCase() { delete m_stranger; }

    // Runs first: no terminal has said hello or connected yet.
    void terminalListFollowsHelloAndReport()
    {
        // The high bit is set, so the echo check covers all 64 bits.
        const quint64 session = Q_UINT64_C(0x8877665544332211);
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // The mark and the starting second bound the log rows to those written by this step alone.
        const int mark = logMark();
        Reply list = m_stranger->ask(0x50050005, statusListRequest(session));
        QCOMPARE(list.status, quint16(200));
        quint64 echoed = 0;
        // Unsigned numeric order: neither text order nor signed order.
        QCOMPARE(terminalEntries(list.payload, &echoed),
                 QStringList({"9.255.255.255 九号 状态未知 0 0", "10.0.0.2 十号 状态未知 0 0",
                              "127.0.0.1 T1 状态未知 0 0", "192.168.1.20 大厅 状态未知 0 0"}));
        QCOMPARE(echoed, session);
        // Exactly one log row: the list request writes one and nothing else does.
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Status_Terminal", 200, QStringLiteral("成功智能终端状态数据！"))});

        Client t1(kT1);
        QVERIFY(t1.connected());
        // The hello alone marks T1 as active and online; at this point no other test has greeted
        // it yet.
        QCOMPARE(sayHello(t1, kT1).status, quint16(200));
        list = m_stranger->ask(0x50050005, statusListRequest(1));
        QCOMPARE(terminalEntries(list.payload).at(2), QStringLiteral("127.0.0.1 T1 系统激活 1 1"));

        protobuf_Data::Status_Terminal report;
        report.set_status_name("关机");
        // The report gets no reply bytes. The next list shows the reported name with online 0,
        // whereas the report in statusReport keeps the terminal online.
        QCOMPARE(t1.exchange(0x3001000f, bytes(report)).size(), 0);
        list = m_stranger->ask(0x50050005, statusListRequest(2));
        QCOMPARE(terminalEntries(list.payload).at(2), QStringLiteral("127.0.0.1 T1 关机 1 0"));
    }

    void switchList()
    {
        struct SwitchSeed
        {
            const char* name;
            const char* area;
            const char* remark;
        };
        const SwitchSeed seeds[] = {{"射灯", "一号展区", "东墙"}, {"投影", "二号展区", ""}};
        QList<M_Switch*> switches;
        for (const SwitchSeed& seed : seeds) {
            auto* item = new M_Switch();
            item->setSwitchName(QString::fromUtf8(seed.name));
            item->setAreaName(QString::fromUtf8(seed.area));
            item->setRemark(QString::fromUtf8(seed.remark));
            switches << item;
        }
        // The two seeds are stored in order; the test frees its own items afterwards.
        QVERIFY(Helper_Sql::instance()->replaceSwitches(switches));
        qDeleteAll(switches);
        {
            // The record maps' lock is held while the switch map is read and an entry is changed.
            QMutexLocker locker(&SysEnvironment::instance()->recordMapsLock());
            QCOMPARE(SysEnvironment::instance()->switches()->size(), 2);
            // Key 2 is the second seed, which is why the list shows 投影 open and 射灯 closed.
            SysEnvironment::instance()->switches()->value(2)->setOpen(true);
        }

        protobuf_Data::status_Switch1 request;
        // Both halves of the 64-bit session are set, so a truncated echo would show.
        request.set_from_session_id(Q_UINT64_C(0xFFFFFFFF00000001));
        const Reply reply = m_stranger->ask(0x50050006, bytes(request));
        QCOMPARE(reply.status, quint16(200));
        protobuf_Data::status_Switch2 list;
        QVERIFY(MessageIo::parse(list, reply.payload));
        QCOMPARE(list.to_session_id(), Q_UINT64_C(0xFFFFFFFF00000001));
        QStringList entries;
        for (const protobuf_Data::status_Switch& entry : list.status_array())
            entries << QStringLiteral("%1 %2 %3 %4")
                           .arg(QString::fromStdString(entry.switch_name()),
                                QString::fromStdString(entry.terminal_name()),
                                QString::fromStdString(entry.switch_remark()))
                           .arg(entry.is_open());
        // The area name comes back in the terminal_name field; the empty remark leaves two spaces
        // before the open flag.
        QCOMPARE(entries, QStringList({"射灯 一号展区 东墙 0", "投影 二号展区  1"}));
    }

    void helloRefreshesRecordAndAnswersSettings()
    {
        Client t1(kT1);
        QVERIFY(t1.connected());
        const QByteArray request = hello(kT1);
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const int mark = logMark();
        const Reply reply = sayHello(t1, kT1);
        QCOMPARE(reply.status, quint16(200));
        // The word is T1's mask as given at start, because no test has changed it yet.
        QCOMPARE(reply.word, quint32(kT1Mask));
        // Compared as spaced hex so that a mismatch prints readably; the answer holds a multicast
        // address and ends with T1's name.
        QCOMPARE(reply.payload.toHex(' '), (hex("10 01 20 01 2a 09") + "224.0.0.2" + hex("30 a3 47 42 02") + "T1").toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Active", 200, QStringLiteral("成功发送智能终端激活数据！"))});

        // The row is found by the integer form of the connection's address, not by the claimed
        // text.
        QSqlQuery stored = query(QStringLiteral("select mac,screen_w,screen_h,version,is_activate,"
                                                "proto_multimedia_control,serial_port_array,lastUpdateTime "
                                                "from T_Terminal where ipv4=%1")
                                     .arg(ipv4(kT1)));
        QVERIFY(stored.next());
        QCOMPARE(stored.value(0).toString(), QStringLiteral("aa:bb:cc:dd:ee:01"));
        QCOMPARE(stored.value(1).toInt(), 1920);
        QCOMPARE(stored.value(2).toInt(), 1080);
        QCOMPARE(stored.value(3).toLongLong(), qint64(0x0200000a));
        QCOMPARE(stored.value(4).toInt(), 1);
        // The whole hello request is stored byte for byte, including the zero byte inside the
        // media argument.
        QCOMPARE(stored.value(5).toByteArray().toHex(' '), request.toHex(' '));
        QCOMPARE(stored.value(6).toString(), QStringLiteral("COM1"));
        // lastUpdateTime is in seconds, so it is at least the second taken before the hello.
        QVERIFY(stored.value(7).toLongLong() >= since);

        const M_Terminal* record = m_host.terminal(kT1);
        QCOMPARE(record->ipv4(), ipv4(kT1));
        // ipv4Adress keeps the claimed text, while ipv4 comes from the connection.
        QCOMPARE(record->ipv4Adress(), kT1);
        QCOMPARE(record->statusName(), QStringLiteral("系统激活"));
        QVERIFY(record->isOnline());
        QCOMPARE(record->updateIdArray(), kT1Mask);
    }

    // The claimed address is kept as text but never used to find the terminal.
    void helloFromStranger()
    {
        // mac and lastUpdateTime of every row are concatenated, so a change to any terminal's row
        // would show.
        const QVariantList before = {scalar("select group_concat(mac) from T_Terminal"),
                                     scalar("select group_concat(lastUpdateTime) from T_Terminal")};
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const int mark = logMark();
        const Reply reply = sayHello(*m_stranger, kT1);
        // Status 800 with no payload, word 0 and a log row with an empty message is the answer to
        // a connection whose address is not a known terminal.
        QCOMPARE(reply.status, quint16(800));
        QCOMPARE(reply.payload, QByteArray());
        QCOMPARE(reply.word, 0u);
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow("Msg_TM_Active", 800, QString())});
        QCOMPARE((QVariantList{scalar("select group_concat(mac) from T_Terminal"),
                               scalar("select group_concat(lastUpdateTime) from T_Terminal")}),
                 before);
    }

    void multicastMembership_data()
    {
        QTest::addColumn<int>("features");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("claimed");
        QTest::addColumn<bool>("member");
        // The rows expect membership only when the claimed address equals a whole comma-separated
        // entry once blanks are trimmed: a prefix, a suffix, an entry holding more text and an
        // empty address never match, and feature number 2 turns membership off.
        QTest::newRow("listed") << 6 << "127.0.0.1, 192.168.1.11" << "192.168.1.11" << true;
        QTest::newRow("blanks around the entry") << 6 << " 10.0.0.5 ,  192.168.1.11 ,1.1.1.1" << "192.168.1.11" << true;
        QTest::newRow("prefix of an entry") << 6 << "192.168.1.10,192.168.1.11" << "192.168.1.1" << false;
        QTest::newRow("suffix of an entry") << 6 << "192.168.1.10" << "2.168.1.10" << false;
        QTest::newRow("entry holds more") << 6 << "192.168.1.11/24" << "192.168.1.11" << false;
        QTest::newRow("empty address, empty entry") << 6 << "127.0.0.1,,192.168.1.11" << "" << false;
        QTest::newRow("multicast off") << 2 << "192.168.1.11" << "192.168.1.11" << false;
    }
    void multicastMembership()
    {
        QFETCH(int, features);
        QFETCH(QString, list);
        QFETCH(QString, claimed);
        QFETCH(bool, member);

        SysEnvironment::instance()->setFunction_Number(features);
        SysEnvironment::instance()->setMulticast_Terminal_IPs(list);
        Client t1(kT1);
        QVERIFY(t1.connected());
        const Reply reply = sayHello(t1, claimed);
        // The feature number is restored before the QCOMPAREs, because a failing compare returns
        // at once and would otherwise leave 2 set for the later tests.
        SysEnvironment::instance()->setFunction_Number(6);
        QCOMPARE(reply.status, quint16(200));
        protobuf_Data::Request_sn2 answer;
        QVERIFY(MessageIo::parse(answer, reply.payload));
        QCOMPARE(answer.is_multicast(), member);
        QCOMPARE(answer.is_multimedia_ff(), true);
        QCOMPARE(answer.main_mac(), std::string());
        // The claimed text is kept even when it is empty or matches no entry.
        QCOMPARE(m_host.terminal(kT1)->ipv4Adress(), claimed);
    }

    // The report answers nothing; the word it sets rides on the next reply that leaves it alone.
    void statusReport()
    {
        Client t1(kT1);
        QVERIFY(t1.connected());
        // A heartbeat's reply carries the current mask as its word.
        QCOMPARE(t1.heartbeat().word, quint32(kT1Mask));
        m_host.setMask(kT1, 0x9);
        protobuf_Data::Status_Terminal report;
        report.set_status_name("播放中");
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const int mark = logMark();
        // send waits for no answer; the report's effect shows on the list reply that follows it.
        t1.send(0x3001000f, bytes(report));
        const Reply list = t1.ask(0x50050005, statusListRequest(0));
        QCOMPARE(list.status, quint16(200));
        // The list request leaves the word alone, so its reply carries the 0x9 set before the
        // report.
        QCOMPARE(list.word, 0x9u);
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList({logRow("Msg_TM_Status", 200, QStringLiteral("成功接收到智能终端状态！")),
                              logRow("Msg_Status_Terminal", 200, QStringLiteral("成功智能终端状态数据！"))}));
        const M_Terminal* record = m_host.terminal(kT1);
        QCOMPARE(record->statusName(), QStringLiteral("播放中"));
        QVERIFY(record->isOnline());
        QVERIFY(record->isActivate());
        QCOMPARE(terminalColumn(QStringLiteral("is_activate"), ipv4(kT1)).toInt(), 1);
        // The mask is restored before the stranger part, so later tests see kT1Mask again.
        m_host.setMask(kT1, kT1Mask);

        // From a stranger: no record changes, the row is still written.
        const TerminalRecords terminals = *SysEnvironment::instance()->terminals();
        QStringList states;
        for (const QSharedPointer<M_Terminal>& t : terminals)
            states << t->statusName();
        const int strangerMark = logMark();
        // A stranger's report still gets no reply bytes and still writes a success row, but no
        // record's name changes.
        QCOMPARE(m_stranger->exchange(0x3001000f, bytes(report)).size(), 0);
        QStringList after;
        for (const QSharedPointer<M_Terminal>& t : qAsConst(*SysEnvironment::instance()->terminals()))
            after << t->statusName();
        QCOMPARE(after, states);
        QCOMPARE(Host::briefLogsAfter(strangerMark, since),
                 QStringList{logRow("Msg_TM_Status", 200, QStringLiteral("成功接收到智能终端状态！"))});
    }

    // From the table, not the map: a row stored after start is listed with its stored activation;
    // the word is not touched.
    void initialisationList()
    {
        // The row is inserted straight into the table after start, so the host's in-memory map
        // never saw it; it is listed last with its stored activation 1 and with the columns left
        // unset read back as zero or empty.
        query(QStringLiteral("insert into T_Terminal(terminal_name,ipv4,ipv4_adress,screen_w,version,is_activate) "
                             "values('后加','%1','10.9.9.9',800,7,1)")
                  .arg(ipv4(QStringLiteral("10.9.9.9"))));
        Client t1(kT1);
        QVERIFY(t1.connected());
        QCOMPARE(sayHello(t1, kT1).status, quint16(200));
        QCOMPARE(t1.heartbeat().word, quint32(kT1Mask));
        // The mask is set to 0x1 before the request, yet the reply's word is expected to stay
        // kT1Mask.
        m_host.setMask(kT1, 0x1);

        protobuf_Data::Terminal_Init1 request;
        request.set_software_id("ZQV-其他主机");
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const int mark = logMark();
        const Reply reply = t1.ask(0x30020006, bytes(request));
        // The mask is restored before the checks, so a failing compare cannot leave 0x1 set.
        m_host.setMask(kT1, kT1Mask);
        QCOMPARE(reply.status, quint16(200));
        QCOMPARE(reply.word, quint32(kT1Mask));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_TM_Initilization", 200, QStringLiteral("成功备份中控主机配置数据！"))});
        protobuf_Data::Terminal_Init2 list;
        QVERIFY(MessageIo::parse(list, reply.payload));
        QStringList entries;
        for (const protobuf_Data::Terminal_Init& entry : list.init_data_array())
            entries << QStringLiteral("%1 %2 %3x%4 %5 %6 active %7")
                           .arg(QHostAddress(entry.ipv4()).toString(), QString::fromStdString(entry.terminal_name()))
                           .arg(entry.screen_w())
                           .arg(entry.screen_h())
                           .arg(QString::fromStdString(entry.serial_port_array()))
                           .arg(entry.version())
                           .arg(entry.is_activate());
        // Entries follow the host's start order with the late row appended, not the numeric order
        // of the status list; T1's entry holds the hello's screen size, port and version.
        QCOMPARE(entries, QStringList({"192.168.1.20 大厅 0x0  0 active 0", "127.0.0.1 T1 1920x1080 COM1 33554442 active 1",
                                       "10.0.0.2 十号 0x0  0 active 0", "9.255.255.255 九号 0x0  0 active 0",
                                       "10.9.9.9 后加 800x0  7 active 1"}));
        // Entry 1 is T1, and its stored hello comes back as the exact request bytes.
        const std::string& storedHello = list.init_data_array(1).proto_multimedia_control();
        QCOMPARE(QByteArray(storedHello.data(), int(storedHello.size())).toHex(' '), hello(kT1).toHex(' '));
        QVERIFY(QByteArray::fromStdString(storedHello).contains('\0'));
    }
};

QTEST_GUILESS_MAIN(TestTerminalPresence)
#include "tst_terminal_presence.moc"
