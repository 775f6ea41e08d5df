// The forward-command editor: its checks, what a save stores and the table shows, edits of a
// stored row, and the baud rate.
#include "m_keyboad.h"
#include "mainwindow.h"
#include "sysenvironment.h"
#include "tool_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace toolfixture;

namespace {
// Object name of the serial table view. Every view helper in this class looks the view up by this
// name.
const char kView[] = "tableView_serial";
// Column whose cell click loads a stored row back into the form. The following save then updates
// that row instead of adding a new one. Each use is wrapped in QVERIFY, so a failed click stops
// the test.
constexpr int kEditColumn = 5;
}  // namespace

// Tests the forward editor through the widgets of one MainWindow. The window is opened once over a
// temporary folder, and cleanup empties the tables and resets the form between test functions, so
// tests do not depend on each other's rows.
class TestToolForward : public QObject
{
    Q_OBJECT
private:
    // Folder handed to openWindow. QTemporaryDir removes it when the test object is destroyed.
    QTemporaryDir m_dir;
    // Created once in initTestCase and shared by every test. Because it is never reopened, cleanup
    // must put the form back into the state each test expects.
    MainWindow* m_window = nullptr;

    QLineEdit* edit(const char* name) { return widget<QLineEdit>(m_window, name); }
    QCheckBox* box(const char* name) { return widget<QCheckBox>(m_window, name); }
    QComboBox* combo(const char* name) { return widget<QComboBox>(m_window, name); }
    // Saves the way a user does, by clicking the button. So the editor's checks and its choice
    // between insert and update run exactly as in the tool.
    void save() { widget<QPushButton>(m_window, "bt_save_forward")->click(); }
    // Counts what the table shows, taken from the view's model. rowCount(sql(), ...) counts
    // database rows instead, and several tests compare the two.
    int tableRows() { return viewModel(m_window, kView)->rowCount(); }
    // Reads the row with the highest sn and returns the named columns in the order given. It
    // returns an empty list when the query fails or the table is empty, so a comparison with an
    // expected list fails instead of reading past the result.
    QVariantList stored(const QString& columns)
    {
        QVariantList values;
        QSqlQuery query = sql()->newQuery();
        if (!query.exec(QStringLiteral("select %1 from T_Forward order by sn desc limit 1").arg(columns))
            || !query.next())
            return values;
        // The value count comes from the commas. For example, the nine names in the insert test
        // have eight commas and give nine values, and a single name gives one.
        for (int i = 0; i < columns.count(QLatin1Char(',')) + 1; ++i)
            values << query.value(i);
        return values;
    }
    // Sets all three transport boxes together. Cleanup uses (false, true, false), so TCP alone is
    // the starting transport.
    void setTransports(bool serial, bool tcp, bool udp)
    {
        box("checkBox_serial_cmd")->setChecked(serial);
        box("checkBox_tcp_cmd")->setChecked(tcp);
        box("checkBox_udp_cmd")->setChecked(udp);
    }

private slots:
    void initTestCase()
    {
        // The folder is checked first because openWindow is given its path.
        QVERIFY(m_dir.isValid());
        m_window = openWindow(m_dir.path());
    }

    // Each test starts from an empty table and the form the window opens with.
    void cleanup()
    {
        QVERIFY(exec(sql(), QStringLiteral("delete from T_Forward")));
        // Keyboard rows are cleared as well, because refreshKeepsTheTiedCode inserts one and its
        // code would otherwise stay in the receivable list.
        QVERIFY(exec(sql(), QStringLiteral("delete from T_Keyboad")));
        // Reloads tab 0, which refills the receivable codes, and tab 2, the forward table, from
        // the now empty tables. Without this the views would still show the previous test's rows.
        refreshTab(m_window, 0);
        refreshTab(m_window, 2);
        runDeferredDeletes();
        for (const char* name : {"checkBox_is_hex", "checkBox_interaction", "checkBox_kg", "checkBox_bg"})
            box(name)->setChecked(false);
        // le_forward_sn is not cleared here. The tests instead check that it is empty after every
        // save.
        setTransports(false, true, false);
        for (const char* name : {"le_forward_name", "le_forward_cmd", "le_forward_cmd2", "le_forward_cmd3",
                                 "le_forward_cmd4", "le_forward_cmd5", "le_forward_cmd6"})
            edit(name)->clear();
    }

    // The three rows step through the checks in their order: name, then transport, then the first
    // command. Each row satisfies every check before the one it expects to fail.
    void checksInOrder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("message");
        QTest::newRow("all empty") << "" << false << "" << "请填写转发名称！";
        QTest::newRow("no transport") << "N" << false << "AA" << "请选择转发通信类型！";
        QTest::newRow("no command 1") << "N" << true << "" << "请填写转发指令1！";
    }

    void checksInOrder()
    {
        QFETCH(QString, name);
        QFETCH(bool, tcp);
        QFETCH(QString, command);
        QFETCH(QString, message);
        // Command 2 is filled in every row. This shows that a later command does not satisfy the
        // check on command 1, and the asserts below use it to prove that a failed save keeps what
        // was typed.
        edit("le_forward_name")->setText(name);
        setTransports(false, tcp, false);
        edit("le_forward_cmd")->setText(command);
        edit("le_forward_cmd2")->setText(QStringLiteral("BB"));
        save();
        QCOMPARE(statusText(m_window), message);
        QCOMPARE(tableRows(), 0);
        QCOMPARE(rowCount(sql(), QStringLiteral("T_Forward")), 0);
        QCOMPARE(edit("le_forward_name")->text(), name);
        QCOMPARE(edit("le_forward_cmd2")->text(), QStringLiteral("BB"));
    }

    void insertStoresAndShowsTheRow()
    {
        edit("le_forward_name")->setText(QStringLiteral("N1"));
        box("checkBox_is_hex")->setChecked(true);
        box("checkBox_kg")->setChecked(true);
        setTransports(true, false, false);
        edit("le_forward_cmd")->setText(QStringLiteral("AA"));
        save();

        // Besides the chosen values, the serial port, the baud rate and the TCP and UDP addresses
        // and ports come from the form's start values. They are stored even for transports that
        // were not chosen. The 37 is pinned exactly as the chosen boxes produce it.
        QCOMPARE(stored(QStringLiteral("function_number,forward_name,serial_port,baud_rate,tcp_address,tcp_port,"
                                       "udp_address,udp_port,forward_cmd")),
                 QVariantList({37, "N1", "com1", 9600, "192.168.1.66", 2000, "192.168.3.151", 6666, "AA"}));
        QCOMPARE(tableRows(), 1);
        // Column 0 holds the sn the database gave the new row, read back here with the same stored
        // helper.
        QCOMPARE(viewCell(m_window, kView, 0, 0), stored(QStringLiteral("sn")).value(0).toString());
        QCOMPARE(viewCell(m_window, kView, 0, 1), QStringLiteral("N1"));
        // Column 4 names each chosen transport in brackets and is centred, as the next assert
        // checks.
        QCOMPARE(viewCell(m_window, kView, 0, 4), QStringLiteral("【串口】"));
        QCOMPARE(viewModel(m_window, kView)->item(0, 4)->textAlignment(), Qt::AlignHCenter | Qt::AlignVCenter);
        // Column 7 holds a button rather than text, so it is read through viewButton.
        QCOMPARE(viewButton(m_window, kView, 0, 7)->text(), QStringLiteral("发送指令"));
        QCOMPARE(statusText(m_window), QStringLiteral("新增串口参数已经保存！"));
        // An insert clears the name, the sn and the first command. As a result the second save
        // below adds a row instead of changing N1.
        QCOMPARE(edit("le_forward_name")->text(), QString());
        QCOMPARE(edit("le_forward_sn")->text(), QString());
        QCOMPARE(edit("le_forward_cmd")->text(), QString());
        // The choices stay for the next entry.
        QVERIFY(box("checkBox_serial_cmd")->isChecked());
        QVERIFY(box("checkBox_kg")->isChecked());

        // The newest row goes on top.
        edit("le_forward_name")->setText(QStringLiteral("N2"));
        edit("le_forward_cmd")->setText(QStringLiteral("BB"));
        save();
        // The second insert is added to the table without a reload and is placed above N1.
        QCOMPARE(tableRows(), 2);
        QCOMPARE(viewCell(m_window, kView, 0, 1), QStringLiteral("N2"));
        QCOMPARE(viewCell(m_window, kView, 1, 1), QStringLiteral("N1"));
        // A reload lists them in the database's order.
        refreshTab(m_window, 2);
        // After the reload the oldest row, N1, comes first, so the top row changes from N2 to N1.
        QCOMPARE(viewCell(m_window, kView, 0, 1), QStringLiteral("N1"));
        // The headers are checked after the reload to show it rebuilds them too.
        QCOMPARE(viewModel(m_window, kView)->headerData(2, Qt::Horizontal).toString(), QStringLiteral("转发指令"));
    }

    // Column 2 joins commands 1 to 5 with "//". Command 6 never appears there, and empty commands
    // still leave their separators: K1 followed by four empty commands gives "K1" and four "//",
    // that is "K1////////". Column 4 lists the transports in serial, TCP, UDP order.
    void columnTexts_data()
    {
        QTest::addColumn<bool>("serial");
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<bool>("udp");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<QString>("shownCommands");
        QTest::addColumn<QString>("shownTransports");
        QTest::newRow("five of six commands")
            << false << true << false << QStringList({"K1", "K2", "K3", "K4", "K5", "K6"}) << "K1//K2//K3//K4//K5"
            << "【TCP】";
        QTest::newRow("one command") << false << false << true << QStringList({"K1", "", "", "", "", ""})
                                     << "K1////////" << "【UDP】";
        QTest::newRow("all transports") << true << true << true << QStringList({"K1", "", "", "", "", ""})
                                        << "K1////////" << "【串口】【TCP】【UDP】";
    }

    void columnTexts()
    {
        QFETCH(bool, serial);
        QFETCH(bool, tcp);
        QFETCH(bool, udp);
        QFETCH(QStringList, commands);
        QFETCH(QString, shownCommands);
        QFETCH(QString, shownTransports);
        edit("le_forward_name")->setText(QStringLiteral("N"));
        setTransports(serial, tcp, udp);
        const char* fields[] = {"le_forward_cmd",  "le_forward_cmd2", "le_forward_cmd3",
                                "le_forward_cmd4", "le_forward_cmd5", "le_forward_cmd6"};
        // Fills the six command fields in order from the row's list, including the empty strings.
        for (int i = 0; i < 6; ++i)
            edit(fields[i])->setText(commands[i]);
        save();
        QCOMPARE(viewCell(m_window, kView, 0, 2), shownCommands);
        QCOMPARE(viewCell(m_window, kView, 0, 4), shownTransports);
        // Command 6 is stored even though column 2 leaves it out.
        QCOMPARE(stored(QStringLiteral("forward_cmd6")).value(0).toString(), commands[5]);
    }

    // An interaction row keeps the code it was tied to when it stops being one.
    void editKeepsTheTiedCode()
    {
        // Index 0 of the receivable list holds a different code from the one chosen here. Setting
        // it before the edit click shows that the load restores the tied code. The count check
        // makes sure both items exist.
        QComboBox* codes = combo("cb_receive_cmd");
        QVERIFY(codes->count() >= 2);
        edit("le_forward_name")->setText(QStringLiteral("投影"));
        edit("le_forward_cmd")->setText(QStringLiteral("ON"));
        box("checkBox_interaction")->setChecked(true);
        codes->setCurrentText(QStringLiteral("OPOF0101##"));
        save();
        // A save stores the chosen code both as its ASCII text and as its lower-case hex.
        QCOMPARE(stored(QStringLiteral("receive_ascii_cmd,receive_hex_cmd")),
                 QVariantList({"OPOF0101##", "4f504f46303130312323"}));
        // Column 3 shows the tied code in its ASCII form.
        QCOMPARE(viewCell(m_window, kView, 0, 3), QStringLiteral("OPOF0101##"));

        // The form is changed away from the stored row before the click. Each assert after it
        // therefore proves that the load restored that field: the name, the sn, the code, the
        // interaction box and TCP.
        codes->setCurrentIndex(0);
        box("checkBox_interaction")->setChecked(false);
        QVERIFY(clickCell(m_window, kView, 0, kEditColumn));
        QCOMPARE(edit("le_forward_name")->text(), QStringLiteral("投影"));
        QCOMPARE(edit("le_forward_sn")->text(), stored(QStringLiteral("sn")).value(0).toString());
        QCOMPARE(codes->currentText(), QStringLiteral("OPOF0101##"));
        QVERIFY(box("checkBox_interaction")->isChecked());
        QVERIFY(box("checkBox_tcp_cmd")->isChecked());

        // The interaction box is cleared and the code moved away before the update. The stored
        // function number changes, to the pinned 0x8, while both receive columns keep their
        // values.
        box("checkBox_interaction")->setChecked(false);
        codes->setCurrentIndex(0);
        edit("le_forward_name")->setText(QStringLiteral("投影2"));
        save();
        QCOMPARE(statusText(m_window), QStringLiteral("修改串口参数已经保存！"));
        QCOMPARE(stored(QStringLiteral("forward_name,function_number,receive_ascii_cmd,receive_hex_cmd")),
                 QVariantList({"投影2", int(0x8), "OPOF0101##", "4f504f46303130312323"}));
        // The save updated the loaded row: one row remains in the database and in the table.
        QCOMPARE(rowCount(sql(), QStringLiteral("T_Forward")), 1);
        QCOMPARE(tableRows(), 1);
        QCOMPARE(viewCell(m_window, kView, 0, 1), QStringLiteral("投影2"));
        // The sn field is empty again after the update, so the next save would insert.
        QCOMPARE(edit("le_forward_sn")->text(), QString());
    }

    // The operations tab's refresh refills the receivable codes while a row is being edited. The
    // save still stores the code the row is tied to, whether the list offers it any longer or not
    // (a keyboard row's code goes with that row).
    void refreshKeepsTheTiedCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("vanishes");
        // SOMU0306## is one of the fixed codes and stays in the list. KEYB0000## is listed only
        // while a keyboard row exists, so deleting that row removes it.
        QTest::newRow("still offered") << "SOMU0306##" << false;
        QTest::newRow("no longer offered") << "KEYB0000##" << true;
    }

    void refreshKeepsTheTiedCode()
    {
        QFETCH(QString, code);
        QFETCH(bool, vanishes);
        M_Keyboad key;
        key.setKey1(65);
        key.setRemarks(QStringLiteral("A"));
        QVERIFY(sql()->insertKeyboad(&key));
        refreshTab(m_window, 0);
        QComboBox* codes = combo("cb_receive_cmd");
        QVERIFY(codes->findText(code) >= 0);

        edit("le_forward_name")->setText(QStringLiteral("投影"));
        edit("le_forward_cmd")->setText(QStringLiteral("ON"));
        box("checkBox_interaction")->setChecked(true);
        codes->setCurrentText(code);
        save();
        // Builds the expected hex the same way the stored one looks: Latin-1 bytes through
        // QByteArray::toHex, which writes lower-case digits.
        const QString hex = QString::fromLatin1(code.toLatin1().toHex());
        QCOMPARE(stored(QStringLiteral("receive_ascii_cmd,receive_hex_cmd")), QVariantList({code, hex}));

        // The row is loaded before the refresh, so the refill happens in the middle of an edit.
        QVERIFY(clickCell(m_window, kView, 0, kEditColumn));
        if (vanishes)
            QVERIFY(exec(sql(), QStringLiteral("delete from T_Keyboad")));
        refreshTab(m_window, 0);
        runDeferredDeletes();
        QCOMPARE(codes->findText(code) >= 0, !vanishes);
        // The form still shows the code: chosen in the list, or in place of a choice.
        if (vanishes) {
            // When the tied code is no longer offered, nothing is selected. The code is shown
            // through the combo box's placeholder text, which QComboBox draws only when no item is
            // current.
            QCOMPARE(codes->currentIndex(), -1);
            QCOMPARE(codes->placeholderText(), code);
        } else {
            QCOMPARE(codes->currentText(), code);
        }

        edit("le_forward_name")->setText(QStringLiteral("投影2"));
        // Both cases save as an update of the one row and store the tied code and its hex
        // unchanged.
        save();
        QCOMPARE(statusText(m_window), QStringLiteral("修改串口参数已经保存！"));
        QCOMPARE(stored(QStringLiteral("forward_name,receive_ascii_cmd,receive_hex_cmd")),
                 QVariantList({"投影2", code, hex}));
        QCOMPARE(rowCount(sql(), QStringLiteral("T_Forward")), 1);
    }

    // An edit loads every field of the row, and a saved rate comes back.
    void editLoadsTheRow()
    {
        edit("le_forward_name")->setText(QStringLiteral("幕布"));
        setTransports(true, false, true);
        box("checkBox_bg")->setChecked(true);
        // Saves values that differ from the form's start values, such as a baud rate, a UDP
        // address and port, and the bg box. This way the load below has something distinct to
        // restore.
        combo("cb_serial_baudrate")->setCurrentText(QStringLiteral("57600"));
        edit("lineEdit_address_udp")->setText(QStringLiteral("10.0.0.9"));
        edit("lineEdit_udp_port")->setText(QStringLiteral("7000"));
        edit("le_forward_cmd")->setText(QStringLiteral("DOWN"));
        edit("le_forward_cmd6")->setText(QStringLiteral("STOP"));
        save();
        // The baud rate and the UDP port are stored as numbers, and the function number is pinned
        // at 0x54.
        QCOMPARE(stored(QStringLiteral("baud_rate,udp_address,udp_port,function_number")),
                 QVariantList({57600, "10.0.0.9", 7000, int(0x54)}));

        // Every field the load should restore is first reset to another value, so each assert
        // after the click shows a value read back from the row.
        combo("cb_serial_baudrate")->setCurrentText(QStringLiteral("1200"));
        setTransports(false, true, false);
        box("checkBox_bg")->setChecked(false);
        edit("lineEdit_address_udp")->setText(QStringLiteral("192.168.3.151"));
        edit("lineEdit_udp_port")->setText(QStringLiteral("6666"));
        QVERIFY(clickCell(m_window, kView, 0, kEditColumn));
        QCOMPARE(combo("cb_serial_baudrate")->currentText(), QStringLiteral("57600"));
        // The selected rate item carries the rate as integer data as well as its text, and both
        // match the stored 57600.
        QCOMPARE(combo("cb_serial_baudrate")->currentData(), QVariant(57600));
        QVERIFY(box("checkBox_serial_cmd")->isChecked());
        QVERIFY(!box("checkBox_tcp_cmd")->isChecked());
        QVERIFY(box("checkBox_udp_cmd")->isChecked());
        QVERIFY(box("checkBox_bg")->isChecked());
        QCOMPARE(edit("lineEdit_address_udp")->text(), QStringLiteral("10.0.0.9"));
        QCOMPARE(edit("lineEdit_udp_port")->text(), QStringLiteral("7000"));
        QCOMPARE(edit("le_forward_cmd6")->text(), QStringLiteral("STOP"));
        // com1 was never set here. It is the serial port start value that the first save stored,
        // as in the insert test.
        QCOMPARE(combo("cb_serial_port_2")->currentText(), QStringLiteral("com1"));
    }
};

// QTEST_MAIN supplies main, creates the application object and runs every private slot in order.
// The moc include is needed because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(TestToolForward)
#include "tst_tool_forward.moc"
