/*
 * Exercises Helper_Sql's T_Keyboad and T_Mouse operations on a temporary database file. The cases
 * cover inserts with and without the key write-back switch, replacing a table from a protobuf list
 * and exporting it again, and guarded updates. They also cover deleting missing rows, a failed
 * replace under a full disk that keeps the old rows, and the logged failures once the tables are
 * dropped. init recreates both tables before each test. Helper_Sql is one shared instance, so
 * cleanup turns its write-back switch off after every test; otherwise the switch would carry into
 * the next case.
 */
#include "database_fixture.h"
#include "editor_tables.h"
#include "helper_sql.h"
#include "m_keyboad.h"
#include "m_mouse.h"

#include "manager_mediashow.pb.h"

#include <QtTest>

#include <memory>

class TstInput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void recordInsertKeyWriteBack_data();
    void recordInsertKeyWriteBack();
    void keyboadRoundTripThroughMessages();
    void mouseRoundTripThroughMessages();
    void updatesChangeAllColumns();
    void updateAndDeleteMissingRows();
    void refusedRowKeepsOldTables();
    void emptyListsEmptyTables();
    void listingMissingTable();

private:
    QTemporaryDir m_dir;
};

void TstInput::initTestCase()
{
    QVERIFY(fixture::openDatabase(m_dir));
}

void TstInput::init()
{
    QVERIFY(Helper_Sql::instance()->recreateKeyboadTable());
    QVERIFY(Helper_Sql::instance()->recreateMouseTable());
}

void TstInput::cleanup()
{
    // Runs after every test function, so each test and each data row starts with the switch off.
    Helper_Sql::instance()->setInputInsertWritesKey(false);
}

void TstInput::recordInsertKeyWriteBack_data()
{
    // With the switch off the records keep the sn they were given (77 and 88); with it on they
    // take the table's key, 1.
    QTest::addColumn<bool>("writesKey");
    QTest::addColumn<int>("keyboadSn");
    QTest::addColumn<int>("mouseSn");
    QTest::newRow("host leaves the key") << false << 77 << 88;
    QTest::newRow("configuration tool writes it back") << true << 1 << 1;
}

void TstInput::recordInsertKeyWriteBack()
{
    QFETCH(bool, writesKey);
    QFETCH(int, keyboadSn);
    QFETCH(int, mouseSn);
    Helper_Sql* sql = Helper_Sql::instance();
    // Checking the default before setting the switch also confirms that cleanup reset it after the
    // previous data row.
    QCOMPARE(sql->inputInsertWritesKey(), false); // the host's default
    sql->setInputInsertWritesKey(writesKey);

    M_Keyboad keys;
    keys.setSn(77);
    keys.setKey1(0x11);
    keys.setKey2(0x43);
    keys.setRemarks(QStringLiteral("复制"));
    QVERIFY(sql->insertKeyboad(&keys));
    QCOMPARE(keys.sn(), keyboadSn);

    M_Mouse mouse;
    mouse.setSn(88);
    // The row reads back RightClick as 2.
    mouse.setMouseEvent(M_Mouse::RightClick);
    mouse.setPositionX(1919);
    mouse.setPositionY(1079);
    QVERIFY(sql->insertMouse(&mouse));
    QCOMPARE(mouse.sn(), mouseSn);

    // Either way the table numbers the row.
    const QList<M_Keyboad*> keyRows = sql->selectKeyboads();
    QCOMPARE(keyRows.size(), 1);
    QCOMPARE(keyRows.first()->sn(), 1);
    QCOMPARE(keyRows.first()->key1(), 0x11);
    QCOMPARE(keyRows.first()->key2(), 0x43);
    // key3 was never set and reads back 0.
    QCOMPARE(keyRows.first()->key3(), 0);
    QCOMPARE(keyRows.first()->remarks(), QStringLiteral("复制"));
    qDeleteAll(keyRows);
    const QList<M_Mouse*> mouseRows = sql->selectMouses();
    QCOMPARE(mouseRows.size(), 1);
    QCOMPARE(mouseRows.first()->sn(), 1);
    QCOMPARE(mouseRows.first()->mouseEvent(), 2);
    QCOMPARE(mouseRows.first()->positionX(), 1919);
    QCOMPARE(mouseRows.first()->positionY(), 1079);
    qDeleteAll(mouseRows);
}

void TstInput::keyboadRoundTripThroughMessages()
{
    Helper_Sql* sql = Helper_Sql::instance();
    protobuf_Data::Keyboad_Control_Update2 list;
    list.set_ipv4(0xc0a80114u);
    // Only the third triple uses key3; the first two leave it 0.
    const quint32 keys[][3] = {{0x12, 0x09, 0}, {0x5b, 0x44, 0}, {0x11, 0x10, 0x1b}};
    for (int i = 0; i < 3; ++i) {
        protobuf_Data::Keyboad_Control* element = list.add_keyboad_cmd_array();
        // Sent sns are 50, 49 and 48. After the replace they become rows 1, 2 and 3 in list order,
        // so the element sent as 50 is row 1.
        element->set_sn(50 - i);
        element->set_key_1(keys[i][0]);
        element->set_key_2(keys[i][1]);
        element->set_key_3(keys[i][2]);
        // Non-ASCII remarks check that the text survives the trip through std::string both ways.
        element->set_remarks(QStringLiteral("组合键%1 ✓").arg(i).toStdString());
    }
    QVERIFY(sql->replaceKeyboads(list));
    // The replace leaves the caller's message as sent: element 0 still says 50.
    QCOMPARE(list.keyboad_cmd_array(0).sn(), 50u);

    const QList<M_Keyboad*> rows = sql->selectKeyboads();
    QCOMPARE(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rows.at(i)->sn(), i + 1); // the received SN is not stored
        QCOMPARE(rows.at(i)->key1(), int(keys[i][0]));
        QCOMPARE(rows.at(i)->key2(), int(keys[i][1]));
        QCOMPARE(rows.at(i)->key3(), int(keys[i][2]));
        QCOMPARE(rows.at(i)->remarks(), QStringLiteral("组合键%1 ✓").arg(i));
    }
    qDeleteAll(rows);

    // exportActionConfigs returns a heap message, owned here by unique_ptr. It carries the stored
    // keys 1 to 3, not the sent ones, alongside the sent values.
    std::unique_ptr<protobuf_Data::Config_Upload> exported(sql->exportActionConfigs());
    QCOMPARE(exported->keyboad_cmd_array_size(), 3);
    for (int i = 0; i < 3; ++i) {
        const protobuf_Data::Keyboad_Control& element = exported->keyboad_cmd_array(i);
        QCOMPARE(element.sn(), quint32(i + 1));
        QCOMPARE(element.key_1(), list.keyboad_cmd_array(i).key_1());
        QCOMPARE(element.key_2(), list.keyboad_cmd_array(i).key_2());
        QCOMPARE(element.key_3(), list.keyboad_cmd_array(i).key_3());
        QCOMPARE(element.remarks(), list.keyboad_cmd_array(i).remarks());
    }
}

void TstInput::mouseRoundTripThroughMessages()
{
    Helper_Sql* sql = Helper_Sql::instance();
    protobuf_Data::Mouse_Control_Update2 list;
    // The second element is all zeros, so an element at default values still makes a row.
    const quint32 values[][3] = {{1, 100, 200}, {0, 0, 0}, {4, 3840, 2160}};
    for (int i = 0; i < 3; ++i) {
        protobuf_Data::Mouse_Control* element = list.add_mouse_cmd_array();
        // Every element is sent with sn 9; the stored rows still get distinct keys 1 to 3.
        element->set_sn(9);
        element->set_mouse_event(values[i][0]);
        element->set_position_x(values[i][1]);
        element->set_position_y(values[i][2]);
        element->set_remarks(QStringLiteral("鼠标%1").arg(i).toStdString());
    }
    QVERIFY(sql->replaceMouses(list));

    const QList<M_Mouse*> rows = sql->selectMouses();
    QCOMPARE(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rows.at(i)->sn(), i + 1);
        QCOMPARE(rows.at(i)->mouseEvent(), int(values[i][0]));
        QCOMPARE(rows.at(i)->positionX(), int(values[i][1]));
        QCOMPARE(rows.at(i)->positionY(), int(values[i][2]));
        QCOMPARE(rows.at(i)->remarks(), QStringLiteral("鼠标%1").arg(i));
    }
    qDeleteAll(rows);

    std::unique_ptr<protobuf_Data::Config_Upload> exported(sql->exportActionConfigs());
    QCOMPARE(exported->mouse_cmd_array_size(), 3);
    for (int i = 0; i < 3; ++i) {
        const protobuf_Data::Mouse_Control& element = exported->mouse_cmd_array(i);
        QCOMPARE(element.sn(), quint32(i + 1));
        QCOMPARE(element.mouse_event(), values[i][0]);
        QCOMPARE(element.position_x(), values[i][1]);
        QCOMPARE(element.position_y(), values[i][2]);
        QCOMPARE(element.remarks(), list.mouse_cmd_array(i).remarks());
    }
}

void TstInput::updatesChangeAllColumns()
{
    Helper_Sql* sql = Helper_Sql::instance();
    // With write-back on, the inserted default record learns its key, so the guarded update below
    // can find the row.
    sql->setInputInsertWritesKey(true);
    M_Keyboad loadedKeys;
    QVERIFY(sql->insertKeyboad(&loadedKeys));
    M_Keyboad keys;
    // Every non-key column is then changed, so Stored here means all four columns were written.
    copyRecord(loadedKeys, keys);
    keys.setKey1(1);
    keys.setKey2(2);
    keys.setKey3(3);
    keys.setRemarks(QStringLiteral("新"));
    QCOMPARE(sql->updateKeyboad(keys, loadedKeys), Helper_Sql::EditResult::Stored);
    const QList<M_Keyboad*> keyRows = sql->selectKeyboads();
    QCOMPARE(keyRows.first()->key1(), 1);
    QCOMPARE(keyRows.first()->key2(), 2);
    QCOMPARE(keyRows.first()->key3(), 3);
    QCOMPARE(keyRows.first()->remarks(), QStringLiteral("新"));
    qDeleteAll(keyRows);

    M_Mouse loadedMouse;
    QVERIFY(sql->insertMouse(&loadedMouse));
    M_Mouse mouse;
    copyRecord(loadedMouse, mouse);
    mouse.setMouseEvent(3);
    mouse.setPositionX(10);
    mouse.setPositionY(20);
    mouse.setRemarks(QStringLiteral("滚轮"));
    QCOMPARE(sql->updateMouse(mouse, loadedMouse), Helper_Sql::EditResult::Stored);
    const QList<M_Mouse*> mouseRows = sql->selectMouses();
    QCOMPARE(mouseRows.first()->mouseEvent(), 3);
    QCOMPARE(mouseRows.first()->positionX(), 10);
    QCOMPARE(mouseRows.first()->positionY(), 20);
    QCOMPARE(mouseRows.first()->remarks(), QStringLiteral("滚轮"));
    qDeleteAll(mouseRows);
}

void TstInput::updateAndDeleteMissingRows()
{
    Helper_Sql* sql = Helper_Sql::instance();
    M_Keyboad keys;
    // Key 30 does not exist: the guarded update reports RowChanged and the delete still returns
    // true, with both tables left empty.
    keys.setSn(30);
    QCOMPARE(sql->updateKeyboad(keys, keys), Helper_Sql::EditResult::RowChanged);
    QVERIFY(sql->deleteKeyboad(30));
    M_Mouse mouse;
    mouse.setSn(30);
    QCOMPARE(sql->updateMouse(mouse, mouse), Helper_Sql::EditResult::RowChanged);
    QVERIFY(sql->deleteMouse(30));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Keyboad")), 0);
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Mouse")), 0);

    // The switch is off, so the row gets key 1 while keys still holds 30; that is why the delete
    // uses 1 and not keys.sn().
    QVERIFY(sql->insertKeyboad(&keys));
    QVERIFY(sql->deleteKeyboad(1));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Keyboad")), 0);
}

void TstInput::refusedRowKeepsOldTables()
{
    Helper_Sql* sql = Helper_Sql::instance();
    M_Keyboad oldKeys;
    oldKeys.setRemarks(QStringLiteral("old"));
    QVERIFY(sql->insertKeyboad(&oldKeys));
    M_Mouse oldMouse;
    oldMouse.setRemarks(QStringLiteral("old"));
    QVERIFY(sql->insertMouse(&oldMouse));

    protobuf_Data::Keyboad_Control_Update2 keyList;
    keyList.add_keyboad_cmd_array()->set_remarks("n0");
    // The second element is too large to store under DiskFull, so each replace fails after its
    // first element.
    keyList.add_keyboad_cmd_array()->set_remarks(fixture::hugeText().toStdString());
    protobuf_Data::Mouse_Control_Update2 mouseList;
    mouseList.add_mouse_cmd_array()->set_remarks("n0");
    mouseList.add_mouse_cmd_array()->set_remarks(fixture::hugeText().toStdString());
    {
        fixture::DiskFull full;
        QVERIFY(!sql->replaceKeyboads(keyList));
        QVERIFY(!sql->replaceMouses(mouseList));
    }
    // Each table still holds only its one old row, with none of the failed replace's rows.
    const QList<M_Keyboad*> keyRows = sql->selectKeyboads();
    QCOMPARE(keyRows.size(), 1);
    QCOMPARE(keyRows.first()->remarks(), QStringLiteral("old"));
    qDeleteAll(keyRows);
    const QList<M_Mouse*> mouseRows = sql->selectMouses();
    QCOMPARE(mouseRows.size(), 1);
    QCOMPARE(mouseRows.first()->remarks(), QStringLiteral("old"));
    qDeleteAll(mouseRows);
}

void TstInput::emptyListsEmptyTables()
{
    Helper_Sql* sql = Helper_Sql::instance();
    M_Keyboad keys;
    QVERIFY(sql->insertKeyboad(&keys));
    M_Mouse mouse;
    QVERIFY(sql->insertMouse(&mouse));
    QVERIFY(sql->replaceKeyboads(protobuf_Data::Keyboad_Control_Update2()));
    QVERIFY(sql->replaceMouses(protobuf_Data::Mouse_Control_Update2()));
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Keyboad")), 0);
    QCOMPARE(fixture::rowCount(QStringLiteral("T_Mouse")), 0);
    // Each table still has its 5 columns: sn plus three keys and remarks, or sn plus event, two
    // positions and remarks.
    QCOMPARE(fixture::scalar(QStringLiteral("select count(*) from pragma_table_info('T_Keyboad')")).toInt(), 5);
    QCOMPARE(fixture::scalar(QStringLiteral("select count(*) from pragma_table_info('T_Mouse')")).toInt(), 5);
}

void TstInput::listingMissingTable()
{
    Helper_Sql* sql = Helper_Sql::instance();
    QVERIFY(fixture::exec(QStringLiteral("DROP TABLE T_Keyboad")));
    QVERIFY(fixture::exec(QStringLiteral("DROP TABLE T_Mouse")));
    // A select on a missing table logs its line and returns an empty list.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select value from T_Keyboad\\. ")));
    QVERIFY(sql->selectKeyboads().isEmpty());
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to select value from T_Mouse\\. ")));
    QVERIFY(sql->selectMouses().isEmpty());
    M_Mouse mouse;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail to insert into T_Mouse\\. ")));
    QVERIFY(!sql->insertMouse(&mouse));
    // replaceMouses fails at its drop step on the missing table and returns false.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Error: Fail drop T_Mouse\\. ")));
    QVERIFY(!sql->replaceMouses(protobuf_Data::Mouse_Control_Update2()));
    // The tables are restored last so the next test's init can recreate them.
    QVERIFY(fixture::restoreTable(QStringLiteral("T_Keyboad")));
    QVERIFY(fixture::restoreTable(QStringLiteral("T_Mouse")));
}

QTEST_GUILESS_MAIN(TstInput)
#include "tst_input.moc"
