// The configuration window on a fresh folder: the form's widgets and captions, the status bar,
// the position capture on CTRL and the combo boxes the constructor fills. Runs with loopback
// only, so the PC has no network card.
#include "config_seed.h"
#include "mainwindow.h"
#include "sysenvironment.h"
#include "tool_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

#include <algorithm>

using namespace toolfixture;

// One window is opened on a fresh temporary folder in initTestCase and shared by every slot, and
// QtTest runs the slots in declaration order. Slots that show the window, switch tabs or change
// the status tip leave that state to the slots after them.
class TestToolWindow : public QObject
{
    Q_OBJECT
private:
    // The folder lives as long as the test object, so the files the window was opened on stay in
    // place for every slot.
    QTemporaryDir m_dir;
    // Null until initTestCase sets it. The slots use it without a check, because a failed
    // initTestCase stops QtTest from running the rest.
    MainWindow* m_window = nullptr;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_window = openWindow(m_dir.path());
    }

    // The static instance() must be the very window the fixture opened, and it must hold exactly
    // one tab widget, so a name such as "tabWidget" cannot match a second one.
    void oneWindow()
    {
        QCOMPARE(MainWindow::instance(), m_window);
        QCOMPARE(m_window->findChildren<QTabWidget*>().size(), 1);
    }

    void windowLevel()
    {
        QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
        QCOMPARE(m_window->windowTitle(), QStringLiteral("中控从机配置工具"));
        QCOMPARE(m_window->size(), QSize(1229, 639));
        auto* tabs = widget<QTabWidget>(m_window, "tabWidget");
        QVERIFY(tabs);
        QCOMPARE(tabs->count(), 5);
        QCOMPARE(tabs->currentIndex(), 0);
        // The titles are compared by index, so this list must follow the tab order. Each page must
        // also be named tab_0 to tab_4 in that same order.
        const QStringList titles = {"操作列表", "参数配置", "指令转发定义", "虚拟键盘事件", "虚拟鼠标事件"};
        for (int i = 0; i < tabs->count(); ++i) {
            QCOMPARE(tabs->tabText(i), titles[i]);
            QCOMPARE(tabs->widget(i)->objectName(), QStringLiteral("tab_%1").arg(i));
        }
        auto* refresh = widget<QAction>(m_window, "action_Refresh");
        QVERIFY(refresh);
        QCOMPARE(refresh->text(), QStringLiteral("刷新"));
        QVERIFY(!refresh->icon().isNull());
        auto* toolBar = widget<QToolBar>(m_window, "mainToolBar");
        QVERIFY(toolBar && toolBar->actions().contains(refresh));
        QCOMPARE(toolBar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        // The accessor must hand out the same object as the form's "tableView", not a copy or a
        // second view.
        QCOMPARE(m_window->operationsTableView(), widget<QTableView>(m_window, "tableView"));
    }

    // Each row gives an object name, its exact class name and the expected text. A null caption
    // becomes a null QString, which demands empty text from a button or label and skips the text
    // check for a line edit.
    void widgets_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QString>("caption");

        // The rows cover a sample of each tab's widgets, not all of them; le_exe_arg02, for one,
        // is checked only in looks. The HTML5 address comes from QV_SEED_WEB_ADDRESS, so this row
        // follows whatever config_seed.h seeds.
        const char* const rows[][3] = {
            // parameters
            {"bt_exe_ppt", "QPushButton", "PPT程序路径"},     {"le_exe_ppt", "QLineEdit", nullptr},
            {"bt_exe_video_play", "QPushButton", "播放器路径"}, {"le_exe_video_play", "QLineEdit", nullptr},
            {"bt_exe_rar", "QPushButton", "压缩器路径"},       {"le_exe_rar", "QLineEdit", nullptr},
            {"bt_exe_01", "QPushButton", "程序路径1"},         {"bt_arg_01", "QPushButton", "参数"},
            {"le_exe_01", "QLineEdit", nullptr},              {"le_exe_arg01", "QLineEdit", nullptr},
            {"bt_exe_02", "QPushButton", "程序路径2"},         {"bt_arg_02", "QPushButton", "参数"},
            {"bt_exe_03", "QPushButton", "程序路径3"},         {"bt_arg_03", "QPushButton", "参数"},
            {"le_exe_arg03", "QLineEdit", nullptr},
            {"bt_folder_vedio", "QPushButton", "音视频文件夹"}, {"le_folder_video", "QLineEdit", nullptr},
            {"bt_folder_ppt", "QPushButton", "PPT文件夹"},     {"bt_folder_picture", "QPushButton", "图片文件夹"},
            {"bt_folder_rar", "QPushButton", "RAR文件夹"},     {"le_folder_rar", "QLineEdit", nullptr},
            {"label_h5", "QLabel", "HTML5网址："},             {"le_url_html5", "QLineEdit", QV_SEED_WEB_ADDRESS},
            {"lb_ip_tip", "QLabel", "中控主机IP地址："},
            {"le_ipv4_01", "QLineEdit", "192"},               {"le_ipv4_04", "QLineEdit", "99"},
            {"checkBox_is_slave", "QCheckBox", "从机模式"},     {"checkBox_is_serial_cmd", "QCheckBox", "接收串口指令："},
            {"cb_serial_port_3", "QComboBox", nullptr},       {"checkBox_is_tcp_cmd", "QCheckBox", "启用TCP指令"},
            {"checkBox_validate_1", "QCheckBox", "是否有效"},   {"checkBox_validate_11", "QCheckBox", "是否有效"},
            {"bt_save_1", "QPushButton", "保存"},              {"bt_save_12", "QPushButton", "保存"},
            {"frame_17", "QFrame", nullptr},                  {"frame_7", "QFrame", nullptr},
            // forward commands
            {"frame", "QFrame", nullptr},                     {"label_19", "QLabel", "序号："},
            {"le_forward_sn", "QLineEdit", nullptr},          {"label_7", "QLabel", "名称："},
            {"checkBox_serial_cmd", "QCheckBox", "串口"},       {"checkBox_tcp_cmd", "QCheckBox", "TCP"},
            {"checkBox_udp_cmd", "QCheckBox", "UDP"},          {"checkBox_is_hex", "QCheckBox", "十六进制"},
            {"checkBox_interaction", "QCheckBox", "互动指令"},  {"checkBox_kg", "QCheckBox", "开机（馆）后执行"},
            {"checkBox_bg", "QCheckBox", "关机（闭馆）前执行"},   {"label_24", "QLabel", "串口："},
            {"cb_serial_port_2", "QComboBox", nullptr},       {"label_9", "QLabel", "波特率："},
            {"cb_serial_baudrate", "QComboBox", nullptr},     {"label_2", "QLabel", "TCP："},
            {"lineEdit_address_tcp", "QLineEdit", "192.168.1.66"}, {"label_3", "QLabel", "端口："},
            {"lineEdit_tcp_port", "QLineEdit", "2000"},       {"label_4", "QLabel", "UDP："},
            {"lineEdit_address_udp", "QLineEdit", "192.168.3.151"}, {"label_22", "QLabel", "端口："},
            {"lineEdit_udp_port", "QLineEdit", "6666"},       {"label_8", "QLabel", "指令1："},
            {"le_forward_cmd", "QLineEdit", nullptr},         {"label_14", "QLabel", "指令2："},
            {"label_15", "QLabel", "指令3："},                 {"label_17", "QLabel", "指令4："},
            {"label_20", "QLabel", "指令5："},                 {"label_23", "QLabel", "指令6："},
            {"le_forward_cmd6", "QLineEdit", nullptr},        {"label_25", "QLabel", "接收的互动指令："},
            {"cb_receive_cmd", "QComboBox", nullptr},         {"bt_save_forward", "QPushButton", "保存"},
            {"tableView_serial", "QTableView", nullptr},
            // keyboard
            {"label_21", "QLabel", "序号："},                  {"le_keyboad_sn", "QLineEdit", nullptr},
            {"lb_serial_port_tip_4", "QLabel", "键盘码1："},    {"lb_serial_port_tip_5", "QLabel", "键盘码2："},
            {"lb_serial_port_tip_6", "QLabel", "键盘码3："},    {"cb_keyboad_code3", "QComboBox", nullptr},
            {"label_13", "QLabel", "指令名称："},               {"le_keyboad_remarks", "QLineEdit", nullptr},
            {"bt_save_keyboad", "QPushButton", "保存"},         {"tableView_keyboad", "QTableView", nullptr},
            // mouse
            {"label_18", "QLabel", "序号："},                  {"le_mouse_sn", "QLineEdit", nullptr},
            {"lb_serial_port_tip_3", "QLabel", "鼠标事件："},   {"cb_mouse_event", "QComboBox", nullptr},
            {"label_11", "QLabel", "位置X："},                 {"label_12", "QLabel", "位置Y："},
            {"label_10", "QLabel", "指令名称："},               {"le_mouse_remarks", "QLineEdit", nullptr},
            {"label_16", "QLabel", "请按CTRL键获取光标当前位置数据！"}, {"bt_save_mouse", "QPushButton", "保存"},
            {"tableView_mouse", "QTableView", nullptr},
        };
        // Each object name doubles as the row's data tag, so a failure reports the widget by name.
        // Names and classes are ASCII and read as Latin-1, while captions hold Chinese text and
        // are read as UTF-8.
        for (const auto& row : rows)
            QTest::newRow(row[0]) << QString::fromLatin1(row[0]) << QString::fromLatin1(row[1])
                                  << (row[2] ? QString::fromUtf8(row[2]) : QString());
    }

    // The class name is compared exactly, so a subclass of the expected class fails.
    // QAbstractButton covers both the push buttons and the check boxes and is tested before
    // QLabel. Combo boxes, frames and table views are checked for their class only.
    void widgets()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QFETCH(QString, caption);
        // findChild searches the whole object tree under the window, so the name alone picks the
        // widget, whichever tab it sits on.
        QObject* widget = m_window->findChild<QObject*>(name);
        QVERIFY(widget);
        QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            QCOMPARE(button->text(), caption);
        else if (auto* label = qobject_cast<QLabel*>(widget))
            QCOMPARE(label->text(), caption);
        else if (auto* edit = qobject_cast<QLineEdit*>(widget); edit && !caption.isEmpty())
            QCOMPARE(edit->text(), caption);
    }

    // Checks a few fonts, flat buttons with background images, a button that is not auto-default,
    // a read-only field and a right-aligned label. It also loads each resource image, so a picture
    // missing from the resources fails here rather than just looking blank.
    void looks()
    {
        QCOMPARE(widget<QTabWidget>(m_window, "tabWidget")->font().family(), QStringLiteral("宋体"));
        QCOMPARE(widget<QLineEdit>(m_window, "le_exe_ppt")->font().pointSize(), 14);
        QCOMPARE(widget<QLineEdit>(m_window, "le_exe_arg02")->font().pointSize(), 11);
        QCOMPARE(widget<QTableView>(m_window, "tableView_serial")->font().pointSize(), 12);
        QCOMPARE(widget<QPushButton>(m_window, "bt_save_mouse")->font().family(), QStringLiteral("Adobe Arabic"));
        auto* browse = widget<QPushButton>(m_window, "bt_folder_rar");
        QVERIFY(browse->isFlat());
        QCOMPARE(browse->styleSheet(), QStringLiteral("background-image: url(:/picture/bt_Blue.png);"));
        auto* save = widget<QPushButton>(m_window, "bt_save_forward");
        QVERIFY(save->isFlat());
        QCOMPARE(save->styleSheet(), QStringLiteral("background-image: url(:/picture/bt_Green.png);"));
        QVERIFY(!widget<QPushButton>(m_window, "bt_arg_02")->autoDefault());
        QVERIFY(widget<QLineEdit>(m_window, "le_mouse_sn")->isReadOnly());
        QCOMPARE(widget<QLabel>(m_window, "label_25")->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        for (const char* image : {":/picture/refresh.png", ":/picture/bt_Blue.png", ":/picture/bt_Green.png"})
            QVERIFY2(!QImage(QLatin1String(image)).isNull(), image);
    }

    void statusBarLeftToRight()
    {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QList<QLabel*> labels = m_window->statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
        QStringList texts;
        for (QLabel* label : labels)
            texts << label->text();
        QCOMPARE(texts, QStringList({"软件版本:v2.0.1", "本机名称是：Terminal", "本机IP地址是：127.0.0.1",
                                     "本机Mac地址是：11：22：33：44：55：66", "系统完成启动"}));
        // Besides the texts, the status bar must keep a 15-pixel bottom margin.
        QCOMPARE(m_window->statusBar()->contentsMargins(), QMargins(0, 0, 0, 15));
        // The labels are still sorted left to right, so last() is the rightmost one, which
        // changeStatusTip must rewrite.
        m_window->changeStatusTip(QStringLiteral("已保存"));
        QCOMPARE(labels.last()->text(), QStringLiteral("已保存"));
    }

    // The cursor is placed and read back first, so the test fails here if the platform ignores
    // setPos, rather than on the field values. Both fields are cleared on each tab, so a value
    // left from the previous tab cannot pass.
    void ctrlTakesTheCursorPositionOnEveryTab()
    {
        QCursor::setPos(100, 200);
        QCOMPARE(QCursor::pos(), QPoint(100, 200));
        auto* tabs = widget<QTabWidget>(m_window, "tabWidget");
        auto* x = widget<QLineEdit>(m_window, "le_mouse_positionx");
        auto* y = widget<QLineEdit>(m_window, "le_mouse_positiony");
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            x->clear();
            y->clear();
            // The keys go to the main window itself, not to a field, so the capture must work at
            // window level on whichever tab is current. A and Shift must leave both fields empty;
            // only Control fills them with the cursor's decimal coordinates.
            QTest::keyClick(m_window, Qt::Key_A);
            QTest::keyClick(m_window, Qt::Key_Shift);
            QCOMPARE(x->text(), QString());
            QCOMPARE(y->text(), QString());
            QTest::keyClick(m_window, Qt::Key_Control);
            QCOMPARE(x->text(), QStringLiteral("100"));
            QCOMPARE(y->text(), QStringLiteral("200"));
        }
        // Goes back to the first tab, which initTestCase left current.
        tabs->setCurrentIndex(0);
    }

    void keyCombos()
    {
        // The map holds 99 codes and skips some, such as 5. Two codes, 13 and 108, share one name,
        // so a name does not identify a single code.
        const QMap<quint16, QString>& names = m_window->keyNames();
        QCOMPARE(names.size(), 99);
        QCOMPARE(names.value(1), QStringLiteral("鼠标左 键"));
        QCOMPARE(names.value(13), QStringLiteral("ENTER 键"));
        QCOMPARE(names.value(108), QStringLiteral("ENTER 键"));
        QCOMPARE(names.value(109), QStringLiteral("MINUS SIGN (\u2013) 键"));
        QCOMPARE(names.value(48), QStringLiteral("0 键"));
        QCOMPARE(names.value(69), QStringLiteral("E 键"));
        QCOMPARE(names.value(101), QStringLiteral("数字键盘 5 键"));
        QCOMPARE(names.value(127), QStringLiteral("F16 键"));
        QCOMPARE(names.value(144), QStringLiteral("NUM LOCK 键"));
        QVERIFY(!names.contains(5));

        // Each box holds 100 items. Items 0 and 98 carry the codes 1 and 144, and index 99 is
        // selected, with empty text. Its data is a QVariant holding an empty string, which does
        // not compare equal to an invalid QVariant, so each box starts with no key chosen.
        for (const char* name : {"cb_keyboad_code1", "cb_keyboad_code2", "cb_keyboad_code3"}) {
            auto* box = widget<QComboBox>(m_window, name);
            QCOMPARE(box->count(), 100);
            QCOMPARE(box->itemData(0), QVariant(1));
            QCOMPARE(box->itemText(0), QStringLiteral("鼠标左 键"));
            QCOMPARE(box->itemData(98), QVariant(144));
            QCOMPARE(box->currentIndex(), 99);
            QCOMPARE(box->currentText(), QString());
            QCOMPARE(box->currentData(), QVariant(QString()));
            QVERIFY(!box->isEditable());
        }
    }

    // The mouse-event box starts on its first entry, and item 3 carries 4. Each serial-port box
    // lists only com1, with the same string as text and data.
    void otherCombos()
    {
        auto* events = widget<QComboBox>(m_window, "cb_mouse_event");
        QCOMPARE(events->count(), 4);
        QCOMPARE(events->currentText(), QStringLiteral("单击鼠标左键"));
        QCOMPARE(events->itemData(3), QVariant(4));
        QCOMPARE(events->itemText(1), QStringLiteral("单击鼠标右键"));
        for (const char* name : {"cb_serial_port_2", "cb_serial_port_3"}) {
            auto* ports = widget<QComboBox>(m_window, name);
            QCOMPARE(ports->count(), 1);
            QCOMPARE(ports->currentText(), QStringLiteral("com1"));
            QCOMPARE(ports->currentData(), QVariant(QStringLiteral("com1")));
        }
        auto* rates = widget<QComboBox>(m_window, "cb_serial_baudrate");
        QStringList rateTexts;
        for (int i = 0; i < rates->count(); ++i) {
            rateTexts << rates->itemText(i);
            // Each rate's data must equal its text read as an integer, so the list order and the
            // stored values are checked together. The default is 9600.
            QCOMPARE(rates->itemData(i), QVariant(rates->itemText(i).toInt()));
        }
        QCOMPARE(rateTexts, QStringList({"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
        QCOMPARE(rates->currentData(), QVariant(9600));
        // The TCP check box of the forward tab starts checked on a fresh folder.
        QVERIFY(widget<QCheckBox>(m_window, "checkBox_tcp_cmd")->isChecked());
    }
};

// QTEST_MAIN builds a full application object, which the widgets need.
QTEST_MAIN(TestToolWindow)
#include "tst_tool_window.moc"
