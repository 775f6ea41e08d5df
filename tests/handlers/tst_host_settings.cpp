// The host's settings backed up from a client (the client's record becomes the host's settings,
// all of them or none) and restored to it (a record built from the live settings).
#include "handler_fixture.h"

using namespace handlerfixture;

namespace {

const QString kClient = QStringLiteral("127.0.0.6");
constexpr quint32 kBackup = 0x4001000a;
constexpr quint32 kRestore = 0x4001000d;

// Every field set, each to a value no other field has.
protobuf_Data::CenterControl_Config sampleConfig(const char* softwareId)
{
    // Each value is distinct so that a field copied into the wrong slot shows up in the restore
    // comparisons. The backup time is deliberately wider than 32 bits.
    protobuf_Data::CenterControl_Config c;
    c.set_software_id(softwareId);
    c.set_switch_num(12);
    c.set_switch_ipv4("192.168.1.50");
    c.set_multimedia_folder("D:/展厅/媒体");
    c.set_multicast_ip("224.0.0.9");
    c.set_multicast_port(9200);
    c.set_multicast_terminal_ips("192.168.1.20,192.168.1.21");
    c.set_serial_port("ttyUSB1");
    c.set_function_number(0x30b);
    c.set_com_array("COM1,COM2");
    c.set_netmodel_ip_array("192.168.1.60,192.168.1.61");
    c.set_switch_485(0x12345678);
    c.set_cc_ipv4("10.9.8.7");
    c.set_user_id("U-778");
    // 0x123456789 needs more than 32 bits, so the host keeps only the low 32 bits, 0x23456789,
    // which is what backupThenRestore expects in memory and in the restored record.
    c.set_db_backup_time(0x123456789ull);
    c.set_all_switch_open("A1B2");
    c.set_all_switch_close("C3D4");
    return c;
}

// The outer identifier is separate from the record's own identifier. A null config leaves
// cc_config unset, which the "no settings record" row uses to get a 402.
QByteArray backupRequest(const char* outerId, const protobuf_Data::CenterControl_Config* config)
{
    protobuf_Data::CenterControl_Config1 request;
    request.set_software_id(outerId);
    if (config)
        *request.mutable_cc_config() = *config;
    return bytes(request);
}

QByteArray restoreRequest(const char* id)
{
    protobuf_Data::CenterControl_Config2 request;
    request.set_software_id(id);
    return bytes(request);
}

// A backup reply carries only the outer identifier it was asked under, for a success as well as
// for the 402 and 500 refusals.
QByteArray answer(const char* id)
{
    protobuf_Data::CenterControl_Config2 reply;
    reply.set_software_id(id);
    return bytes(reply);
}

}  // namespace

class TestHostSettings : public QObject
{
    Q_OBJECT
private:
    Host m_host;
    Client* m_client = nullptr;

private slots:
    void initTestCase()
    {
        QVERIFY(m_host.start({}));
        // A known old identifier, so the backup's switch to 新主机-02 is visible in memory and in the
        // rows.
        SysEnvironment::instance()->setSoftware_ID(QStringLiteral("旧主机"));
        // One client serves every test in order, so each test sees the settings the earlier ones
        // left; it is deleted in cleanupTestCase.
        m_client = new Client(kClient);
        QVERIFY(m_client->connected());
    }

    void cleanupTestCase() { delete m_client; }

    void backupThenRestore_data()
    {
        QTest::addColumn<QByteArray>("askedAs");
        QTest::addColumn<QByteArray>("answeredAs");
        // A restore asked without an identifier is answered under the host's own identifier, which
        // the backup in this test has just set to 新主机-02; one asked under another identifier gets
        // that identifier echoed back.
        QTest::newRow("asked without an identifier") << QByteArray() << QByteArray("新主机-02");
        QTest::newRow("asked under another identifier") << QByteArray("别的标识") << QByteArray("别的标识");
    }
    void backupThenRestore()
    {
        QFETCH(QByteArray, askedAs);
        QFETCH(QByteArray, answeredAs);
        const protobuf_Data::CenterControl_Config sent = sampleConfig("新主机-02");
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        // The outer identifier 客户端 differs from the record's 新主机-02: the reply echoes the outer
        // one, while the settings take the record's.
        const Reply backedUp = m_client->ask(kBackup, backupRequest("客户端", &sent));
        QCOMPARE(backedUp.status, quint16(200));
        QCOMPARE(backedUp.payload.toHex(' '), answer("客户端").toHex(' '));

        SysEnvironment* env = SysEnvironment::instance();
        QCOMPARE(env->getSoftware_ID(), QStringLiteral("新主机-02"));
        QCOMPARE(env->getNetModel_IP_Array(), QStringLiteral("192.168.1.60,192.168.1.61"));
        QCOMPARE(env->getSwitch_485(), quint32(0x12345678));
        // The backup time is read back as a 32-bit value: 0x123456789 truncated to 0x23456789.
        QCOMPARE(env->getDB_Update_Time(), uint(0x23456789));
        // Stored settings are in their rows too; the module list lives in memory only.
        Helper_Sql* sql = Helper_Sql::instance();
        QCOMPARE(sql->configText(QStringLiteral("Software_ID")), QStringLiteral("新主机-02"));
        QCOMPARE(sql->configText(QStringLiteral("All_Switch_Close")), QStringLiteral("C3D4"));
        QCOMPARE(sql->configNumber(QStringLiteral("Function_Number")), 0x30b);
        QVERIFY(sql->configText(QStringLiteral("NetModel_IP_Array")) != env->getNetModel_IP_Array());

        const Reply restored = m_client->ask(kRestore, restoreRequest(askedAs.constData()));
        QCOMPARE(restored.status, quint16(200));
        protobuf_Data::CenterControl_Config1 expected;
        expected.set_software_id(answeredAs.toStdString());
        *expected.mutable_cc_config() = sent;
        // The host's live address, not the one sent; the backup time's low 32 bits.
        expected.mutable_cc_config()->set_cc_ipv4(SysEnvironment::localIpv4().toStdString());
        expected.mutable_cc_config()->set_db_backup_time(0x23456789);
        protobuf_Data::CenterControl_Config1 got;
        QVERIFY(MessageIo::parse(got, restored.payload));
        // The DebugString comparison is made first so a mismatch shows field by field; the byte
        // comparison after it also pins the exact encoding.
        QCOMPARE(QString::fromStdString(got.DebugString()), QString::fromStdString(expected.DebugString()));
        QCOMPARE(restored.payload.toHex(), bytes(expected).toHex());
        // Both steps are logged, in order, each with status 200.
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 (QStringList{logRow("Msg_Bak_ZQV", 200, QStringLiteral("成功备份中控主机配置数据！")),
                              logRow("Msg_Restore_ZQV", 200, QStringLiteral("成功恢复中控主机数据！"))}));
    }

    void multicastPortKeepsItsLow16Bits()
    {
        protobuf_Data::CenterControl_Config sent = sampleConfig("新主机-02");
        // 70000 does not fit in 16 bits: 70000 − 65536 = 4464, and that value is what memory, both
        // rows and the restore reply must carry.
        sent.set_multicast_port(70000);
        QCOMPARE(m_client->ask(kBackup, backupRequest("客户端", &sent)).status, quint16(200));
        QCOMPARE(SysEnvironment::instance()->getMulticast_Port(), quint16(4464));
        // The first start seeds the key twice; both rows take the value.
        QSqlQuery q = query(QStringLiteral(
            "select Config_Value0, Config_Value1, Config_Value2 from T_Config where Config_Name='Multicast_Port'"));
        int rows = 0;
        while (q.next()) {
            ++rows;
            QCOMPARE(q.value(0).toByteArray(), QByteArray("4464"));
            QCOMPARE(q.value(1).toString(), QStringLiteral("4464"));
            QCOMPARE(q.value(2).toLongLong(), 4464);
        }
        QCOMPARE(rows, 2);
        protobuf_Data::CenterControl_Config1 got;
        // An empty restore request is still answered from the live settings; the later tests use
        // this reply as a snapshot of memory.
        QVERIFY(MessageIo::parse(got, m_client->ask(kRestore, QByteArray()).payload));
        QCOMPARE(got.cc_config().multicast_port(), 4464u);
    }

    // Refused backups take nothing: the rows and the settings in memory stay as they were.
    void refusedBackupTakesNothing_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<quint16>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("logRow");
        const protobuf_Data::CenterControl_Config other = sampleConfig("第三台");
        // A record that is missing is refused with 402, yet the reply still echoes the outer
        // identifier.
        QTest::newRow("no settings record") << backupRequest("客户端", nullptr) << quint16(402) << answer("客户端")
                                            << logRow("Msg_Bak_ZQV", 402, QStringLiteral("服务器端消息格式服务器解释出错！"));
        // A valid record under an empty outer identifier gets 706 and an empty reply.
        QTest::newRow("empty identifier") << backupRequest("", &other) << quint16(706) << QByteArray()
                                          << logRow("Msg_Bak_ZQV", 706, QStringLiteral("中控主机软件标识不匹配！"));
        // The reply expected here is the request without its last byte: only what was read before
        // parsing failed comes back.
        QTest::newRow("unparsable, identifier as far as read")
            << hex("0a 02 61 62 ff") << quint16(402) << hex("0a 02 61 62")
            << logRow("Msg_Bak_ZQV", 402, QStringLiteral("服务器端消息格式服务器解释出错！"));
    }
    void refusedBackupTakesNothing()
    {
        QFETCH(QByteArray, request);
        QFETCH(quint16, status);
        QFETCH(QByteArray, reply);
        QFETCH(QString, logRow);
        // The table and the in-memory settings are captured before the refused backup and must
        // match exactly afterwards.
        const QStringList rowsBefore = tableDump(QStringLiteral("T_Config"));
        // The restore reply also covers the settings kept only in memory, which the table dump
        // cannot show.
        const QByteArray memoryBefore = m_client->ask(kRestore, QByteArray()).payload;
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = m_client->ask(kBackup, request);
        QCOMPARE(refused.status, status);
        QCOMPARE(refused.payload.toHex(' '), reply.toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since), QStringList{logRow});
        QCOMPARE(tableDump(QStringLiteral("T_Config")), rowsBefore);
        QCOMPARE(m_client->ask(kRestore, QByteArray()).payload.toHex(), memoryBefore.toHex());
    }

    // A row write refused half way: the rows written before it roll back and every setting in
    // memory, the ones kept only there included, is as it was.
    void refusedRowWriteRollsBack()
    {
        // A successful backup first fixes a known state, whatever the earlier tests left.
        const protobuf_Data::CenterControl_Config first = sampleConfig("新主机-02");
        QCOMPARE(m_client->ask(kBackup, backupRequest("客户端", &first)).status, quint16(200));
        // Updates and inserts are both blocked for the All_Switch_Close row, so the write fails
        // part way whichever statement the host uses for that row, after the rows before it have
        // been written.
        query(QStringLiteral("CREATE TRIGGER refuse_update BEFORE UPDATE ON T_Config "
                             "WHEN NEW.Config_Name='All_Switch_Close' BEGIN SELECT RAISE(ABORT,'refused'); END"));
        query(QStringLiteral("CREATE TRIGGER refuse_insert BEFORE INSERT ON T_Config "
                             "WHEN NEW.Config_Name='All_Switch_Close' BEGIN SELECT RAISE(ABORT,'refused'); END"));
        const QStringList rowsBefore = tableDump(QStringLiteral("T_Config"));
        const QByteArray memoryBefore = m_client->ask(kRestore, QByteArray()).payload;

        // This record differs from the first one in every field it sets, so any value that leaked
        // through would show in memory.
        protobuf_Data::CenterControl_Config second;
        second.set_software_id("又一台");
        second.set_switch_num(3);
        second.set_netmodel_ip_array("10.0.0.1");
        second.set_switch_485(7);
        second.set_all_switch_close("FFFF");
        const int mark = logMark();
        const qint64 since = QDateTime::currentSecsSinceEpoch();
        const Reply refused = m_client->ask(kBackup, backupRequest("客户端", &second));
        // The triggers are dropped before any check, so a failed comparison, which returns early,
        // cannot leave them behind to break later writes to the table.
        query(QStringLiteral("DROP TRIGGER refuse_update"));
        query(QStringLiteral("DROP TRIGGER refuse_insert"));
        // A storage failure gives 500, and the reply still echoes the outer identifier.
        QCOMPARE(refused.status, quint16(500));
        QCOMPARE(refused.payload.toHex(' '), answer("客户端").toHex(' '));
        QCOMPARE(Host::briefLogsAfter(mark, since),
                 QStringList{logRow("Msg_Bak_ZQV", 500, QStringLiteral("服务器端新增数据存储失败！"))});
        QCOMPARE(tableDump(QStringLiteral("T_Config")), rowsBefore);
        // These values are the first backup's: nothing from the refused record reached memory.
        QCOMPARE(SysEnvironment::instance()->getSoftware_ID(), QStringLiteral("新主机-02"));
        QCOMPARE(SysEnvironment::instance()->getSwitch_485(), quint32(0x12345678));
        QCOMPARE(m_client->ask(kRestore, QByteArray()).payload.toHex(), memoryBefore.toHex());
    }
};

QTEST_GUILESS_MAIN(TestHostSettings)
#include "tst_host_settings.moc"
