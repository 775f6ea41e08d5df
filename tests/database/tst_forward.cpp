/*
 * Exercises Helper_Sql's T_Forward operations against a database file that fixture::openDatabase
 * creates once in a temporary directory. init recreates the table before every test, so each case
 * starts empty and the first inserted row gets key 1. The cases cover inserting M_Forward records
 * and protobuf Forward_Control messages, and reading back either all rows or the open-hall and
 * close-hall subsets chosen by bits of the function number. They also cover the guarded update,
 * deleting, replacing the whole table from a Forward_Control_Update2 list, and the logged failures
 * when the table is missing or the disk is full. A case that drops the table restores it at its
 * end so that later cases find it again.
 */
#include "database_fixture.h"
#include "editor_tables.h"
#include "helper_sql.h"
#include "m_forward.h"

#include "manager_mediashow.pb.h"

#include <QtTest>

#include <memory>

// QtTest runs these private slots in declaration order, calling init before each test function.
class TstForward : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void insertWritesKeyBack();
    void insertFailureReturnsZero();
    void hallSelections_data();
    void hallSelections();
    void insertFromMessage();
    void updateAndDeleteMissingRows();
    void replaceFromMessage();
    void refusedRowKeepsOldTable();
    void emptyListEmptiesTable();

private:
    // Returns a new heap record that the caller owns; the tests wrap it in unique_ptr. Every
    // column but sn is filled, and only the name and function number vary, so hall selection
    // depends on the bits alone.
    static M_Forward* makeForward(const QString& name, int bits);
    static QStringList names(const QList<M_Forward*>& list);
    QTemporaryDir m_dir;
};

M_Forward* TstForward::makeForward(const QString& name, int bits)
{
    auto* item = new M_Forward(nullptr);
    item->setForwardName(name);
    item->setFunctionNumber(bits);
    item->setSerialPort(QStringLiteral("COM3"));
    item->setBaudRate(9600);
    item->setTcpAddress(QStringLiteral("192.168.1.40"));
    item->setTcpPort(4001);
    item->setUdpAddress(QStringLiteral("192.168.1.41"));
    item->setUdpPort(4002);
    item->setForwardCmd(QStringLiteral("c1"));
    item->setForwardCmd2(QStringLiteral("c2"));
    item->setForwardCmd3(QStringLiteral("c3"));
    item->setForwardCmd4(QStringLiteral("c4"));
    item->setForwardCmd5(QStringLiteral("c5"));
    item->setForwardCmd6(QStringLiteral("c6"));
    item->setReceiveAsciiCmd(QStringLiteral("OPOF0101##"));
    item->setReceiveHexCmd(QStringLiteral("4F504F46303130312323"));
    return item;
}

// Keeps list order, so one QCOMPARE on the result checks both which rows came back and their
// order.
QStringList TstForward::names(const QList<M_Forward*>& list)
{
    QStringList result;
    for (const M_Forward* item : list)
        result << item->forwardName();
    return result;
}

void TstForward::initTestCase()
{
    // m_dir lives as long as the test object, so the database file stays in place for the whole
    // run.
    QVERIFY(fixture::openDatabase(m_dir));
}

void TstForward::init()
{
    // A fresh table per test is what lets later cases expect keys 1, 2, … from their own inserts.
    QVERIFY(Helper_Sql::instance()->recreateForwardTable());
}

void TstForward::insertWritesKeyBack()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<M_Forward> first(makeForward(QStringLiteral("投影开"), 0x19));
    std::unique_ptr<M_Forward> second(makeForward(QStringLiteral("投影关"), 0x08));
    // insertForward writes the table's new key into the record, so this 55 is overwritten with 2
    // below.
    second->setSn(55); // never stored
    // The return value is the new key: 1 for the first row of the freshly recreated table, and the
    // same value is written into first.
    QCOMPARE(sql->insertForward(first.get()), 1);
    QCOMPARE(first->sn(), 1);
    QCOMPARE(sql->insertForward(second.get()), 2);
    QCOMPARE(second->sn(), 2);

    // selectForwards returns heap rows in key order, which the caller owns and frees with
    // qDeleteAll at the end.
    const QList<M_Forward*> loaded = sql->selectForwards();
    QCOMPARE(loaded.size(), 2);
    const M_Forward* back = loaded.first();
    QCOMPARE(back->sn(), 1);
    QCOMPARE(back->forwardName(), QStringLiteral("投影开"));
    QCOMPARE(back->functionNumber(), 0x19);
    QCOMPARE(back->serialPort(), QStringLiteral("COM3"));
    QCOMPARE(back->baudRate(), 9600);
    QCOMPARE(back->tcpAddress(), QStringLiteral("192.168.1.40"));
    QCOMPARE(back->tcpPort(), 4001);
    QCOMPARE(back->udpAddress(), QStringLiteral("192.168.1.41"));
    QCOMPARE(back->udpPort(), 4002);
    QCOMPARE(back->forwardCmd(), QStringLiteral("c1"));
    QCOMPARE(back->forwardCmd2(), QStringLiteral("c2"));
    QCOMPARE(back->forwardCmd3(), QStringLiteral("c3"));
    QCOMPARE(back->forwardCmd4(), QStringLiteral("c4"));
    QCOMPARE(back->forwardCmd5(), QStringLiteral("c5"));
    QCOMPARE(back->forwardCmd6(), QStringLiteral("c6"));
    QCOMPARE(back->receiveAsciiCmd(), QStringLiteral("OPOF0101##"));
    QCOMPARE(back->receiveHexCmd(), QStringLiteral("4F504F46303130312323"));
    QCOMPARE(loaded.at(1)->sn(), 2);
    qDeleteAll(loaded);
}

void TstForward::insertFailureReturnsZero()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // With the table gone every statement fails. Each ignoreMessage is registered just before the
    // call that logs, and QtTest fails the case if an expected line is never printed.
    QVERIFY(fixture::exec(QStringLiteral("DROP TABLE T_Forward")));
    std::unique_ptr<M_Forward> item(makeForward(QStringLiteral("x"), 0));
    item->setSn(3);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to insert into T_Forward\\. ")));
    // On failure the insert returns 0 and leaves the record's sn at 3 rather than writing anything
    // back.
    QCOMPARE(sql->insertForward(item.get()), 0);
    QCOMPARE(item->sn(), 3);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select kg cmd from T_Forward\\. ")));
    // Each hall selection logs its own line and returns an empty list.
    QVERIFY(sql->selectOpenHallForwards().isEmpty());
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select bg cmd from T_Forward\\. ")));
    QVERIFY(sql->selectCloseHallForwards().isEmpty());
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail drop T_Forward\\. ")));
    // Recreating fails at its drop step on a missing table, so the table is restored by the
    // fixture instead.
    QVERIFY(!sql->recreateForwardTable());
    QVERIFY(fixture::restoreTable(QStringLiteral("T_Forward")));
}

void TstForward::hallSelections_data()
{
    // Bit 0x20 of the function number places a row in the open-hall list and bit 0x40 places it in
    // the close-hall list, whatever other bits are set. For example, 0x1f|0x80 is 0x9f, which has
    // neither bit. 0x80000040 is negative as an int and still counts as close hall.
    QTest::addColumn<int>("bits");
    QTest::addColumn<bool>("opening");
    QTest::addColumn<bool>("closing");
    QTest::newRow("none") << 0x00 << false << false;
    QTest::newRow("open hall") << 0x20 << true << false;
    QTest::newRow("close hall") << 0x40 << false << true;
    QTest::newRow("both") << 0x60 << true << true;
    QTest::newRow("open hall with other bits") << (0x20 | 0x08 | 0x01) << true << false;
    QTest::newRow("other bits only") << (0x1f | 0x80) << false << false;
    QTest::newRow("sign bit and close hall") << int(0x80000040u) << false << true;
}

void TstForward::hallSelections()
{
    QFETCH(int, bits);
    QFETCH(bool, opening);
    QFETCH(bool, closing);
    Helper_Sql* sql = Helper_Sql::instance();
    // plain has 0x08, so it belongs to neither list, and comparing against just "probe" also
    // checks that plain stays out.
    std::unique_ptr<M_Forward> plain(makeForward(QStringLiteral("plain"), 0x08));
    std::unique_ptr<M_Forward> probe(makeForward(QStringLiteral("probe"), bits));
    QVERIFY(sql->insertForward(plain.get()) > 0);
    QVERIFY(sql->insertForward(probe.get()) > 0);

    const QList<M_Forward*> openList = sql->selectOpenHallForwards();
    const QList<M_Forward*> closeList = sql->selectCloseHallForwards();
    QCOMPARE(names(openList), opening ? QStringList{QStringLiteral("probe")} : QStringList{});
    QCOMPARE(names(closeList), closing ? QStringList{QStringLiteral("probe")} : QStringList{});
    // The open-hall row keeps its whole function number, not just the selecting bit; 0x29 comes
    // back as 0x29.
    if (!openList.isEmpty())
        QCOMPARE(openList.first()->functionNumber(), bits);
    qDeleteAll(openList);
    qDeleteAll(closeList);
}

void TstForward::insertFromMessage()
{
    Helper_Sql* sql = Helper_Sql::instance();
    protobuf_Data::Forward_Control message;
    // The message's sn of 99 is not used for the row. The key the table gives, 1, is written back
    // into the message.
    message.set_sn(99);
    message.set_forward_name("灯光全开");
    // An unsigned field value of 0xfffffff0 is stored and read back as the int -16, as checked
    // below.
    message.set_function_number(0xfffffff0u);
    message.set_boud_rate(115200);
    message.set_tcp_adress("10.0.0.5");
    message.set_tcp_port(23);
    message.set_forward_cmd6("last");
    message.set_recieve_hex_cmd("4F504F46303130312323"); // field 17
    message.set_recieve_ascii_cmd("OPOF0101##");         // field 18
    QVERIFY(sql->insertForwardControl(&message));
    QCOMPARE(message.sn(), 1u);

    // Reading the columns directly shows each receive field lands in its own column rather than in
    // the other.
    QCOMPARE(fixture::scalar(QStringLiteral("select receive_hex_cmd from T_Forward")).toString(),
             QStringLiteral("4F504F46303130312323"));
    QCOMPARE(fixture::scalar(QStringLiteral("select receive_ascii_cmd from T_Forward")).toString(),
             QStringLiteral("OPOF0101##"));
    const QList<M_Forward*> loaded = sql->selectForwards();
    QCOMPARE(loaded.size(), 1);
    QCOMPARE(loaded.first()->sn(), 1);
    QCOMPARE(loaded.first()->forwardName(), QStringLiteral("灯光全开"));
    QCOMPARE(loaded.first()->functionNumber(), int(0xfffffff0u));
    QCOMPARE(loaded.first()->baudRate(), 115200);
    QCOMPARE(loaded.first()->tcpAddress(), QStringLiteral("10.0.0.5"));
    QCOMPARE(loaded.first()->tcpPort(), 23);
    // Fields the message leaves unset, such as forward_cmd, read back empty.
    QCOMPARE(loaded.first()->forwardCmd(), QString());
    QCOMPARE(loaded.first()->forwardCmd6(), QStringLiteral("last"));
    qDeleteAll(loaded);
}

void TstForward::updateAndDeleteMissingRows()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<M_Forward> item(makeForward(QStringLiteral("a"), 0x08));
    QVERIFY(sql->insertForward(item.get()) > 0);
    M_Forward values;
    // updateForward stores values only while the row still matches the record passed second, which
    // here is the row exactly as inserted, so the result is Stored.
    copyRecord(*item, values);
    values.setForwardName(QStringLiteral("b"));
    values.setForwardCmd3(QStringLiteral("new"));
    QCOMPARE(sql->updateForward(values, *item), Helper_Sql::EditResult::Stored);

    // No row of that sn: nothing to change, and nothing is stored anywhere.
    std::unique_ptr<M_Forward> ghost(makeForward(QStringLiteral("ghost"), 0));
    ghost->setSn(42);
    // No row has key 42, so nothing matches the guard and the result is RowChanged. Deleting that
    // missing key still returns true.
    QCOMPARE(sql->updateForward(*ghost, *ghost), Helper_Sql::EditResult::RowChanged);
    QVERIFY(sql->deleteForward(42));

    const QList<M_Forward*> loaded = sql->selectForwards();
    // Only the updated row exists; the ghost record was never inserted.
    QCOMPARE(names(loaded), QStringList{QStringLiteral("b")});
    QCOMPARE(loaded.first()->forwardCmd3(), QStringLiteral("new"));
    qDeleteAll(loaded);
    QVERIFY(sql->deleteForward(item->sn()));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Forward")), 0);
}

void TstForward::replaceFromMessage()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // Four old rows take keys 1 to 4, all of which the replace must remove.
    for (int i = 0; i < 4; ++i) {
        std::unique_ptr<M_Forward> old(makeForward(QStringLiteral("old"), 0));
        QVERIFY(sql->insertForward(old.get()) > 0);
    }
    protobuf_Data::Forward_Control_Update2 list;
    list.set_ipv4(0xc0a80114u);
    // Elements are sent with sn 9 then 4. The stored rows follow list order and are numbered 1 and
    // 2 from a fresh start, whatever sn was sent.
    for (quint32 sn : {9u, 4u}) {
        protobuf_Data::Forward_Control* element = list.add_forward_cmd_array();
        element->set_sn(sn);
        element->set_forward_name(QStringLiteral("转发%1").arg(sn).toStdString());
    }
    QVERIFY(sql->replaceForwards(list));
    QCOMPARE(list.forward_cmd_array(0).sn(), 9u); // the caller's list is left as sent
    const QList<M_Forward*> loaded = sql->selectForwards();
    QCOMPARE(names(loaded), (QStringList{QStringLiteral("转发9"), QStringLiteral("转发4")}));
    QCOMPARE(loaded.at(0)->sn(), 1);
    QCOMPARE(loaded.at(1)->sn(), 2);
    qDeleteAll(loaded);
}

void TstForward::refusedRowKeepsOldTable()
{
    Helper_Sql* sql = Helper_Sql::instance();
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<M_Forward> old(makeForward(QStringLiteral("old%1").arg(i), 0x20));
        QVERIFY(sql->insertForward(old.get()) > 0);
    }
    // The third element carries text too large to store while the disk is full, so its insert
    // fails after the first two elements.
    protobuf_Data::Forward_Control_Update2 list;
    list.add_forward_cmd_array()->set_forward_name("n0");
    list.add_forward_cmd_array()->set_forward_name("n1");
    list.add_forward_cmd_array()->set_forward_cmd(fixture::hugeText().toStdString());
    {
        // DiskFull lives only inside this block, so the selection below runs after it is gone.
        fixture::DiskFull full;
        QVERIFY(!sql->replaceForwards(list));
    }
    // Both old rows have bit 0x20, so the open-hall list shows that they survived the failed
    // replace with their function numbers intact.
    const QList<M_Forward*> loaded = sql->selectOpenHallForwards();
    QCOMPARE(names(loaded), (QStringList{QStringLiteral("old0"), QStringLiteral("old1")}));
    qDeleteAll(loaded);
}

void TstForward::emptyListEmptiesTable()
{
    Helper_Sql* sql = Helper_Sql::instance();
    std::unique_ptr<M_Forward> old(makeForward(QStringLiteral("old"), 0));
    QVERIFY(sql->insertForward(old.get()) > 0);
    // A list with no elements empties the table and still counts as success.
    QVERIFY(sql->replaceForwards(protobuf_Data::Forward_Control_Update2()));
    const QList<M_Forward*> loaded = sql->selectForwards();
    QVERIFY(loaded.isEmpty());
    // The table keeps its columns.
    QCOMPARE(fixture::scalar(QStringLiteral("select count(*) from pragma_table_info('T_Forward')")).toInt(), 17);
}

QTEST_GUILESS_MAIN(TstForward)
#include "tst_forward.moc"
