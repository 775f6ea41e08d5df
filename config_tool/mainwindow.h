#pragma once

#include "editedrecord.h"
#include "pathchooser.h"

#include <QMainWindow>
#include <QMap>
#include <QString>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QStandardItemModel;
class QTableView;
class M_Forward;
class M_Keyboad;
class M_Mouse;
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

    // The editors of the forward, keyboard and mouse tabs. A row's edit button makes its record
    // the edited one and loads it; the next save then updates that row instead of inserting.
    void setEditedForward(M_Forward* record);
    void editForward(M_Forward* record);
    void fillForwardRow(M_Forward* record, int row);
    void setEditedKeyboad(M_Keyboad* record);
    void editKeyboad(M_Keyboad* record);
    void fillKeyboadRow(M_Keyboad* record, int row);
    void setEditedMouse(M_Mouse* record);
    void editMouse(M_Mouse* record);
    void fillMouseRow(M_Mouse* record, int row);
    // The mouse table's text for an event code; empty for an unknown code.
    static QString mouseEventName(int code);

public slots:
    void init_config_ui();
    void Initialization_Multimedia();
    void Initialization_tv_forward();
    void Initialization_tv_mouse();
    void Initialization_tv_keyboad();
    void changeStatusTip(const QString& text);
    // Deletes the T_Forward row, then its table row; a failed delete keeps the row.
    void delete_forward(int sn);
    // The row's delete button has already deleted the database row; these remove the table row.
    void delete_keyboad(int sn);
    void delete_mouse(int sn);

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
    void on_bt_save_forward_clicked();
    void on_bt_save_mouse_clicked();
    void on_bt_save_keyboad_clicked();
    void Init_receive_cmd_combox();

private:
    // A receivable code: its text and the lower-case hex text of its bytes.
    struct ReceiveCode
    {
        QString ascii;
        QString hex;
    };
    // Chooses the code in the list; one the list no longer offers is kept apart and shown in
    // place of a choice, so that a save still stores it.
    void selectReceiveCode(const ReceiveCode& code);
    // The code the forward form holds: the chosen one, or the one kept apart.
    ReceiveCode formReceiveCode() const;
    void buildKeyNameMap();
    void fillMouseEventChoices();
    void fillBaudRateChoices();
    QString keyName(int code) const;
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
    // Each empties its editor's sn field when its record goes with its table row.
    EditedRecord<M_Forward> m_editedForward;
    EditedRecord<M_Mouse> m_editedMouse;
    EditedRecord<M_Keyboad> m_editedKeyboad;
    ReceiveCode m_unlistedReceiveCode;
    QMap<quint16, QString> m_keyNames;
    QTableView* m_operationsTableView = nullptr;
    PathChooser m_pathChooser = PathChooser::dialogs();
};
