#pragma once

#include "pathchooser.h"

#include <QMainWindow>
#include <QMap>
#include <QString>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QStandardItemModel;
class QTableView;
class SysEnvironment;
class Vesk_Button;

namespace Ui {
class MainWindow;
}

// The tool's one window: the operations list with its test buttons, the slave's parameters, and
// the editors of its forward commands and keyboard and mouse actions. Every message goes to one
// status-bar label; the window opens no message boxes.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // GUI thread only; the window lives until the process ends.
    static MainWindow* instance();

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The operation buttons of the catalogue live in this view.
    QTableView* operationsTableView() const { return m_operationsTableView; }
    // Inserts one operations row at the given position, the entry's own button in the last cell.
    void fillOperationRow(Vesk_Button* entry, int row);
    // Checks the validity box of every parameter row whose bit is set; leaves the others.
    void showValidity();
    // Windows virtual-key code -> label, for the keyboard editor.
    const QMap<quint16, QString>& keyNames() const { return m_keyNames; }

    void setPathChooser(const PathChooser& chooser) { m_pathChooser = chooser; }

public slots:
    void init_config_ui();
    void Initialization_Multimedia();
    void changeStatusTip(const QString& text);

protected:
    // CTRL fills the mouse editor's position with the cursor's screen position, whatever tab
    // shows; every other key is ignored.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void on_action_Refresh_triggered();
    void on_bt_save_1_clicked();
    void on_bt_save_2_clicked();
    void on_bt_save_3_clicked();
    void on_bt_save_4_clicked();
    void on_bt_save_5_clicked();
    void on_bt_save_6_clicked();
    void on_bt_save_7_clicked();
    void on_bt_save_8_clicked();
    void on_bt_save_9_clicked();
    void on_bt_save_10_clicked();
    void on_bt_save_11_clicked();
    void on_bt_save_12_clicked();
    void on_bt_exe_ppt_clicked();
    void on_bt_exe_video_play_clicked();
    void on_bt_exe_01_clicked();
    void on_bt_exe_02_clicked();
    void on_bt_folder_vedio_clicked();
    void on_bt_folder_ppt_clicked();
    void on_bt_folder_picture_clicked();
    void on_bt_arg_01_clicked();
    void on_bt_arg_02_clicked();
    void on_bt_arg_03_clicked();
    void on_bt_exe_03_clicked();
    void on_bt_folder_rar_clicked();
    void on_bt_exe_rar_clicked();
    void Init_receive_cmd_combox();

private:
    void buildKeyNameMap();
    void saveParameterRow(int row);
    void chooseFile(QLineEdit* field, const QString& caption);
    void chooseFolder(QLineEdit* field, const QString& caption);

    Ui::MainWindow* ui;
    QStandardItemModel* m_operationsModel = nullptr;
    QStandardItemModel* m_forwardModel = nullptr;
    QStandardItemModel* m_mouseModel = nullptr;
    QStandardItemModel* m_keyboadModel = nullptr;
    QLabel* m_addressLabel = nullptr;
    QLabel* m_macLabel = nullptr;
    QLabel* m_terminalNameLabel = nullptr;
    QLabel* m_versionLabel = nullptr;
    SysEnvironment* m_settings = nullptr;
    QLabel* m_statusMessageLabel = nullptr;
    QMap<quint16, QString> m_keyNames;
    QTableView* m_operationsTableView = nullptr;
    PathChooser m_pathChooser = PathChooser::dialogs();
};
