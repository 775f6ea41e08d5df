/*
 * Checks Helper_Sql::exportActionConfigs, which gathers the T_Keyboad, T_Mouse and T_Forward rows
 * into one protobuf Config_Upload. Empty tables give an empty message, and each forward column
 * maps onto its message field. Rows come in key order carrying their stored keys, and a dropped
 * table logs its error and leaves only its own array empty. init recreates all three tables before
 * each test, and fillTables puts two rows in each.
 */
#include "database_fixture.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"

#include "manager_mediashow.pb.h"

#include <QtTest>

#include <memory>

class TstInputExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void emptyTables();
    void forwardRowFieldByField();
    void rowsInKeyOrderWithTheirKeys();
    void oneTableMissing_data();
    void oneTableMissing();
    void allTablesMissing();

private:
    static std::unique_ptr<protobuf_Data::Config_Upload> exportNow();
    static void fillTables();
    QTemporaryDir m_dir;
};

std::unique_ptr<protobuf_Data::Config_Upload> TstInputExport::exportNow()
{
    // The returned heap message is wrapped so that each test frees it.
    return std::unique_ptr<protobuf_Data::Config_Upload>(Helper_Sql::instance()->exportActionConfigs());
}

void TstInputExport::fillTables()
{
    // Gives each table keys 1 and 2. QVERIFY here returns only from this helper: the failure is
    // still recorded, but the calling test goes on.
    Helper_Sql* sql = Helper_Sql::instance();
    for (int i = 0; i < 2; ++i) {
        M_Keyboad keys;
        keys.setKey1(0x41 + i);
        keys.setRemarks(QStringLiteral("键%1").arg(i));
        QVERIFY(sql->insertKeyboad(&keys));
        M_Mouse mouse;
        mouse.setMouseEvent(1);
        mouse.setRemarks(QStringLiteral("鼠%1").arg(i));
        QVERIFY(sql->insertMouse(&mouse));
        M_Forward forward;
        forward.setForwardName(QStringLiteral("转%1").arg(i));
        QVERIFY(sql->insertForward(&forward) > 0);
    }
}

void TstInputExport::initTestCase()
{
    QVERIFY(fixture::openDatabase(m_dir));
}

void TstInputExport::init()
{
    Helper_Sql* sql = Helper_Sql::instance();
    QVERIFY(sql->recreateKeyboadTable());
    QVERIFY(sql->recreateMouseTable());
    QVERIFY(sql->recreateForwardTable());
}

void TstInputExport::emptyTables()
{
    auto message = exportNow();
    QCOMPARE(message->keyboad_cmd_array_size(), 0);
    QCOMPARE(message->mouse_cmd_array_size(), 0);
    QCOMPARE(message->forward_cmd_array_size(), 0);
    QVERIFY(!message->has_tm_config());
    // Size 0 means nothing at all was set, not even an empty sub-message.
    QCOMPARE(message->ByteSizeLong(), size_t(0));
}

void TstInputExport::forwardRowFieldByField()
{
    M_Forward forward;
    forward.setForwardName(QStringLiteral("幕布下降"));
    forward.setFunctionNumber(-2); // travels as its two's-complement bits
    forward.setSerialPort(QStringLiteral("COM1"));
    forward.setBaudRate(9600);
    forward.setTcpAddress(QStringLiteral("10.0.0.7"));
    forward.setTcpPort(502);
    forward.setUdpAddress(QStringLiteral("10.0.0.8"));
    forward.setUdpPort(503);
    forward.setForwardCmd(QStringLiteral("c1"));
    forward.setForwardCmd2(QStringLiteral("c2"));
    forward.setForwardCmd3(QStringLiteral("c3"));
    forward.setForwardCmd4(QStringLiteral("c4"));
    forward.setForwardCmd5(QStringLiteral("c5"));
    forward.setForwardCmd6(QStringLiteral("c6"));
    forward.setReceiveAsciiCmd(QStringLiteral("OPOF0101##"));
    forward.setReceiveHexCmd(QStringLiteral("4F504F46303130312323"));
    QCOMPARE(Helper_Sql::instance()->insertForward(&forward), 1);

    auto message = exportNow();
    QCOMPARE(message->forward_cmd_array_size(), 1);
    const protobuf_Data::Forward_Control& row = message->forward_cmd_array(0);
    QCOMPARE(row.sn(), 1u);
    // The name is exported as its UTF-8 bytes.
    QCOMPARE(row.forward_name(), QStringLiteral("幕布下降").toUtf8().toStdString());
    // -2 arrives as 0xfffffffe.
    QCOMPARE(row.function_number(), 0xfffffffeu);
    QCOMPARE(row.serial_port(), std::string("COM1"));
    QCOMPARE(row.boud_rate(), 9600u);
    QCOMPARE(row.tcp_adress(), std::string("10.0.0.7"));
    QCOMPARE(row.tcp_port(), 502u);
    QCOMPARE(row.udp_adress(), std::string("10.0.0.8"));
    QCOMPARE(row.udp_port(), 503u);
    QCOMPARE(row.forward_cmd(), std::string("c1"));
    QCOMPARE(row.forward_cmd2(), std::string("c2"));
    QCOMPARE(row.forward_cmd3(), std::string("c3"));
    QCOMPARE(row.forward_cmd4(), std::string("c4"));
    QCOMPARE(row.forward_cmd5(), std::string("c5"));
    QCOMPARE(row.forward_cmd6(), std::string("c6"));
    QCOMPARE(row.recieve_ascii_cmd(), std::string("OPOF0101##"));           // field 18
    QCOMPARE(row.recieve_hex_cmd(), std::string("4F504F46303130312323")); // field 17
}

void TstInputExport::rowsInKeyOrderWithTheirKeys()
{
    fillTables();
    // Key 1 is removed and the new row takes key 3, not 1. The export then lists keys 2 and 3,
    // with key_1 values 0x42 (the second fillTables row, 0x41+1) and 0x5a.
    QVERIFY(Helper_Sql::instance()->deleteKeyboad(1)); // keys need not start at 1
    M_Keyboad keys;
    keys.setKey1(0x5a);
    QVERIFY(Helper_Sql::instance()->insertKeyboad(&keys));

    auto message = exportNow();
    QCOMPARE(message->keyboad_cmd_array_size(), 2);
    QCOMPARE(message->keyboad_cmd_array(0).sn(), 2u);
    QCOMPARE(message->keyboad_cmd_array(0).key_1(), 0x42u);
    QCOMPARE(message->keyboad_cmd_array(1).sn(), 3u);
    QCOMPARE(message->keyboad_cmd_array(1).key_1(), 0x5au);
    QCOMPARE(message->mouse_cmd_array_size(), 2);
    QCOMPARE(message->forward_cmd_array_size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(message->mouse_cmd_array(i).sn(), quint32(i + 1));
        QCOMPARE(message->mouse_cmd_array(i).remarks(), QStringLiteral("鼠%1").arg(i).toUtf8().toStdString());
        QCOMPARE(message->forward_cmd_array(i).sn(), quint32(i + 1));
    }
    QVERIFY(!message->has_tm_config());
}

void TstInputExport::oneTableMissing_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("logged");
    QTest::newRow("keyboard") << "T_Keyboad" << "^Error: Fail to select value from T_Keyboad\\. ";
    QTest::newRow("mouse") << "T_Mouse" << "^Error: Fail to select value from T_Mouse\\. ";
    // The forward pattern is written differently from the other two, ending in a space rather than
    // an escaped period. It must match the line the export prints for that table exactly.
    QTest::newRow("forward") << "T_Forward" << "^Error: Fail to select value from T_forward ";
}

void TstInputExport::oneTableMissing()
{
    QFETCH(QString, table);
    QFETCH(QString, logged);
    fillTables();
    QVERIFY(fixture::exec(QStringLiteral("DROP TABLE ") + table));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(logged));
    auto message = exportNow();
    // The table is restored before the compares, so a failing compare cannot leave it missing for
    // the next test.
    QVERIFY(fixture::restoreTable(table));

    // Only the dropped table's array is empty; the other two still hold their 2 rows each.
    QCOMPARE(message->keyboad_cmd_array_size(), table == QLatin1String("T_Keyboad") ? 0 : 2);
    QCOMPARE(message->mouse_cmd_array_size(), table == QLatin1String("T_Mouse") ? 0 : 2);
    QCOMPARE(message->forward_cmd_array_size(), table == QLatin1String("T_Forward") ? 0 : 2);
}

void TstInputExport::allTablesMissing()
{
    for (const char* table : {"T_Keyboad", "T_Mouse", "T_Forward"})
        QVERIFY(fixture::exec(QStringLiteral("DROP TABLE ") + QLatin1String(table)));
    // All three lines are registered before the single export, and each must be printed once.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select value from T_Keyboad\\. ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select value from T_Mouse\\. ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select value from T_forward ")));
    auto message = exportNow();
    // Even when every select fails, the export returns a message, which is empty.
    QVERIFY(message);
    QCOMPARE(message->ByteSizeLong(), size_t(0));
    for (const char* table : {"T_Keyboad", "T_Mouse", "T_Forward"})
        QVERIFY(fixture::restoreTable(QLatin1String(table)));
}

QTEST_GUILESS_MAIN(TstInputExport)
#include "tst_input_export.moc"
