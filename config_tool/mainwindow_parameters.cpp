#include "mainwindow.h"

#include "sysenvironment.h"
#include "ui_mainwindow.h"

#include <QStringList>

namespace {

using TextGetter = QString (SysEnvironment::*)() const;
using TextSetter = void (SysEnvironment::*)(const QString&);

// Rows 1 to 11 of the parameter tab: the field(s), the setting behind each, the validity box and
// the bit of the validity mask it shows. Row 11 (the web address) is saved but never loaded.
struct ParameterRow
{
    QLineEdit* Ui_MainWindow::*field;
    TextGetter get;
    TextSetter set;
    QLineEdit* Ui_MainWindow::*argumentField;
    TextGetter getArgument;
    TextSetter setArgument;
    QCheckBox* Ui_MainWindow::*validity;
    int bit;
};

const ParameterRow kParameterRows[] = {
    {&Ui_MainWindow::le_exe_ppt, &SysEnvironment::getPowerpoint_path, &SysEnvironment::setPowerpoint_path, nullptr,
     nullptr, nullptr, &Ui_MainWindow::checkBox_validate_1, 0x1},
    {&Ui_MainWindow::le_exe_video_play, &SysEnvironment::getVideo_player_path, &SysEnvironment::setVideo_player_path,
     nullptr, nullptr, nullptr, &Ui_MainWindow::checkBox_validate_2, 0x2},
    {&Ui_MainWindow::le_exe_rar, &SysEnvironment::getWin_rar_path, &SysEnvironment::setWin_rar_path, nullptr, nullptr,
     nullptr, &Ui_MainWindow::checkBox_validate_3, 0x200},
    {&Ui_MainWindow::le_exe_01, &SysEnvironment::getExecute_file_path_01, &SysEnvironment::setExecute_file_path_01,
     &Ui_MainWindow::le_exe_arg01, &SysEnvironment::getArgument_file_path_01,
     &SysEnvironment::setArgument_file_path_01, &Ui_MainWindow::checkBox_validate_4, 0x4},
    {&Ui_MainWindow::le_exe_02, &SysEnvironment::getExecute_file_path_02, &SysEnvironment::setExecute_file_path_02,
     &Ui_MainWindow::le_exe_arg02, &SysEnvironment::getArgument_file_path_02,
     &SysEnvironment::setArgument_file_path_02, &Ui_MainWindow::checkBox_validate_5, 0x8},
    {&Ui_MainWindow::le_exe_03, &SysEnvironment::getExecute_file_path_03, &SysEnvironment::setExecute_file_path_03,
     &Ui_MainWindow::le_exe_arg03, &SysEnvironment::getArgument_file_path_03,
     &SysEnvironment::setArgument_file_path_03, &Ui_MainWindow::checkBox_validate_6, 0x10},
    {&Ui_MainWindow::le_folder_video, &SysEnvironment::getVideo, &SysEnvironment::setVideo, nullptr, nullptr, nullptr,
     &Ui_MainWindow::checkBox_validate_7, 0x40},
    {&Ui_MainWindow::le_folder_ppt, &SysEnvironment::getPPT, &SysEnvironment::setPPT, nullptr, nullptr, nullptr,
     &Ui_MainWindow::checkBox_validate_8, 0x20},
    {&Ui_MainWindow::le_folder_picture, &SysEnvironment::getPicture, &SysEnvironment::setPicture, nullptr, nullptr,
     nullptr, &Ui_MainWindow::checkBox_validate_9, 0x80},
    {&Ui_MainWindow::le_folder_rar, &SysEnvironment::getRAR, &SysEnvironment::setRAR, nullptr, nullptr, nullptr,
     &Ui_MainWindow::checkBox_validate_10, 0x100},
    {&Ui_MainWindow::le_url_html5, nullptr, &SysEnvironment::setHTML5_URL, nullptr, nullptr, nullptr,
     &Ui_MainWindow::checkBox_validate_11, 0x400},
};

const QString kStartDir = QStringLiteral("./");

}  // namespace

// Loads the fields from the settings object. The web address keeps what it shows, and the
// validity boxes are left as they are.
void MainWindow::init_config_ui()
{
    for (const ParameterRow& row : kParameterRows) {
        if (row.get)
            (ui->*row.field)->setText((m_settings->*row.get)());
        if (row.getArgument)
            (ui->*row.argumentField)->setText((m_settings->*row.getArgument)());
    }

    // An address that is not four dot-separated parts leaves the fields as they are.
    const QStringList parts = m_settings->getCenter_control_Ipv4().split(QLatin1Char('.'));
    if (parts.size() == 4) {
        ui->le_ipv4_01->setText(parts[0]);
        ui->le_ipv4_02->setText(parts[1]);
        ui->le_ipv4_03->setText(parts[2]);
        ui->le_ipv4_04->setText(parts[3]);
    }

    ui->checkBox_is_tcp_cmd->setChecked(m_settings->getIS_TCP_CMD());
    ui->checkBox_is_serial_cmd->setChecked(m_settings->getIS_SERIAL_CMD());
    // Exact match only: a name that is not among the items leaves the choice as it is.
    ui->cb_serial_port_3->setCurrentText(m_settings->getSerial_port_recieve());
    ui->checkBox_is_slave->setChecked(m_settings->getIS_SLAVE_MODEL());
}

void MainWindow::showValidity()
{
    const int mask = m_settings->validityMask();
    for (const ParameterRow& row : kParameterRows) {
        if (mask & row.bit)
            (ui->*row.validity)->setChecked(true);
    }
}

// Stores the row's field(s) as they stand and its validity bit; nothing is checked.
void MainWindow::saveParameterRow(int index)
{
    const ParameterRow& row = kParameterRows[index];
    (m_settings->*row.set)((ui->*row.field)->text());
    if (row.setArgument)
        (m_settings->*row.setArgument)((ui->*row.argumentField)->text());
    const int mask = m_settings->validityMask();
    m_settings->setValidityMask((ui->*row.validity)->isChecked() ? (mask | row.bit) : (mask & ~row.bit));
}

void MainWindow::on_bt_save_1_clicked() { saveParameterRow(0); }
void MainWindow::on_bt_save_2_clicked() { saveParameterRow(1); }
void MainWindow::on_bt_save_3_clicked() { saveParameterRow(2); }
void MainWindow::on_bt_save_4_clicked() { saveParameterRow(3); }
void MainWindow::on_bt_save_5_clicked() { saveParameterRow(4); }
void MainWindow::on_bt_save_6_clicked() { saveParameterRow(5); }
void MainWindow::on_bt_save_7_clicked() { saveParameterRow(6); }
void MainWindow::on_bt_save_8_clicked() { saveParameterRow(7); }
void MainWindow::on_bt_save_9_clicked() { saveParameterRow(8); }
void MainWindow::on_bt_save_10_clicked() { saveParameterRow(9); }
void MainWindow::on_bt_save_11_clicked() { saveParameterRow(10); }

// The master host's address and the slave's command sources. The address is stored as typed.
void MainWindow::on_bt_save_12_clicked()
{
    const QStringList parts = {ui->le_ipv4_01->text(), ui->le_ipv4_02->text(), ui->le_ipv4_03->text(),
                               ui->le_ipv4_04->text()};
    m_settings->setCenter_control_Ipv4(parts.join(QLatin1Char('.')));
    m_settings->setIS_TCP_CMD(ui->checkBox_is_tcp_cmd->isChecked());
    m_settings->setIS_SERIAL_CMD(ui->checkBox_is_serial_cmd->isChecked());
    m_settings->setSerial_port_recieve(ui->cb_serial_port_3->currentText());
    m_settings->setIS_SLAVE_MODEL(ui->checkBox_is_slave->isChecked());
}

// A cancelled file choice keeps the field.
void MainWindow::chooseFile(QLineEdit* field, const QString& caption)
{
    const QString path = m_pathChooser.openFileName(this, caption, kStartDir);
    if (!path.isEmpty())
        field->setText(path);
}

// The folder choice always replaces the field, so a cancelled one empties it; the setting
// changes only when the row is saved.
void MainWindow::chooseFolder(QLineEdit* field, const QString& caption)
{
    field->setText(m_pathChooser.existingDirectory(this, caption, kStartDir));
}

void MainWindow::on_bt_exe_ppt_clicked() { chooseFile(ui->le_exe_ppt, QStringLiteral("选择PowerPoint程序路径")); }
void MainWindow::on_bt_exe_video_play_clicked()
{
    chooseFile(ui->le_exe_video_play, QStringLiteral("选择视频播放器程序路径"));
}
void MainWindow::on_bt_exe_rar_clicked() { chooseFile(ui->le_exe_rar, QStringLiteral("压缩器目录")); }
void MainWindow::on_bt_exe_01_clicked() { chooseFile(ui->le_exe_01, QStringLiteral("选择程序1路径")); }
void MainWindow::on_bt_exe_02_clicked() { chooseFile(ui->le_exe_02, QStringLiteral("选择程序2路径")); }
void MainWindow::on_bt_exe_03_clicked() { chooseFile(ui->le_exe_03, QStringLiteral("选择程序3路径")); }
void MainWindow::on_bt_arg_01_clicked() { chooseFile(ui->le_exe_arg01, QStringLiteral("选择程序1的参数文件")); }
void MainWindow::on_bt_arg_02_clicked() { chooseFile(ui->le_exe_arg02, QStringLiteral("选择程序2的参数文件")); }
void MainWindow::on_bt_arg_03_clicked() { chooseFile(ui->le_exe_arg03, QStringLiteral("选择程序3的参数文件")); }
void MainWindow::on_bt_folder_vedio_clicked() { chooseFolder(ui->le_folder_video, QStringLiteral("选择视频目录")); }
void MainWindow::on_bt_folder_ppt_clicked() { chooseFolder(ui->le_folder_ppt, QStringLiteral("选择PPT目录")); }
void MainWindow::on_bt_folder_picture_clicked()
{
    chooseFolder(ui->le_folder_picture, QStringLiteral("选择图片目录"));
}
void MainWindow::on_bt_folder_rar_clicked() { chooseFolder(ui->le_folder_rar, QStringLiteral("选择RAR目录")); }
