#include "mainwindow.h"

#include "sysenvironment.h"
#include "tablerows.h"
#include "ui_mainwindow.h"
#include "vesk_button.h"

#include <QStandardItemModel>

namespace {

QStringList operationHeaders()
{
    return {QStringLiteral("序号"),     QStringLiteral("操作类型"),     QStringLiteral("操作名称"),
            QStringLiteral("EXE路径"),  QStringLiteral("文件路径"),     QStringLiteral("十六进制指令"),
            QStringLiteral("ASCII字符指令"), QStringLiteral("运行按钮")};
}
constexpr int kButtonColumn = 7;

}  // namespace

// Rebuilds the catalogue and the whole operations list, then the forward editor's list of
// receivable codes.
void MainWindow::Initialization_Multimedia()
{
    // Clearing the model makes the view release the previous build's buttons (deleteLater);
    // the catalogue still lists them until the builder, called next, empties it first thing.
    tablerows::prepare(ui->tableView, m_operationsModel, operationHeaders(), 50);
    m_settings->Refresh_button(this);
    showValidity();

    int row = 0;
    for (Vesk_Button* entry : qAsConst(*m_settings->commandCatalogue()))
        fillOperationRow(entry, row++);

    Init_receive_cmd_combox();
}

void MainWindow::fillOperationRow(Vesk_Button* entry, int row)
{
    m_operationsModel->insertRow(row);
    tablerows::setCentredTexts(m_operationsModel, row,
                               {entry->id(), entry->typeName(), entry->name(), entry->programPath(),
                                entry->fileOrArgument(), entry->hexCode(), entry->commandCode()});
    ui->tableView->setIndexWidget(m_operationsModel->index(row, kButtonColumn), entry);
}

// The forward editor ties a row to one of these codes (an interaction command). A refill keeps
// the code the form had, so that a refresh never changes what the next save stores.
void MainWindow::Init_receive_cmd_combox()
{
    const ReceiveCode had = formReceiveCode();
    ui->cb_receive_cmd->clear();
    for (Vesk_Button* entry : qAsConst(*m_settings->commandCatalogue()))
        ui->cb_receive_cmd->addItem(entry->commandCode(), entry->hexCode());
    if (!had.ascii.isEmpty())
        selectReceiveCode(had);
}

void MainWindow::selectReceiveCode(const ReceiveCode& code)
{
    const int index = ui->cb_receive_cmd->findText(code.ascii, Qt::MatchExactly | Qt::MatchCaseSensitive);
    ui->cb_receive_cmd->setCurrentIndex(index);
    m_unlistedReceiveCode = index < 0 ? code : ReceiveCode{};
    ui->cb_receive_cmd->setPlaceholderText(m_unlistedReceiveCode.ascii);
}

MainWindow::ReceiveCode MainWindow::formReceiveCode() const
{
    if (ui->cb_receive_cmd->currentIndex() < 0)
        return m_unlistedReceiveCode;
    return {ui->cb_receive_cmd->currentText(), ui->cb_receive_cmd->currentData(Qt::UserRole).toString()};
}
