// The virtual keyboard and mouse editors: their checks, the key codes and labels, what an edit
// selects and keeps, and the mouse event texts.
#include "mainwindow.h"
#include "sysenvironment.h"
#include "tool_fixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

using namespace toolfixture;

namespace {
// Object names of the keyboard and mouse table views.
const char kKeyboadView[] = "tableView_keyboad";
const char kMouseView[] = "tableView_mouse";
// Both tables use the same column for the edit click that loads a row into its form.
constexpr int kEditColumn = 5;
}  // namespace

// Tests the keyboard and mouse editors on one window opened once over a temporary folder. Cleanup
// empties both tables, reloads tabs 3 and 4, and resets the choices and text fields before the
// next test.
class TestToolInput : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    MainWindow* m_window = nullptr;

    QLineEdit* edit(const char* name) { return widget<QLineEdit>(m_window, name); }
    QComboBox* combo(const char* name) { return widget<QComboBox>(m_window, name); }
    void click(const char* name) { widget<QPushButton>(m_window, name)->click(); }
    // Runs any statement and returns every column of its first result row, counted from the
    // query's record. It returns an empty list when the statement fails or yields no row.
    QVariantList stored(const QString& statement)
    {
        QVariantList values;
        QSqlQuery query = sql()->newQuery();
        if (!query.exec(statement) || !query.next())
            return values;
        for (int i = 0; i < query.record().count(); ++i)
            values << query.value(i);
        return values;
    }
    QVariantList lastKeyboad()
    {
        // Ordering by sn descending makes the first row read the newest one, so no limit is
        // needed.
        return stored(QStringLiteral("select key_1,key_2,key_3,remarks from T_Keyboad order by sn desc"));
    }
    QVariantList lastMouse()
    {
        return stored(QStringLiteral("select mouse_event,position_x,position_y,remarks from T_Mouse order by sn desc"));
    }
    void chooseKeys(const QString& key1, const QString& key2, const QString& key3)
    {
        // Chooses the keys by label text. An empty string selects the empty item, which is how
        // cleanup and the tests leave a key unchosen.
        combo("cb_keyboad_code1")->setCurrentText(key1);
        combo("cb_keyboad_code2")->setCurrentText(key2);
        combo("cb_keyboad_code3")->setCurrentText(key3);
    }
    // Rows put in by another program; the tab shows them after a reload.
    void storeKeyboad(int key1, int key2, int key3)
    {
        // Inserts through SQL with remark 'k', bypassing the editor's checks. This way the test
        // can store codes the combo boxes would not produce.
        QVERIFY(exec(sql(), QStringLiteral("insert into T_Keyboad(key_1,key_2,key_3,remarks) values(%1,%2,%3,'k')")
                                .arg(key1)
                                .arg(key2)
                                .arg(key3)));
        refreshTab(m_window, 3);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_window = openWindow(m_dir.path());
    }

    void cleanup()
    {
        QVERIFY(exec(sql(), QStringLiteral("delete from T_Keyboad")));
        QVERIFY(exec(sql(), QStringLiteral("delete from T_Mouse")));
        refreshTab(m_window, 3);
        refreshTab(m_window, 4);
        runDeferredDeletes();
        chooseKeys(QString(), QString(), QString());
        for (const char* name : {"le_keyboad_remarks", "le_mouse_remarks", "le_mouse_positionx", "le_mouse_positiony"})
            edit(name)->clear();
        // Mouse event index 0 is the starting choice. newRowEditsInPlace shows it is stored as
        // event 1.
        combo("cb_mouse_event")->setCurrentIndex(0);
    }

    void keyboadChecks_data()
    {
        QTest::addColumn<QString>("key1");
        QTest::addColumn<QString>("remarks");
        QTest::addColumn<QString>("message");
        // Key 2 is chosen in both rows, so a missing key 1 is reported even when another key is
        // present. The key is checked before the remark.
        QTest::newRow("no key 1") << "" << "r" << "虚拟键盘参数填写不完整！";
        QTest::newRow("no remark") << "A 键" << "" << "说明必须填写完整！";
    }

    void keyboadChecks()
    {
        QFETCH(QString, key1);
        QFETCH(QString, remarks);
        QFETCH(QString, message);
        chooseKeys(key1, QStringLiteral("B 键"), QString());
        edit("le_keyboad_remarks")->setText(remarks);
        click("bt_save_keyboad");
        QCOMPARE(statusText(m_window), message);
        QCOMPARE(rowCount(sql(), QStringLiteral("T_Keyboad")), 0);
        QCOMPARE(viewModel(m_window, kKeyboadView)->rowCount(), 0);
        // After a failed check, nothing is stored or shown and the key 2 choice is kept.
        QCOMPARE(combo("cb_keyboad_code2")->currentText(), QStringLiteral("B 键"));
    }

    // Each label stores its own code; keys not chosen are stored as 0 and shown empty.
    void keyboadInsert_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("code");
        // Expected codes stored for each label. The test only pins these pairs as the tool
        // produces them.
        QTest::newRow("keypad 5") << "数字键盘 5 键" << 101;
        QTest::newRow("E") << "E 键" << 69;
        QTest::newRow("ENTER") << "ENTER 键" << 13;
        QTest::newRow("F16") << "F16 键" << 127;
    }

    void keyboadInsert()
    {
        QFETCH(QString, label);
        QFETCH(int, code);
        chooseKeys(label, QString(), QString());
        edit("le_keyboad_remarks")->setText(QStringLiteral("r"));
        click("bt_save_keyboad");
        // Unchosen keys 2 and 3 are stored as 0. Columns 2 and 3 show them empty, while column 1
        // shows the label of key 1.
        QCOMPARE(lastKeyboad(), QVariantList({code, 0, 0, "r"}));
        QCOMPARE(statusText(m_window), QStringLiteral("虚拟键盘参数已经保存！"));
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 0),
                 stored(QStringLiteral("select sn from T_Keyboad")).value(0).toString());
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 1), label);
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 2), QString());
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 3), QString());
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 4), QStringLiteral("r"));
        // After an insert the remark is cleared and key 1 goes back to the empty item.
        QCOMPARE(edit("le_keyboad_remarks")->text(), QString());
        QCOMPARE(combo("cb_keyboad_code1")->currentText(), QString());
    }

    void threeKeys()
    {
        chooseKeys(QStringLiteral("CTRL 键"), QStringLiteral("SHIFT 键"), QStringLiteral("ESC 键"));
        edit("le_keyboad_remarks")->setText(QStringLiteral("任务管理器"));
        click("bt_save_keyboad");
        // The three codes are stored in the order the keys were chosen, and columns 2 and 3 show
        // the labels of keys 2 and 3.
        QCOMPARE(lastKeyboad(), QVariantList({17, 16, 27, "任务管理器"}));
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 2), QStringLiteral("SHIFT 键"));
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 3), QStringLiteral("ESC 键"));
        // None is left selected for the next entry.
        for (const char* name : {"cb_keyboad_code1", "cb_keyboad_code2", "cb_keyboad_code3"})
            QCOMPARE(combo(name)->currentIndex(), 99);
    }

    // 108 shares its label with 13: the edit selects 13's item, so an unchanged save stores 13.
    void keypadEnterBecomesEnter()
    {
        // The row goes in as 108 directly, because the combo box cannot choose 108 itself; the
        // label it shares belongs to 13's item.
        storeKeyboad(108, 0, 0);
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 1), QStringLiteral("ENTER 键"));
        QVERIFY(clickCell(m_window, kKeyboadView, 0, kEditColumn));
        QCOMPARE(combo("cb_keyboad_code1")->currentData(), QVariant(13));
        QCOMPARE(edit("le_keyboad_remarks")->text(), QStringLiteral("k"));
        click("bt_save_keyboad");
        // This status text is the update message, distinct from the insert message in
        // keyboadInsert.
        QCOMPARE(statusText(m_window), QStringLiteral("键盘参数修改已经保存！"));
        QCOMPARE(lastKeyboad(), QVariantList({13, 0, 0, "k"}));
    }

    // The empty item does not clear a stored key, and a code without a label shows as no key.
    void emptyItemKeepsTheStoredKey()
    {
        // Code 5 has no label, so column 3 is empty and the third key shows the empty item after
        // the edit click. Choosing the empty item for key 2 before saving still keeps 66 stored,
        // and 5 stays as well.
        storeKeyboad(65, 66, 5);
        QCOMPARE(viewCell(m_window, kKeyboadView, 0, 3), QString());
        QVERIFY(clickCell(m_window, kKeyboadView, 0, kEditColumn));
        QCOMPARE(combo("cb_keyboad_code2")->currentText(), QStringLiteral("B 键"));
        QCOMPARE(combo("cb_keyboad_code3")->currentText(), QString());
        combo("cb_keyboad_code2")->setCurrentText(QString());
        click("bt_save_keyboad");
        QCOMPARE(lastKeyboad(), QVariantList({65, 66, 5, "k"}));
    }

    // The insert gives the new row its sn, so editing that row updates it.
    void newRowEditsInPlace()
    {
        chooseKeys(QStringLiteral("A 键"), QString(), QString());
        edit("le_keyboad_remarks")->setText(QStringLiteral("r1"));
        click("bt_save_keyboad");
        QVERIFY(clickCell(m_window, kKeyboadView, 0, kEditColumn));
        // A positive sn in the form shows that the load took the sn the insert assigned.
        QVERIFY(edit("le_keyboad_sn")->text().toInt() > 0);
        edit("le_keyboad_remarks")->setText(QStringLiteral("r2"));
        click("bt_save_keyboad");
        QCOMPARE(rowCount(sql(), QStringLiteral("T_Keyboad")), 1);
        QCOMPARE(viewModel(m_window, kKeyboadView)->rowCount(), 1);
        QCOMPARE(lastKeyboad(), QVariantList({65, 0, 0, "r2"}));

        // The same check for the mouse editor. The event left at index 0 by cleanup is stored as
        // 1.
        edit("le_mouse_remarks")->setText(QStringLiteral("m1"));
        edit("le_mouse_positionx")->setText(QStringLiteral("1"));
        edit("le_mouse_positiony")->setText(QStringLiteral("2"));
        click("bt_save_mouse");
        QVERIFY(clickCell(m_window, kMouseView, 0, kEditColumn));
        edit("le_mouse_remarks")->setText(QStringLiteral("m2"));
        click("bt_save_mouse");
        QCOMPARE(statusText(m_window), QStringLiteral("鼠标参数修改已经保存！"));
        QCOMPARE(rowCount(sql(), QStringLiteral("T_Mouse")), 1);
        QCOMPARE(lastMouse(), QVariantList({1, 1, 2, "m2"}));
    }

    void mouseChecks_data()
    {
        QTest::addColumn<QString>("remarks");
        QTest::addColumn<QString>("x");
        QTest::addColumn<QString>("y");
        // Each row leaves one of the three fields empty, and all three give the same message.
        QTest::newRow("no remark") << "" << "100" << "200";
        QTest::newRow("no x") << "r" << "" << "200";
        QTest::newRow("no y") << "r" << "100" << "";
    }

    void mouseChecks()
    {
        QFETCH(QString, remarks);
        QFETCH(QString, x);
        QFETCH(QString, y);
        edit("le_mouse_remarks")->setText(remarks);
        edit("le_mouse_positionx")->setText(x);
        edit("le_mouse_positiony")->setText(y);
        click("bt_save_mouse");
        QCOMPARE(statusText(m_window), QStringLiteral("虚拟鼠标参数填写不完整！"));
        QCOMPARE(rowCount(sql(), QStringLiteral("T_Mouse")), 0);
        QCOMPARE(viewModel(m_window, kMouseView)->rowCount(), 0);
    }

    void mouseInsertAndEdit()
    {
        combo("cb_mouse_event")->setCurrentText(QStringLiteral("单击鼠标右键"));
        edit("le_mouse_remarks")->setText(QStringLiteral("菜单"));
        // The x field gets text that is not a number. The save still succeeds and stores 0 for it,
        // and the reload shows "0".
        edit("le_mouse_positionx")->setText(QStringLiteral("abc"));
        edit("le_mouse_positiony")->setText(QStringLiteral("640"));
        click("bt_save_mouse");
        QCOMPARE(statusText(m_window), QStringLiteral("虚拟鼠标参数已经保存！"));
        QCOMPARE(lastMouse(), QVariantList({2, 0, 640, "菜单"}));
        // Column 1 shows the name that mouseEventName gives for event 2, matching row "2" of
        // mouseEventNames_data.
        QCOMPARE(viewCell(m_window, kMouseView, 0, 1), QStringLiteral("单击鼠标右键键"));
        QCOMPARE(viewCell(m_window, kMouseView, 0, 2), QStringLiteral("0"));
        QCOMPARE(viewCell(m_window, kMouseView, 0, 3), QStringLiteral("640"));
        // After an insert the event goes back to index 0 and the position fields are cleared.
        QCOMPARE(combo("cb_mouse_event")->currentIndex(), 0);
        QCOMPARE(edit("le_mouse_positionx")->text(), QString());

        QVERIFY(clickCell(m_window, kMouseView, 0, kEditColumn));
        QCOMPARE(combo("cb_mouse_event")->currentText(), QStringLiteral("单击鼠标右键"));
        QCOMPARE(edit("le_mouse_positionx")->text(), QStringLiteral("0"));
        QCOMPARE(edit("le_mouse_positiony")->text(), QStringLiteral("640"));
        QCOMPARE(edit("le_mouse_remarks")->text(), QStringLiteral("菜单"));
        // The sn loaded into the form is the one shown in column 0.
        QCOMPARE(edit("le_mouse_sn")->text(), viewCell(m_window, kMouseView, 0, 0));
    }

    void mouseEventNames_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("1") << 1 << "单击鼠标左键";
        QTest::newRow("2") << 2 << "单击鼠标右键键";
        QTest::newRow("3") << 3 << "向前滚动";
        QTest::newRow("4") << 4 << "向后滚动";
        // Codes outside 1 to 4, here 0 and 5, have no name and give an empty string.
        QTest::newRow("0") << 0 << "";
        QTest::newRow("5") << 5 << "";
    }

    void mouseEventNames()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        // Called as a static member, so no window state is involved.
        QCOMPARE(MainWindow::mouseEventName(code), name);
    }
};

// QTEST_MAIN supplies main and runs every private slot; the moc include is required for the
// Q_OBJECT class in this file.
QTEST_MAIN(TestToolInput)
#include "tst_tool_input.moc"
