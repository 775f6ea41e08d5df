#include "mainwindow.h"

#include "sysenvironment.h"
#include "ui_mainwindow.h"
#include "vesk_button.h"

#include <QHeaderView>
#include <QStandardItemModel>

namespace {

const char* const kOperationHeaders[] = {
    "序号", "操作类型", "操作名称", "EXE路径", "文件路径", "十六进制指令", "ASCII字符指令", "运行按钮",
};
constexpr int kOperationColumns = int(sizeof(kOperationHeaders) / sizeof(kOperationHeaders[0]));
constexpr int kButtonColumn = kOperationColumns - 1;

}  // namespace

// Rebuilds the catalogue and the whole operations list, then the forward editor's list of
// receivable codes.
void MainWindow::Initialization_Multimedia()
{
    // Clearing the model makes the view release the previous build's buttons (deleteLater);
    // the catalogue still lists them, so it forgets them at once.
    m_operationsModel->clear();
    m_settings->commandCatalogue()->clear();
    m_operationsModel->setColumnCount(kOperationColumns);
    for (int column = 0; column < kOperationColumns; ++column)
        m_operationsModel->setHeaderData(column, Qt::Horizontal, QString::fromUtf8(kOperationHeaders[column]),
                                         Qt::EditRole);

    QTableView* view = ui->tableView;
    view->setModel(m_operationsModel);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->horizontalHeader()->setMinimumSectionSize(50);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setMinimumSectionSize(100);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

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
    const QString texts[] = {entry->id(),           entry->typeName(), entry->name(),       entry->programPath(),
                             entry->fileOrArgument(), entry->hexCode(), entry->commandCode()};
    for (int column = 0; column < kButtonColumn; ++column) {
        auto* item = new QStandardItem(texts[column]);
        m_operationsModel->setItem(row, column, item);
        item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    }
    ui->tableView->setIndexWidget(m_operationsModel->index(row, kButtonColumn), entry);
}

// The forward editor ties a row to one of these codes (an interaction command).
void MainWindow::Init_receive_cmd_combox()
{
    ui->cb_receive_cmd->clear();
    for (Vesk_Button* entry : qAsConst(*m_settings->commandCatalogue()))
        ui->cb_receive_cmd->addItem(entry->commandCode(), entry->hexCode());
}
