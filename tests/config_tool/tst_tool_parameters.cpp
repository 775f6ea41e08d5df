// The parameter tab: loading the fields, saving each row to its settings, the validity mask and
// the browse buttons (with a chooser in place of the blocking dialogs).
#include "config_seed.h"
#include "mainwindow.h"
#include "sysenvironment.h"
#include "tool_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace toolfixture;

class TestToolParameters : public QObject
{
    Q_OBJECT
private:
    // Holds the window's database folder for the whole run; QTemporaryDir removes it when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    // The settings singleton, taken once the window is open. Tests write values through it to get
    // round the form, and read it back after a save.
    SysEnvironment* m_env = nullptr;
    MainWindow* m_window = nullptr;

    QLineEdit* edit(const char* name) { return widget<QLineEdit>(m_window, QLatin1String(name)); }
    void click(const QString& button)
    {
        // A real mouse click, so the button reacts as it would to a user.
        QTest::mouseClick(widget<QPushButton>(m_window, button), Qt::LeftButton);
    }
    QStringList addressFields()
    {
        // The four address parts in order, so a whole address compares as one list such as {"192",
        // "168", "1", "99"}.
        return {edit("le_ipv4_01")->text(), edit("le_ipv4_02")->text(), edit("le_ipv4_03")->text(),
                edit("le_ipv4_04")->text()};
    }
    // Reads value1 of the key's first T_Config row straight from the database rather than from the
    // settings object. A key with no row yields the default row's value1, because QList::value(0)
    // is out of range.
    QString stored(const char* key) { return configRows(sql(), QLatin1String(key)).value(0).value1; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_window = openWindow(m_dir.path());
        m_env = SysEnvironment::instance();
    }

    void fieldsLoadFromTheSettings()
    {
        QCOMPARE(edit("le_exe_ppt")->text(),
                 QStringLiteral("C:/Program Files/Microsoft Office/root/Office16/POWERPNT.EXE"));
        QCOMPARE(edit("le_exe_video_play")->text(), QStringLiteral("D:/rivezidaz/vlc/vlc.exe"));
        QCOMPARE(edit("le_exe_rar")->text(), QStringLiteral("C:/Program Files/WinRAR/WinRAR.exe"));
        QCOMPARE(edit("le_folder_video")->text(), QStringLiteral("D:/Multimedia/Video"));
        QCOMPARE(edit("le_folder_rar")->text(), QStringLiteral("D:/Multimedia/RAR"));
        // Program 1 has no seeded path, so its field starts empty.
        QCOMPARE(edit("le_exe_01")->text(), QString());
        QCOMPARE(edit("le_url_html5")->text(), QStringLiteral(QV_SEED_WEB_ADDRESS));
        QCOMPARE(addressFields(), QStringList({"192", "168", "1", "99"}));
        // Seeded flags: slave mode on, TCP and serial commands off.
        QVERIFY(widget<QCheckBox>(m_window, QStringLiteral("checkBox_is_slave"))->isChecked());
        QVERIFY(!widget<QCheckBox>(m_window, QStringLiteral("checkBox_is_tcp_cmd"))->isChecked());
        QVERIFY(!widget<QCheckBox>(m_window, QStringLiteral("checkBox_is_serial_cmd"))->isChecked());
        // The seeded "COM1" matches no item exactly.
        QCOMPARE(widget<QComboBox>(m_window, QStringLiteral("cb_serial_port_3"))->currentText(),
                 QStringLiteral("com1"));
    }

    // Refresh on this tab drops unsaved edits of its fields but for the web address.
    void refreshReloadsTheFields()
    {
        // Three kinds of field are edited: a program path, the web address and one address part.
        edit("le_exe_ppt")->setText(QStringLiteral("typed"));
        edit("le_url_html5")->setText(QStringLiteral("http://typed/"));
        edit("le_ipv4_02")->setText(QStringLiteral("0"));
        // Tab index 1 is the parameter tab.
        refreshTab(m_window, 1);
        // Compared with the settings object's value rather than a literal; it is still the seeded
        // path because nothing was saved.
        QCOMPARE(edit("le_exe_ppt")->text(), m_env->getPowerpoint_path());
        QCOMPARE(edit("le_url_html5")->text(), QStringLiteral("http://typed/"));
        QCOMPARE(addressFields(), QStringList({"192", "168", "1", "99"}));
        // Puts the seeded address back, since a refresh does not, so the form leaves this test as
        // it found it.
        edit("le_url_html5")->setText(QStringLiteral(QV_SEED_WEB_ADDRESS));
    }

    // None of these splits into exactly four dot-separated parts.
    void addressOfOtherShapesLeavesTheFields_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("three parts") << "1.2.3";
        QTest::newRow("five parts") << "1.2.3.4.5";
        QTest::newRow("no dots") << "master";
    }

    void addressOfOtherShapesLeavesTheFields()
    {
        QFETCH(QString, address);
        // Writes the odd address behind the form, then refreshes. The expected fields are the ones
        // already showing, so an address of another shape neither fills nor clears them. The last
        // row leaves "master" stored until saveMasterHostRow overwrites it.
        m_env->setCenter_control_Ipv4(address);
        refreshTab(m_window, 1);
        QCOMPARE(addressFields(), QStringList({"192", "168", "1", "99"}));
    }

    void saveMasterHostRow()
    {
        edit("le_ipv4_01")->setText(QStringLiteral("10"));
        edit("le_ipv4_02")->setText(QStringLiteral("0"));
        edit("le_ipv4_03")->setText(QStringLiteral("0"));
        // An empty fourth part still gets its dot: "10", "0", "0" and "" are stored as "10.0.0.".
        edit("le_ipv4_04")->clear();
        widget<QCheckBox>(m_window, QStringLiteral("checkBox_is_tcp_cmd"))->setChecked(true);
        widget<QCheckBox>(m_window, QStringLiteral("checkBox_is_slave"))->setChecked(false);
        click(QStringLiteral("bt_save_12"));
        QCOMPARE(stored("center_control_Ipv4"), QStringLiteral("10.0.0."));
        // Row 12 also stores the serial combo box's current text, the lowercase "com1" it shows
        // after loading.
        QCOMPARE(stored("serial_port_recieve"), QStringLiteral("com1"));
        // The TCP and serial flags are checked in value2 as 1 and 0. The slave flag is checked as
        // the text "false" in value1 and in memory.
        QCOMPARE(configRows(sql(), QStringLiteral("IS_TCP_CMD")).value(0).value2, 1);
        QCOMPARE(configRows(sql(), QStringLiteral("IS_SERIAL_CMD")).value(0).value2, 0);
        QCOMPARE(stored("IS_SLAVE_MODEL"), QStringLiteral("false"));
        QVERIFY(!m_env->getIS_SLAVE_MODEL());

        // With all four parts empty, the save stores only the three dots, so the parts are joined
        // without being checked.
        for (const char* name : {"le_ipv4_01", "le_ipv4_02", "le_ipv4_03", "le_ipv4_04"})
            edit(name)->clear();
        click(QStringLiteral("bt_save_12"));
        QCOMPARE(stored("center_control_Ipv4"), QStringLiteral("..."));
    }

    // Row N is saved by bt_save_N. Keys are the T_Config names the row writes, in field order;
    // rows 4 to 6 write a program and its argument file.
    void saveRowsStoreTheirFields_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QStringList>("keys");

        QTest::newRow("1") << 1 << QStringList{"le_exe_ppt"} << QStringList{"powerpoint_path"};
        QTest::newRow("2") << 2 << QStringList{"le_exe_video_play"} << QStringList{"video_player_path"};
        QTest::newRow("3") << 3 << QStringList{"le_exe_rar"} << QStringList{"win_rar_path"};
        QTest::newRow("4") << 4 << QStringList{"le_exe_01", "le_exe_arg01"}
                           << QStringList{"execute_file_path_01", "Argument_file_path_01"};
        QTest::newRow("5") << 5 << QStringList{"le_exe_02", "le_exe_arg02"}
                           << QStringList{"execute_file_path_02", "Argument_file_path_02"};
        QTest::newRow("6") << 6 << QStringList{"le_exe_03", "le_exe_arg03"}
                           << QStringList{"execute_file_path_03", "Argument_file_path_03"};
        QTest::newRow("7") << 7 << QStringList{"le_folder_video"} << QStringList{"Video"};
        QTest::newRow("8") << 8 << QStringList{"le_folder_ppt"} << QStringList{"PPT"};
        QTest::newRow("9") << 9 << QStringList{"le_folder_picture"} << QStringList{"Picture"};
        QTest::newRow("10") << 10 << QStringList{"le_folder_rar"} << QStringList{"RAR"};
        QTest::newRow("11") << 11 << QStringList{"le_url_html5"} << QStringList{"HTML5_URL"};
    }

    // Each save stores its own row's settings and no other; an empty field stores empty text.
    void saveRowsStoreTheirFields()
    {
        QFETCH(int, row);
        QFETCH(QStringList, fields);
        QFETCH(QStringList, keys);

        QMap<QString, QString> before;
        // Snapshot, before the click, of every key that rows 1 to 11 save, so that any change
        // outside the chosen row shows up.
        for (const char* key : {"powerpoint_path", "video_player_path", "win_rar_path", "execute_file_path_01",
                                   "Argument_file_path_01", "execute_file_path_02", "Argument_file_path_02",
                                   "execute_file_path_03", "Argument_file_path_03", "Video", "PPT", "Picture", "RAR",
                                   "HTML5_URL"})
            before.insert(QLatin1String(key), stored(key));

        // The first field gets "/saved/rowN" and a second field is emptied. For example, row 4
        // should store "/saved/row4" under execute_file_path_01 and "" under
        // Argument_file_path_01.
        for (int i = 0; i < fields.size(); ++i)
            widget<QLineEdit>(m_window, fields[i])
                ->setText(i == 1 ? QString() : QStringLiteral("/saved/row%1").arg(row));
        click(QStringLiteral("bt_save_%1").arg(row));

        // A key outside this row's list must equal its snapshot. For a key in the list, index 0
        // expects the path and index 1 expects empty text.
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const int index = keys.indexOf(it.key());
            const QString expected =
                index < 0 ? it.value() : (index == 1 ? QString() : QStringLiteral("/saved/row%1").arg(row));
            QCOMPARE(stored(qPrintable(it.key())), expected);
        }
    }

    // Row 11 saved untouched stores the form's initial address.
    void webAddressSavedAsFound()
    {
        edit("le_url_html5")->setText(QStringLiteral(QV_SEED_WEB_ADDRESS));
        // The settings object is changed behind the form. The stored row follows the field, not
        // the object's "x".
        m_env->setHTML5_URL(QStringLiteral("x"));
        click(QStringLiteral("bt_save_11"));
        QCOMPARE(stored("HTML5_URL"), QStringLiteral(QV_SEED_WEB_ADDRESS));
    }

    // From these rows each save sets or clears only its own row's bit: row 4 is 0x4, row 8 0x20,
    // row 7 0x40, row 10 0x100, row 3 0x200 and row 11 0x400. For example, 0x320 with row 10
    // unchecked loses 0x100 and becomes 0x220.
    void validityMask_data()
    {
        QTest::addColumn<int>("initial");
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<int>("expected");

        QTest::newRow("row 8 checked") << 0 << 8 << true << 0x20;
        QTest::newRow("row 7 unchecked") << 0x20 << 7 << false << 0x20;
        QTest::newRow("row 10 checked") << 0x20 << 10 << true << 0x120;
        QTest::newRow("row 10 unchecked, archiver kept") << 0x320 << 10 << false << 0x220;
        QTest::newRow("row 7 unchecked clears video") << 0x60 << 7 << false << 0x20;
        QTest::newRow("row 3 is the archiver") << 0 << 3 << true << 0x200;
        QTest::newRow("row 11 is the web address") << 0x1 << 11 << true << 0x401;
        QTest::newRow("row 4 unchecked") << 0x7 << 4 << false << 0x3;
    }

    void validityMask()
    {
        QFETCH(int, initial);
        QFETCH(int, row);
        QFETCH(bool, checked);
        QFETCH(int, expected);
        // The mask is set directly so that each case starts from a known value regardless of
        // earlier saves.
        m_env->setValidityMask(initial);
        // Check box checkBox_validate_N belongs to the row saved by bt_save_N.
        widget<QCheckBox>(m_window, QStringLiteral("checkBox_validate_%1").arg(row))->setChecked(checked);
        click(QStringLiteral("bt_save_%1").arg(row));
        QCOMPARE(m_env->validityMask(), expected);
        // The box keeps what the user chose.
        QCOMPARE(widget<QCheckBox>(m_window, QStringLiteral("checkBox_validate_%1").arg(row))->isChecked(),
                 checked);
    }

    // folder selects which of the chooser's two calls the button should use; caption is the title
    // it should pass.
    void browseButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("caption");

        QTest::newRow("ppt") << "bt_exe_ppt" << "le_exe_ppt" << false << "选择PowerPoint程序路径";
        QTest::newRow("player") << "bt_exe_video_play" << "le_exe_video_play" << false << "选择视频播放器程序路径";
        QTest::newRow("archiver") << "bt_exe_rar" << "le_exe_rar" << false << "压缩器目录";
        QTest::newRow("program 1") << "bt_exe_01" << "le_exe_01" << false << "选择程序1路径";
        QTest::newRow("program 2") << "bt_exe_02" << "le_exe_02" << false << "选择程序2路径";
        QTest::newRow("program 3") << "bt_exe_03" << "le_exe_03" << false << "选择程序3路径";
        QTest::newRow("argument 1") << "bt_arg_01" << "le_exe_arg01" << false << "选择程序1的参数文件";
        QTest::newRow("argument 2") << "bt_arg_02" << "le_exe_arg02" << false << "选择程序2的参数文件";
        QTest::newRow("argument 3") << "bt_arg_03" << "le_exe_arg03" << false << "选择程序3的参数文件";
        QTest::newRow("videos") << "bt_folder_vedio" << "le_folder_video" << true << "选择视频目录";
        QTest::newRow("presentations") << "bt_folder_ppt" << "le_folder_ppt" << true << "选择PPT目录";
        QTest::newRow("pictures") << "bt_folder_picture" << "le_folder_picture" << true << "选择图片目录";
        QTest::newRow("archives") << "bt_folder_rar" << "le_folder_rar" << true << "选择RAR目录";
    }

    // A chosen path fills the field; a cancelled file choice keeps it, a cancelled folder
    // choice empties it. Nothing is stored until the row is saved.
    void browseButtons()
    {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(bool, folder);
        QFETCH(QString, caption);

        // answer is captured by reference, so the same lambda gives a path on the first click and
        // a cancel on the second.
        QString answer;
        QStringList asked;
        PathChooser::Ask ask = [&](QWidget* parent, const QString& title, const QString& startDir) {
            // Records the parent, the title and the start folder; the test expects the window, the
            // row's caption and "./".
            asked << QString::fromLatin1(parent == m_window ? "window" : "other") << title << startDir;
            return answer;
        };
        // Fills the chooser slot the button should not use. If the button calls it, a warning is
        // printed and "/wrong" fails the text check.
        PathChooser::Ask wrong = [](QWidget*, const QString&, const QString&) {
            qWarning("wrong dialog kind");
            return QStringLiteral("/wrong");
        };
        // The file chooser comes first and the folder chooser second, as the ternaries show.
        m_window->setPathChooser({folder ? wrong : ask, folder ? ask : wrong});

        auto* target = widget<QLineEdit>(m_window, field);
        target->setText(QStringLiteral("/before"));
        answer = QStringLiteral("/chosen/one");
        click(button);
        // Checked before the second click, which appends three more entries.
        QCOMPARE(asked, QStringList({"window", caption, "./"}));
        QCOMPARE(target->text(), answer);

        // An empty answer stands for a cancelled dialog.
        answer.clear();
        click(button);
        QCOMPARE(target->text(), folder ? QString() : QStringLiteral("/chosen/one"));
        // The PPT row serves as a sample: a browse alone must not have stored any chosen path.
        QVERIFY(!configRows(sql(), QStringLiteral("PPT")).value(0).value1.startsWith(QStringLiteral("/chosen")));
    }
};

QTEST_MAIN(TestToolParameters)
#include "tst_tool_parameters.moc"
