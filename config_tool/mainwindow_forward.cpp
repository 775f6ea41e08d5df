#include "mainwindow.h"

#include "editor_tables.h"
#include "helper_sql.h"
#include "m_forward.h"
#include "rowbuttons.h"
#include "sysenvironment.h"
#include "tablerows.h"
#include "ui_mainwindow.h"

#include <QStandardItemModel>

#include <memory>

namespace {

QStringList forwardHeaders()
{
    return {QStringLiteral("序号"),     QStringLiteral("转发名称"), QStringLiteral("转发指令"),
            QStringLiteral("接收指令"), QStringLiteral("通信类型"), QStringLiteral("编辑按钮"),
            QStringLiteral("删除按钮"), QStringLiteral("测试按钮")};
}
constexpr int TestColumn = 7;  // the forward table's extra button

const int kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr int kDefaultBaudRate = 9600;

// The check boxes of function_number, in bit order.
struct FunctionBox
{
    QCheckBox* Ui_MainWindow::*box;
    int bit;
};
const FunctionBox kFunctionBoxes[] = {
    {&Ui_MainWindow::checkBox_is_hex, M_Forward::HexCommands},
    {&Ui_MainWindow::checkBox_interaction, M_Forward::Interaction},
    {&Ui_MainWindow::checkBox_serial_cmd, M_Forward::Serial},
    {&Ui_MainWindow::checkBox_tcp_cmd, M_Forward::Tcp},
    {&Ui_MainWindow::checkBox_udp_cmd, M_Forward::Udp},
    {&Ui_MainWindow::checkBox_kg, M_Forward::AfterOpening},
    {&Ui_MainWindow::checkBox_bg, M_Forward::BeforeClosing},
};

QString transportText(int bits)
{
    QString text;
    if (bits & M_Forward::Serial)
        text += QStringLiteral("【串口】");
    if (bits & M_Forward::Tcp)
        text += QStringLiteral("【TCP】");
    if (bits & M_Forward::Udp)
        text += QStringLiteral("【UDP】");
    return text;
}

// The sixth command is not shown.
QString commandsText(const M_Forward& record)
{
    return QStringList{record.forwardCmd(), record.forwardCmd2(), record.forwardCmd3(), record.forwardCmd4(),
                       record.forwardCmd5()}
        .join(QStringLiteral("//"));
}

}  // namespace

// Without items every saved row would carry the rate 0.
void MainWindow::fillBaudRateChoices()
{
    for (int rate : kBaudRates)
        ui->cb_serial_baudrate->addItem(QString::number(rate), rate);
    ui->cb_serial_baudrate->setCurrentText(QString::number(kDefaultBaudRate));
}

void MainWindow::Initialization_tv_forward()
{
    tablerows::prepare(ui->tableView_serial, m_forwardModel, forwardHeaders(), 100);
    const QList<M_Forward*> records = m_settings->sql()->selectForwards();
    for (int row = 0; row < records.size(); ++row)
        fillForwardRow(records[row], row);
}

void MainWindow::fillForwardRow(M_Forward* record, int row)
{
    m_forwardModel->insertRow(row);
    tablerows::setCentredTexts(m_forwardModel, row,
                               {QString::number(record->sn()), record->forwardName(), commandsText(*record),
                                record->receiveAsciiCmd(), transportText(record->functionNumber())});
    QTableView* view = ui->tableView_serial;
    view->setIndexWidget(m_forwardModel->index(row, tablerows::EditColumn), new Button_Edit_Serial(record, this));
    view->setIndexWidget(m_forwardModel->index(row, tablerows::DeleteColumn), new Button_Delete_Forward(record, this));
    view->setIndexWidget(m_forwardModel->index(row, TestColumn), new Button_Exec_Forward_CMD(record, this));
}

void MainWindow::setEditedForward(M_Forward* record)
{
    m_editedForward.set(record);
}

void MainWindow::editForward(M_Forward* record)
{
    ui->le_forward_sn->setText(QString::number(record->sn()));
    ui->le_forward_name->setText(record->forwardName());
    // A text that matches no item leaves the choice as it is.
    ui->cb_serial_port_2->setCurrentText(record->serialPort());
    ui->cb_serial_baudrate->setCurrentText(QString::number(record->baudRate()));
    ui->lineEdit_address_tcp->setText(record->tcpAddress());
    ui->lineEdit_tcp_port->setText(QString::number(record->tcpPort()));
    ui->lineEdit_address_udp->setText(record->udpAddress());
    ui->lineEdit_udp_port->setText(QString::number(record->udpPort()));
    ui->le_forward_cmd->setText(record->forwardCmd());
    ui->le_forward_cmd2->setText(record->forwardCmd2());
    ui->le_forward_cmd3->setText(record->forwardCmd3());
    ui->le_forward_cmd4->setText(record->forwardCmd4());
    ui->le_forward_cmd5->setText(record->forwardCmd5());
    ui->le_forward_cmd6->setText(record->forwardCmd6());
    // A row tied to no code leaves the choice as it is.
    if (!record->receiveAsciiCmd().isEmpty())
        selectReceiveCode({record->receiveAsciiCmd(), record->receiveHexCmd()});
    for (const FunctionBox& box : kFunctionBoxes)
        (ui->*box.box)->setChecked(record->functionNumber() & box.bit);
}

// Inserts a new row or updates the edited one. The values are built apart, so that the edited
// record, the table and the form change only once the database has taken them.
void MainWindow::on_bt_save_forward_clicked()
{
    if (ui->le_forward_name->text().isEmpty()) {
        changeStatusTip(QStringLiteral("请填写转发名称！"));
        return;
    }
    if (!ui->checkBox_tcp_cmd->isChecked() && !ui->checkBox_udp_cmd->isChecked()
        && !ui->checkBox_serial_cmd->isChecked()) {
        changeStatusTip(QStringLiteral("请选择转发通信类型！"));
        return;
    }
    if (ui->le_forward_cmd->text().isEmpty()) {
        changeStatusTip(QStringLiteral("请填写转发指令1！"));
        return;
    }

    M_Forward* edited = m_editedForward.get();
    auto values = std::make_unique<M_Forward>();
    if (edited)
        copyRecord(*edited, *values);
    int bits = 0;
    for (const FunctionBox& box : kFunctionBoxes) {
        if ((ui->*box.box)->isChecked())
            bits |= box.bit;
    }
    values->setFunctionNumber(bits);
    values->setForwardName(ui->le_forward_name->text());
    values->setSerialPort(ui->cb_serial_port_2->currentText());
    values->setBaudRate(ui->cb_serial_baudrate->currentData(Qt::UserRole).toInt());
    values->setForwardCmd(ui->le_forward_cmd->text());
    values->setForwardCmd2(ui->le_forward_cmd2->text());
    values->setForwardCmd3(ui->le_forward_cmd3->text());
    values->setForwardCmd4(ui->le_forward_cmd4->text());
    values->setForwardCmd5(ui->le_forward_cmd5->text());
    values->setForwardCmd6(ui->le_forward_cmd6->text());
    values->setTcpAddress(ui->lineEdit_address_tcp->text());
    values->setTcpPort(ui->lineEdit_tcp_port->text().toInt());
    values->setUdpAddress(ui->lineEdit_address_udp->text());
    values->setUdpPort(ui->lineEdit_udp_port->text().toInt());
    // A row that is no longer an interaction command keeps the code it was tied to.
    if (ui->checkBox_interaction->isChecked()) {
        const ReceiveCode code = formReceiveCode();
        values->setReceiveAsciiCmd(code.ascii);
        values->setReceiveHexCmd(code.hex);
    }

    const QString failed = QStringLiteral("转发参数保存失败！");
    if (edited && values->sn() != 0) {
        const Helper_Sql::EditResult result = m_settings->sql()->updateForward(*values, *edited);
        if (result == Helper_Sql::EditResult::Failed) {
            changeStatusTip(failed);
            return;
        }
        // Stored only onto the row as it was loaded: another writer removed, replaced or changed
        // it since. The table shows what is there now; the typed values stay, no longer tied to it.
        if (result == Helper_Sql::EditResult::RowChanged) {
            changeStatusTip(failed);
            m_editedForward.drop();
            Initialization_tv_forward();
            return;
        }
        copyRecord(*values, *edited);
        changeStatusTip(QStringLiteral("修改串口参数已经保存！"));
        Initialization_tv_forward();
    } else {
        if (m_settings->sql()->insertForward(values.get()) == 0) {
            changeStatusTip(failed);
            return;
        }
        fillForwardRow(values.release(), 0);
        changeStatusTip(QStringLiteral("新增串口参数已经保存！"));
    }

    // The transports, port choices, addresses and tied code stay for the next entry.
    m_editedForward.clear();
    ui->le_forward_sn->clear();
    ui->le_forward_name->clear();
    for (QLineEdit* command : {ui->le_forward_cmd, ui->le_forward_cmd2, ui->le_forward_cmd3, ui->le_forward_cmd4,
                               ui->le_forward_cmd5, ui->le_forward_cmd6})
        command->clear();
}

// No question is asked. A failed delete leaves the row in the table.
void MainWindow::delete_forward(int sn)
{
    if (!m_settings->sql()->deleteForward(sn)) {
        changeStatusTip(deleteFailedMessage());
        return;
    }
    tablerows::removeRowOfSn(m_forwardModel, sn);
}
