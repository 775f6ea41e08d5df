/*
 * Exercises the switch table through Helper_Sql against a database opened once in a temporary
 * directory and rebuilt empty before each test. Records are built with makeSwitch and written with
 * insert, update, delete or one of the two replaceSwitches overloads. They are then read back two
 * ways: as M_Switch objects from selectSwitches, and as the protobuf message that
 * selectSwitchConfigs fills for a software id. Tests that drop the table restore it before
 * returning, because the recreate in init needs a table to drop. A QSignalSpy on
 * switchTableReplaced expects one emission per successful replacement and none for a failed one.
 */
#include "database_fixture.h"
#include "helper_sql.h"
#include "m_switch.h"

#include "manager_center_control.pb.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Test object run by QTEST_GUILESS_MAIN: Qt calls initTestCase once, init before every test slot,
// and each _data slot to supply rows to the slot of the same name.
class TstSwitch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void insertAndSelectRoundTrip();
    void portBaudrateReadsAsNumber_data();
    void portBaudrateReadsAsNumber();
    void functionNumberKeepsLow32Bits_data();
    void functionNumberKeepsLow32Bits();
    void areas();
    void updateAndDelete();
    void replaceRenumbersInListOrder();
    void replaceFromRecordsSignalsOnce();
    void refusedRowKeepsOldTable();
    void missingTableFailsWithoutSignal();
    void configsOfEmptyTable();

private:
    // The caller owns the returned record and must delete it. Every column gets a distinct value,
    // so a round trip can check each one.
    static M_Switch* makeSwitch(const QString& name, const QString& area);
    // Wraps the message from selectSwitchConfigs so it is deleted when the returned pointer goes
    // out of scope, often at the end of the calling statement.
    static std::unique_ptr<protobuf_Data::Switch_Config1> configs();
    // Holds the database file; it lives as long as the test object, so the connection opened in
    // initTestCase stays usable in every test.
    QTemporaryDir m_dir;
};

M_Switch* TstSwitch::makeSwitch(const QString& name, const QString& area)
{
    auto* item = new M_Switch(0, nullptr);
    item->setSwitchName(name);
    item->setSwitchType(1);
    item->setCmdOpen(QStringLiteral("A00101A2"));
    item->setCmdClose(QStringLiteral("A00100A1"));
    item->setIpComAddress(QStringLiteral("192.168.1.30"));
    item->setPortBaudrate(8000);
    item->setAreaName(area);
    item->setFunctionNumber(3);
    item->setRemark(QStringLiteral("第1路电"));
    return item;
}

std::unique_ptr<protobuf_Data::Switch_Config1> TstSwitch::configs()
{
    return std::unique_ptr<protobuf_Data::Switch_Config1>(
        Helper_Sql::instance()->selectSwitchConfigs(QStringLiteral("HOST-1")));
}

void TstSwitch::initTestCase()
{
    // A failed open here stops every test in the run, since they all share this connection.
    QVERIFY(fixture::openDatabase(m_dir));
}

void TstSwitch::init()
{
    // Every test starts from an empty table whose numbering begins at 1, which the sn checks below
    // depend on.
    QVERIFY(Helper_Sql::instance()->recreateSwitchTable());
}

void TstSwitch::insertAndSelectRoundTrip()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<M_Switch> item(makeSwitch(QStringLiteral("展厅灯"), QStringLiteral("展区1")));
    item->setSn(77); // never stored: the table numbers the row
    QVERIFY(sql->insertSwitch(item.get()));
    // insertSwitch writes the key the table chose back into the record, replacing the 77 set
    // above.
    QCOMPARE(item->sn(), 1);

    const QList<M_Switch*> loaded = sql->selectSwitches();
    QCOMPARE(loaded.size(), 1);
    const M_Switch* back = loaded.first();
    QCOMPARE(back->sn(), 1);
    QCOMPARE(back->switchName(), QStringLiteral("展厅灯"));
    QCOMPARE(back->switchType(), 1);
    QCOMPARE(back->cmdOpen(), QStringLiteral("A00101A2"));
    QCOMPARE(back->cmdClose(), QStringLiteral("A00100A1"));
    QCOMPARE(back->ipComAddress(), QStringLiteral("192.168.1.30"));
    QCOMPARE(back->portBaudrate(), 8000);
    QCOMPARE(back->areaName(), QStringLiteral("展区1"));
    QCOMPARE(back->functionNumber(), qint64(3));
    QCOMPARE(back->remark(), QStringLiteral("第1路电"));
    // isOpen was never set on the record, so this checks the value the row gives by default.
    QCOMPARE(back->isOpen(), false);
    qDeleteAll(loaded);

    // The same row read as a message: its unsigned fields mirror the record's ints, and its text
    // fields are std::string, hence the fromStdString conversions for non-ASCII text.
    auto message = configs();
    QCOMPARE(QString::fromStdString(message->software_id()), QStringLiteral("HOST-1"));
    QCOMPARE(message->switch_array_size(), 1);
    const protobuf_Data::Switch_Config& config = message->switch_array(0);
    QCOMPARE(config.sn(), 1u);
    QCOMPARE(QString::fromStdString(config.switch_name()), QStringLiteral("展厅灯"));
    QCOMPARE(config.switch_type(), 1u);
    QCOMPARE(config.open_cmd(), std::string("A00101A2"));
    QCOMPARE(config.close_cmd(), std::string("A00100A1"));
    QCOMPARE(config.ip_com_adress(), std::string("192.168.1.30"));
    QCOMPARE(config.port_baudrate(), 8000u);
    QCOMPARE(QString::fromStdString(config.area_name()), QStringLiteral("展区1"));
    QCOMPARE(config.function_number(), 3u);
    QCOMPARE(QString::fromStdString(config.remark()), QStringLiteral("第1路电"));
    QCOMPARE(config.is_open(), false);
}

// Raw port_baudrate text and the number it must read as. Only a whole decimal string converts;
// letters, digits followed by letters, or an empty value all read as 0.
void TstSwitch::portBaudrateReadsAsNumber_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("decimal") << QStringLiteral("8000") << 8000;
    QTest::newRow("letters") << QStringLiteral("COM3") << 0;
    QTest::newRow("digits then letters") << QStringLiteral("12ab") << 0;
    QTest::newRow("empty") << QString() << 0;
}

void TstSwitch::portBaudrateReadsAsNumber()
{
    QFETCH(QString, stored);
    QFETCH(int, expected);
    QSqlQuery query = Helper_Sql::instance()->newQuery();
    // Writes the raw text directly in SQL, so the column holds what no M_Switch setter could
    // produce; the other columns keep their defaults.
    query.prepare(QStringLiteral("insert into T_AI_Switch(switch_name,port_baudrate) values('s',:p)"));
    query.bindValue(QStringLiteral(":p"), stored);
    QVERIFY(query.exec());

    const QList<M_Switch*> loaded = Helper_Sql::instance()->selectSwitches();
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.first()->portBaudrate(), expected);
    qDeleteAll(loaded);
    // The message path must convert the text the same way, so the record and the message agree.
    QCOMPARE(configs()->switch_array(0).port_baudrate(), quint32(expected));
}

// Function numbers traced through the 64-bit column. 0x100000005 keeps only its low 32 bits, 5, in
// both reads. 0xffffffff reads back as -1 in the qint64 record, because those 32 bits are taken as
// signed, while the unsigned message field keeps 0xffffffff.
void TstSwitch::functionNumberKeepsLow32Bits_data()
{
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<qint64>("recordValue");
    QTest::addColumn<quint32>("messageValue");
    QTest::newRow("small") << qint64(0x0f) << qint64(0x0f) << quint32(0x0f);
    QTest::newRow("above 32 bits") << qint64(0x100000005LL) << qint64(5) << quint32(5);
    QTest::newRow("all 32 bits set") << qint64(0xffffffffLL) << qint64(-1) << quint32(0xffffffffu);
}

void TstSwitch::functionNumberKeepsLow32Bits()
{
    QFETCH(qint64, stored);
    QFETCH(qint64, recordValue);
    QFETCH(quint32, messageValue);
    std::unique_ptr<M_Switch> item(makeSwitch(QStringLiteral("s"), QStringLiteral("a")));
    item->setFunctionNumber(stored);
    QVERIFY(Helper_Sql::instance()->insertSwitch(item.get()));
    // The column itself holds the full stored value; the narrowing to 32 bits happens only when
    // reading.
    QCOMPARE(fixture::scalar(QStringLiteral("select function_number from T_AI_Switch")).toLongLong(), stored);

    const QList<M_Switch*> loaded = Helper_Sql::instance()->selectSwitches();
    QCOMPARE(loaded.first()->functionNumber(), recordValue);
    qDeleteAll(loaded);
    QCOMPARE(configs()->switch_array(0).function_number(), messageValue);
}

void TstSwitch::areas()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // An empty name arrives from a message as an empty text, not as NULL.
    const QStringList areaOfEach = {QStringLiteral("展区1"), QStringLiteral("B"), QStringLiteral("展区1"),
                                    QString::fromStdString(std::string())};
    // Inserts s0 to s3, where s0 and s2 share an area, s1 has B and s3 has the empty name.
    for (int i = 0; i < areaOfEach.size(); ++i) {
        std::unique_ptr<M_Switch> item(makeSwitch(QStringLiteral("s%1").arg(i), areaOfEach.at(i)));
        QVERIFY(sql->insertSwitch(item.get()));
    }
    // One entry per distinct area, in order of first appearance rather than sorted; the empty name
    // is listed too.
    QCOMPARE(sql->switchAreas(), (QStringList{QStringLiteral("展区1"), QStringLiteral("B"), QString()}));
    QCOMPARE(sql->countSwitchesInArea(QStringLiteral("展区1")), 2);
    // The empty area is counted like any other name.
    QCOMPARE(sql->countSwitchesInArea(QStringLiteral("")), 1);
    QCOMPARE(sql->countSwitchesInArea(QStringLiteral("none")), 0);

    QList<M_Switch*> inArea = sql->selectSwitchesInArea(QStringLiteral("展区1"));
    QCOMPARE(inArea.size(), 2);
    // Matching rows come back in insert order, s0 before s2.
    QCOMPARE(inArea.at(0)->switchName(), QStringLiteral("s0"));
    QCOMPARE(inArea.at(1)->switchName(), QStringLiteral("s2"));
    qDeleteAll(inArea);
    inArea = sql->selectSwitchesInArea(QStringLiteral("none"));
    QVERIFY(inArea.isEmpty());

    QVERIFY(fixture::exec(QStringLiteral("DROP TABLE T_AI_Switch")));
    // With the table gone the count is -1 rather than 0, so callers can tell a failure from an
    // empty area.
    QCOMPARE(sql->countSwitchesInArea(QStringLiteral("展区1")), -1);
    // ignoreMessage hides the logged select failure and also fails the test if that line is not
    // logged.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select all from T_AI_Switch\\. ")));
    QVERIFY(sql->switchAreas().isEmpty());
    // The recreate in the next init fails on a missing table, so the table is put back before
    // leaving.
    QVERIFY(fixture::restoreTable(QStringLiteral("T_AI_Switch")));
}

void TstSwitch::updateAndDelete()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<M_Switch> item(makeSwitch(QStringLiteral("old"), QStringLiteral("a")));
    QVERIFY(sql->insertSwitch(item.get()));
    item->setSwitchName(QStringLiteral("new"));
    item->setPortBaudrate(9001);
    // The record still carries the sn from insertSwitch, which this update and the delete below
    // use to find the row.
    QVERIFY(sql->updateSwitch(item.get()));
    QList<M_Switch*> loaded = sql->selectSwitches();
    QCOMPARE(loaded.first()->switchName(), QStringLiteral("new"));
    QCOMPARE(loaded.first()->portBaudrate(), 9001);
    qDeleteAll(loaded);

    QVERIFY(sql->deleteSwitch(item->sn()));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_AI_Switch")), 0);
}

void TstSwitch::replaceRenumbersInListOrder()
{
    Helper_Sql* sql = Helper_Sql::instance();
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<M_Switch> old(makeSwitch(QStringLiteral("old"), QStringLiteral("a")));
        QVERIFY(sql->insertSwitch(old.get()));
    }
    // Attached after the five inserts so that only the replacement below is counted.
    QSignalSpy replaced(sql, &Helper_Sql::switchTableReplaced);

    protobuf_Data::Switch_Config1 message;
    // Keys out of order that do not start at 1. The stored rows ignore them and are numbered in
    // list order: 7 becomes 1, 3 becomes 2 and 9 becomes 3.
    const quint32 keys[] = {7, 3, 9};
    for (quint32 key : keys) {
        protobuf_Data::Switch_Config* config = message.add_switch_array();
        config->set_sn(key);
        config->set_switch_name(QStringLiteral("开关%1").arg(key).toStdString());
        config->set_port_baudrate(key * 1000);
        config->set_function_number(0xffffffffu);
        // is_open is sent as true, yet the final check reads false from the stored row.
        config->set_is_open(true);
    }
    QVERIFY(sql->replaceSwitches(message));
    QCOMPARE(replaced.count(), 1);

    const QList<M_Switch*> loaded = sql->selectSwitches();
    QCOMPARE(loaded.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(loaded.at(i)->sn(), i + 1);
        QCOMPARE(loaded.at(i)->switchName(), QStringLiteral("开关%1").arg(keys[i]));
        QCOMPARE(loaded.at(i)->portBaudrate(), int(keys[i] * 1000));
    }
    qDeleteAll(loaded);
    // Widened without sign on the way in.
    QCOMPARE(fixture::scalar(QStringLiteral("select function_number from T_AI_Switch where sn=1")).toLongLong(),
             qint64(0xffffffffLL));
    QCOMPARE(configs()->switch_array(0).is_open(), false);
}

void TstSwitch::replaceFromRecordsSignalsOnce()
{
    Helper_Sql* sql = Helper_Sql::instance();
    QSignalSpy replaced(sql, &Helper_Sql::switchTableReplaced);
    QList<M_Switch*> records{makeSwitch(QStringLiteral("a"), QStringLiteral("x")),
                             makeSwitch(QStringLiteral("b"), QStringLiteral("x"))};
    records.at(0)->setSn(40);
    records.at(1)->setSn(41);
    // The record overload writes the new keys 1 and 2 back into the list, replacing 40 and 41.
    QVERIFY(sql->replaceSwitches(records));
    QCOMPARE(records.at(0)->sn(), 1);
    QCOMPARE(records.at(1)->sn(), 2);
    QCOMPARE(replaced.count(), 1);

    // An empty list empties the table, and that is a replacement too.
    QVERIFY(sql->replaceSwitches(QList<M_Switch*>()));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_AI_Switch")), 0);
    QCOMPARE(replaced.count(), 2);
    // The records remain the test's to delete after both replacements.
    qDeleteAll(records);
}

void TstSwitch::refusedRowKeepsOldTable()
{
    Helper_Sql* sql = Helper_Sql::instance();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<M_Switch> old(makeSwitch(QStringLiteral("old%1").arg(i), QStringLiteral("a")));
        QVERIFY(sql->insertSwitch(old.get()));
    }
    QSignalSpy replaced(sql, &Helper_Sql::switchTableReplaced);

    QList<M_Switch*> records{makeSwitch(QStringLiteral("n0"), QStringLiteral("x")),
                             makeSwitch(QStringLiteral("n1"), QStringLiteral("x")),
                             makeSwitch(QStringLiteral("n2"), QStringLiteral("x"))};
    records.at(2)->setRemark(fixture::hugeText()); // the third row cannot be stored
    for (int i = 0; i < records.size(); ++i)
        records.at(i)->setSn(100 + i);
    {
        // The replacement runs while the DiskFull guard is alive and must fail; the guard ends
        // with this block.
        fixture::DiskFull full;
        QVERIFY(!sql->replaceSwitches(records));
    }
    // No signal is emitted, and the records keep 100 to 102, so a failed replacement writes no
    // keys back.
    QCOMPARE(replaced.count(), 0);
    for (int i = 0; i < records.size(); ++i)
        QCOMPARE(records.at(i)->sn(), 100 + i);
    qDeleteAll(records);

    // The three old rows survive with their original keys and names.
    const QList<M_Switch*> loaded = sql->selectSwitches();
    QCOMPARE(loaded.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(loaded.at(i)->sn(), i + 1);
        QCOMPARE(loaded.at(i)->switchName(), QStringLiteral("old%1").arg(i));
    }
    qDeleteAll(loaded);

    // The connection is usable again afterwards.
    std::unique_ptr<M_Switch> later(makeSwitch(QStringLiteral("later"), QStringLiteral("a")));
    QVERIFY(sql->insertSwitch(later.get()));
    // The next key follows the surviving rows, giving 4.
    QCOMPARE(later->sn(), 4);
}

void TstSwitch::missingTableFailsWithoutSignal()
{
    Helper_Sql* sql = Helper_Sql::instance();
    QVERIFY(fixture::exec(QStringLiteral("DROP TABLE T_AI_Switch")));
    QSignalSpy replaced(sql, &Helper_Sql::switchTableReplaced);
    protobuf_Data::Switch_Config1 message;
    message.add_switch_array()->set_switch_name("s");
    // With the table absent, the drop step of the replacement fails, and the test expects exactly
    // that logged line.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail drop T_AI_Switch\\. ")));
    QVERIFY(!sql->replaceSwitches(message));
    QCOMPARE(replaced.count(), 0);

    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select all from T_AI_Switch\\. ")));
    // Even when the select fails, the message carries the software id and no rows.
    auto empty = configs();
    QCOMPARE(QString::fromStdString(empty->software_id()), QStringLiteral("HOST-1"));
    QCOMPARE(empty->switch_array_size(), 0);
    QVERIFY(fixture::restoreTable(QStringLiteral("T_AI_Switch")));
}

void TstSwitch::configsOfEmptyTable()
{
    // Against the empty table left by init, the message still carries the id and has no rows.
    auto message = configs();
    QCOMPARE(QString::fromStdString(message->software_id()), QStringLiteral("HOST-1"));
    QCOMPARE(message->switch_array_size(), 0);
}

QTEST_GUILESS_MAIN(TstSwitch)
#include "tst_switch.moc"
