// The operations list and the catalogue behind it, built as the slave builds its own but keyed
// by lower-case hex text, with every forward row listed and nothing sent.
#include "m_forward.h"
#include "m_mouse.h"
#include "mainwindow.h"
#include "sysenvironment.h"
#include "tool_fixture.h"
#include "vesk_button.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace toolfixture;

// Tests how the operations list and SysEnvironment's command catalogue are built from the fixed
// entries, the settings and the stored rows. init rebuilds the list before each test. cleanup
// clears the rows and resets the program path and the PPT folder, so those changes reach the list
// at the next init.
class TestToolOperations : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    SysEnvironment* m_env = nullptr;
    MainWindow* m_window = nullptr;

    // Collects one column's texts from every row of the operations model, from top to bottom.
    QStringList column(int index)
    {
        QStringList texts;
        for (int row = 0; row < operations(m_window)->rowCount(); ++row)
            texts << cell(m_window, row, index);
        return texts;
    }
    void clearRows()
    {
        QVERIFY(exec(sql(), QStringLiteral("delete from T_Forward")));
        QVERIFY(exec(sql(), QStringLiteral("delete from T_Mouse")));
        QVERIFY(exec(sql(), QStringLiteral("delete from T_Keyboad")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_window = openWindow(m_dir.path());
        m_env = SysEnvironment::instance();
    }

    // Rebuilding before each test means each one starts from the rows and settings that the
    // previous cleanup left.
    void init() { m_window->Initialization_Multimedia(); }

    void cleanup()
    {
        clearRows();
        m_env->setExecute_file_path_01(QString());
        // Restores the PPT setting that loadShowsTheValidityMask changes.
        m_env->setPPT(QStringLiteral("D:/Multimedia/PPT"));
    }

    // No program, folder or row on a fresh folder: the six fixed operations, in key order.
    void defaultsGiveTheSixFixedEntries()
    {
        // The rows follow the catalogue's key order, so column 5 equals the keys. Because of that,
        // the ids in column 0 are not ascending: 3, 1, 2, 4, 6, 5.
        const QStringList keys = m_env->commandCatalogue()->keys();
        QCOMPARE(keys, QStringList({"4f504c4f303330332323", "4f504f46303130312323", "4f505245303230322323",
                                    "534f4144303130342323", "534f4d55303330362323", "534f5355303230352323"}));
        QCOMPARE(column(0), QStringList({"3", "1", "2", "4", "6", "5"}));
        QCOMPARE(column(6), QStringList({"OPLO0303##", "OPOF0101##", "OPRE0202##", "SOAD0104##", "SOMU0306##",
                                         "SOSU0205##"}));
        QCOMPARE(column(5), keys);
        QCOMPARE(column(1), QStringList({"System logout", "System close", "System restart", "Volume +", "Mute",
                                         "Volume -"}));
        QCOMPARE(column(2), QStringList({"系统注销", "系统关机", "系统重启", "音量增加", "静音", "音量减少"}));
        // Only the shutdown entry, row 1, has a program in column 3. Empty program and argument
        // cells hold the text "NULL".
        QCOMPARE(cell(m_window, 1, 3), QStringLiteral("C:\\WINDOWS\\system32\\shutdown.exe"));
        QCOMPARE(cell(m_window, 1, 4), QStringLiteral("NULL"));
        QCOMPARE(cell(m_window, 3, 3), QStringLiteral("NULL"));
        QCOMPARE(operations(m_window)->item(0, 2)->textAlignment(), Qt::AlignHCenter | Qt::AlignVCenter);
        QCOMPARE(operations(m_window)->headerData(6, Qt::Horizontal).toString(), QStringLiteral("ASCII字符指令"));
        QCOMPARE(operations(m_window)->columnCount(), 8);

        Vesk_Button* powerOff = m_env->commandCatalogue()->value(QStringLiteral("4f504f46303130312323"));
        QVERIFY(powerOff);
        QCOMPARE(powerOff->commandCode(), QStringLiteral("OPOF0101##"));
        QCOMPARE(powerOff->hexCode(), QStringLiteral("4f504f46303130312323"));
        QCOMPARE(powerOff->type(), 0);
        QCOMPARE(powerOff->text(), QStringLiteral("执行"));
        QVERIFY(powerOff->flag());
        QVERIFY(!m_env->commandCatalogue()->contains(QStringLiteral("4F504F46303130312323")));

        // The receivable list offers the same six codes, with the ASCII text as the item text and
        // the hex as the item data.
        auto* receivable = m_window->findChild<QComboBox*>(QStringLiteral("cb_receive_cmd"));
        QCOMPARE(receivable->count(), 6);
        QCOMPARE(receivable->itemText(1), QStringLiteral("OPOF0101##"));
        QCOMPARE(receivable->itemData(1).toString(), QStringLiteral("4f504f46303130312323"));
    }

    void unknownTypeHasNoName()
    {
        // Type 18 has no name, while the button still gets its text. Although it is constructed
        // with the window, its parent ends up being the operations view. typeName also works as a
        // static call, and -1 gives an empty name.
        Vesk_Button button(18, m_window);
        QCOMPARE(button.typeName(), QString());
        QCOMPARE(button.text(), QStringLiteral("执行"));
        QCOMPARE(button.parent(), m_window->operationsTableView());
        QCOMPARE(Vesk_Button::typeName(-1), QString());
        QCOMPARE(Vesk_Button::typeName(17), QStringLiteral("WinRAR X"));
    }

    // Each load replaces the rows and frees the previous buttons; nothing doubles.
    void reloadsReplaceRowsAndButtons()
    {
        // Five loads on top of init's rebuild leave six rows, six codes and six buttons.
        for (int i = 0; i < 5; ++i)
            m_window->Initialization_Multimedia();
        QTableView* view = m_window->operationsTableView();
        QCOMPARE(operations(m_window)->rowCount(), 6);
        QCOMPARE(m_window->findChild<QComboBox*>(QStringLiteral("cb_receive_cmd"))->count(), 6);
        // QTRY_COMPARE keeps processing events until the count matches, so buttons freed through
        // the event loop have gone before the count is taken.
        QTRY_COMPARE(view->findChildren<Vesk_Button*>().size(), 6);
        for (int row = 0; row < 6; ++row) {
            Vesk_Button* button = rowButton(m_window, row);
            QVERIFY(button);
            QCOMPARE(button->commandCode(), cell(m_window, row, 6));
            // Each row's button is the same object the catalogue holds under that row's hex.
            QCOMPARE(m_env->commandCatalogue()->value(cell(m_window, row, 5)), button);
        }
    }

    void generatedEntries()
    {
        // One mouse row and one interaction forward row are added on top of the six fixed entries,
        // which makes eight rows. The mouse code has no trailing "##", while the forward code has
        // one.
        M_Mouse mouse;
        mouse.setMouseEvent(M_Mouse::LeftClick);
        mouse.setRemarks(QStringLiteral("点开始"));
        QVERIFY(sql()->insertMouse(&mouse));
        // An interaction row is listed at its own position; the slave would only link it.
        M_Forward linked;
        linked.setForwardName(QStringLiteral("投影开"));
        linked.setFunctionNumber(M_Forward::Interaction | M_Forward::Udp);
        linked.setReceiveAsciiCmd(QStringLiteral("OPOF0101##"));
        QVERIFY(sql()->insertForward(&linked) > 0);
        m_window->Initialization_Multimedia();

        QCOMPARE(operations(m_window)->rowCount(), 8);
        const int mouseRow = rowOfCode(m_window, QStringLiteral("MOUS0000"));
        QVERIFY(mouseRow >= 0);
        QCOMPARE(cell(m_window, mouseRow, 5), QStringLiteral("4d4f555330303030"));
        QCOMPARE(cell(m_window, mouseRow, 1), QStringLiteral("Virtual Mouse"));
        QCOMPARE(cell(m_window, mouseRow, 2), QStringLiteral("点开始"));
        QCOMPARE(cell(m_window, mouseRow, 0), QStringLiteral("8"));
        const int forwardRow = rowOfCode(m_window, QStringLiteral("FORW0000##"));
        QVERIFY(forwardRow >= 0);
        QCOMPARE(cell(m_window, forwardRow, 1), QStringLiteral("Forward CMD"));
        QCOMPARE(cell(m_window, forwardRow, 2), QStringLiteral("投影开"));
        QCOMPARE(cell(m_window, forwardRow, 0), QStringLiteral("7"));
    }

    // The slave sends its after-opening rows while it builds; the tool never sends anything.
    void buildingSendsNothing()
    {
        // A local server stands in for the device, and the after-opening row targets its port. No
        // connection arrives within 300 ms, even with the environment in slave model.
        QTcpServer device;
        QVERIFY(device.listen(QHostAddress::LocalHost));
        QVERIFY(m_env->getIS_SLAVE_MODEL());
        M_Forward row;
        row.setForwardName(QStringLiteral("灯光"));
        row.setFunctionNumber(M_Forward::AfterOpening | M_Forward::Tcp);
        row.setTcpAddress(QStringLiteral("127.0.0.1"));
        row.setTcpPort(device.serverPort());
        row.setForwardCmd(QStringLiteral("ON"));
        QVERIFY(sql()->insertForward(&row) > 0);

        m_window->Initialization_Multimedia();
        QVERIFY(rowOfCode(m_window, QStringLiteral("FORW0000##")) >= 0);
        QVERIFY(!device.waitForNewConnection(300));
    }

    // A saved program path reaches the list at the next load of the tab, not before.
    void savedProgramShowsAfterRefresh()
    {
        // An empty file is created so the saved path exists. Saving on tab 1 stores the path in
        // the environment, but the list keeps six rows until the refresh action runs on tab 0.
        const QString program = m_dir.filePath(QStringLiteral("show.sh"));
        QFile file(program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        auto* tabs = m_window->findChild<QTabWidget*>(QStringLiteral("tabWidget"));
        tabs->setCurrentIndex(1);
        m_window->findChild<QLineEdit*>(QStringLiteral("le_exe_01"))->setText(program);
        m_window->findChild<QLineEdit*>(QStringLiteral("le_exe_arg01"))->setText(QStringLiteral("0"));
        QTest::mouseClick(m_window->findChild<QPushButton*>(QStringLiteral("bt_save_4")), Qt::LeftButton);
        QCOMPARE(m_env->getExecute_file_path_01(), program);
        QCOMPARE(operations(m_window)->rowCount(), 6);

        tabs->setCurrentIndex(0);
        m_window->findChild<QAction*>(QStringLiteral("action_Refresh"))->trigger();
        QCOMPARE(operations(m_window)->rowCount(), 8);
        // The program adds a start and a stop entry, numbered 7 and 8 after the six fixed ones.
        // The start entry's argument cell is empty rather than "NULL".
        const int start = rowOfCode(m_window, QStringLiteral("PRST0107##"));
        const int stop = rowOfCode(m_window, QStringLiteral("PRCL0208##"));
        QVERIFY(start >= 0 && stop >= 0);
        QCOMPARE(cell(m_window, start, 0), QStringLiteral("7"));
        QCOMPARE(cell(m_window, stop, 0), QStringLiteral("8"));
        QCOMPARE(cell(m_window, start, 1), QStringLiteral("EXE Program"));
        QCOMPARE(cell(m_window, start, 3), program);
        QCOMPARE(cell(m_window, start, 4), QString());
        QCOMPARE(cell(m_window, stop, 1), QStringLiteral("Close Program"));
        QVERIFY(m_env->validityMask() & 0x4);
    }

    // The loader of the operations tab shows the mask the build found, and checks only.
    void loadShowsTheValidityMask()
    {
        // A ppt folder is created in the temporary folder and set as the PPT path. After the load,
        // the masked bits equal 0x20 and checkBox_validate_8 is checked. The other box keeps its
        // own state instead of being cleared.
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("ppt")));
        m_env->setPPT(QStringLiteral("ppt"));
        auto* box = m_window->findChild<QCheckBox*>(QStringLiteral("checkBox_validate_8"));
        auto* other = m_window->findChild<QCheckBox*>(QStringLiteral("checkBox_validate_7"));
        box->setChecked(false);
        other->setChecked(true);
        m_window->Initialization_Multimedia();
        QCOMPARE(m_env->validityMask() & 0x60, 0x20);
        QVERIFY(box->isChecked());
        QVERIFY(other->isChecked());
    }
};

// QTEST_MAIN supplies main and runs every private slot, with init and cleanup around each test;
// the moc include is required for the Q_OBJECT class.
QTEST_MAIN(TestToolOperations)
#include "tst_tool_operations.moc"
