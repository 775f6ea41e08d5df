/*
 * Runs the keyboard and mouse command editors: each has a table filled from the database records
 * and a form that saves into it. Each row gets edit and delete buttons built with its record, and
 * the save handlers read the record being edited from m_editedKeyboad or m_editedMouse. Key codes
 * are turned into names through m_keyNames, and mouse event codes through kMouseEvents, both for
 * the table cells and for the form choices. A save either inserts a new record at the top of the
 * table or updates the edited one and reloads the table.
 */
#include "mainwindow.h"

#include "editor_tables.h"
#include "helper_sql.h"
#include "m_keyboad.h"
#include "m_mouse.h"
#include "rowbuttons.h"
#include "sysenvironment.h"
#include "tablerows.h"
#include "ui_mainwindow.h"

#include <QStandardItemModel>

#include <memory>

namespace {

// The first five headers name, in order, the five texts that fillKeyboadRow writes into each row.
QStringList keyboadHeaders()
{
    return {QStringLiteral("序号"),     QStringLiteral("键盘码1"),  QStringLiteral("键盘码2"),
            QStringLiteral("键盘码3"),  QStringLiteral("指令名称"), QStringLiteral("编辑按钮"),
            QStringLiteral("删除按钮")};
}

QStringList mouseHeaders()
{
    return {QStringLiteral("序号"),     QStringLiteral("鼠标事件"), QStringLiteral("坐标X"),
            QStringLiteral("坐标Y"),    QStringLiteral("指令名称"), QStringLiteral("编辑按钮"),
            QStringLiteral("删除按钮")};
}

// Each mouse event: its code, its text in the editor's choice, and its text in the table.
struct MouseEventText
{
    int code;
    // The array order is the order of the editor's items, and editMouse picks the item at the
    // event code minus one, so that order decides which event an edit shows.
    const char* choice;  // UTF-8
    const char* shown;   // UTF-8
};
const MouseEventText kMouseEvents[] = {
    {M_Mouse::LeftClick, "单击鼠标左键", "单击鼠标左键"},
    {M_Mouse::RightClick, "单击鼠标右键", "单击鼠标右键键"},
    {M_Mouse::WheelForward, "鼠标向前滚动", "向前滚动"},
    {M_Mouse::WheelBack, "鼠标向后滚动", "向后滚动"},
};

}  // namespace

void MainWindow::fillMouseEventChoices()
{
    // The code goes in as the item's data, under Qt::UserRole, where on_bt_save_mouse_clicked
    // reads it back.
    for (const MouseEventText& event : kMouseEvents)
        ui->cb_mouse_event->addItem(QString::fromUtf8(event.choice), event.code);
}

QString MainWindow::mouseEventName(int code)
{
    for (const MouseEventText& event : kMouseEvents) {
        if (event.code == code)
            return QString::fromUtf8(event.shown);
    }
    // A code not in kMouseEvents leaves the table cell empty.
    return QString();
}

// Empty for a code the map does not hold.
QString MainWindow::keyName(int code) const
{
    // The code is cut to 16 bits before the lookup, so 65549 finds the name of 13.
    return m_keyNames.value(quint16(code));
}

void MainWindow::Initialization_tv_keyboad()
{
    tablerows::prepare(ui->tableView_keyboad, m_keyboadModel, keyboadHeaders(), 100);
    // Row i shows record i, so the table keeps the order in which the database returns the
    // records.
    const QList<M_Keyboad*> records = m_settings->sql()->selectKeyboads();
    for (int row = 0; row < records.size(); ++row)
        fillKeyboadRow(records[row], row);
}

void MainWindow::Initialization_tv_mouse()
{
    tablerows::prepare(ui->tableView_mouse, m_mouseModel, mouseHeaders(), 100);
    const QList<M_Mouse*> records = m_settings->sql()->selectMouses();
    for (int row = 0; row < records.size(); ++row)
        fillMouseRow(records[row], row);
}

void MainWindow::fillKeyboadRow(M_Keyboad* record, int row)
{
    // A save passes row 0 here, so a newly inserted record shows at the top until the next reload.
    m_keyboadModel->insertRow(row);
    tablerows::setCentredTexts(m_keyboadModel, row,
                               {QString::number(record->sn()), keyName(record->key1()), keyName(record->key2()),
                                keyName(record->key3()), record->remarks()});
    QTableView* view = ui->tableView_keyboad;
    // The buttons are built with the record itself, so edit and delete act on that record and not
    // on a row index that can shift.
    view->setIndexWidget(m_keyboadModel->index(row, tablerows::EditColumn), new Button_Edit_Keyboad(record, this));
    view->setIndexWidget(m_keyboadModel->index(row, tablerows::DeleteColumn), new Button_Delete_Keyboad(record, this));
}

void MainWindow::fillMouseRow(M_Mouse* record, int row)
{
    m_mouseModel->insertRow(row);
    tablerows::setCentredTexts(m_mouseModel, row,
                               {QString::number(record->sn()), mouseEventName(record->mouseEvent()),
                                QString::number(record->positionX()), QString::number(record->positionY()),
                                record->remarks()});
    QTableView* view = ui->tableView_mouse;
    view->setIndexWidget(m_mouseModel->index(row, tablerows::EditColumn), new Button_Edit_Mouse(record, this));
    view->setIndexWidget(m_mouseModel->index(row, tablerows::DeleteColumn), new Button_Delete_Mouse(record, this));
}

void MainWindow::setEditedKeyboad(M_Keyboad* record)
{
    // The record stays the edit target until a save clears or drops it, and
    // on_bt_save_keyboad_clicked reads it back with get().
    m_editedKeyboad.set(record);
}

void MainWindow::setEditedMouse(M_Mouse* record)
{
    m_editedMouse.set(record);
}

// A key the map does not hold selects the empty item. 108 shares its label with 13, so it selects
// the first, 13.
void MainWindow::editKeyboad(M_Keyboad* record)
{
    ui->le_keyboad_sn->setText(QString::number(record->sn()));
    ui->cb_keyboad_code1->setCurrentText(keyName(record->key1()));
    ui->cb_keyboad_code2->setCurrentText(keyName(record->key2()));
    ui->cb_keyboad_code3->setCurrentText(keyName(record->key3()));
    ui->le_keyboad_remarks->setText(record->remarks());
}

void MainWindow::editMouse(M_Mouse* record)
{
    ui->le_mouse_sn->setText(QString::number(record->sn()));
    // The event code becomes an item index, for example code 2 picks item 1.
    ui->cb_mouse_event->setCurrentIndex(record->mouseEvent() - 1);
    ui->le_mouse_remarks->setText(record->remarks());
    ui->le_mouse_positionx->setText(QString::number(record->positionX()));
    ui->le_mouse_positiony->setText(QString::number(record->positionY()));
}

// Like the forward editor's save: the edited record, the table and the form change only once the
// database has taken the values, and an update stores only onto the row as it was loaded.
void MainWindow::on_bt_save_keyboad_clicked()
{
    // Only key 1 and the remarks are required; keys 2 and 3 may be left on the empty item.
    if (ui->cb_keyboad_code1->currentText().isEmpty()) {
        changeStatusTip(QStringLiteral("虚拟键盘参数填写不完整！"));
        return;
    }
    if (ui->le_keyboad_remarks->text().isEmpty()) {
        changeStatusTip(QStringLiteral("说明必须填写完整！"));
        return;
    }

    M_Keyboad* edited = m_editedKeyboad.get();
    auto values = std::make_unique<M_Keyboad>();
    // Starting from a copy of the edited record keeps its sn and any value the form does not set.
    if (edited)
        copyRecord(*edited, *values);
    // The code comes from the item's data, not from its label.
    values->setKey1(ui->cb_keyboad_code1->currentData(Qt::UserRole).toInt());
    // The empty item keeps a stored key 2 or 3; it does not clear it.
    if (!ui->cb_keyboad_code2->currentText().isEmpty())
        values->setKey2(ui->cb_keyboad_code2->currentData(Qt::UserRole).toInt());
    if (!ui->cb_keyboad_code3->currentText().isEmpty())
        values->setKey3(ui->cb_keyboad_code3->currentData(Qt::UserRole).toInt());
    values->setRemarks(ui->le_keyboad_remarks->text());

    const QString failed = QStringLiteral("虚拟键盘参数保存失败！");
    // An edited record whose sn is 0 is saved as a new row through insertKeyboad.
    if (edited && values->sn() != 0) {
        // The helper receives both the new values and the record as it was loaded.
        const Helper_Sql::EditResult result = m_settings->sql()->updateKeyboad(*values, *edited);
        if (result == Helper_Sql::EditResult::Failed) {
            changeStatusTip(failed);
            return;
        }
        if (result == Helper_Sql::EditResult::RowChanged) {
            changeStatusTip(failed);
            // The return skips the clearing at the end, so the form keeps what was typed while no
            // longer tied to any record.
            m_editedKeyboad.drop();
            Initialization_tv_keyboad();
            return;
        }
        // The edited record takes the new values only after the database has accepted them; the
        // table is then rebuilt from the database.
        copyRecord(*values, *edited);
        changeStatusTip(QStringLiteral("键盘参数修改已经保存！"));
        Initialization_tv_keyboad();
    } else {
        // On failure the unique_ptr deletes the unsaved record when it goes out of scope.
        if (!m_settings->sql()->insertKeyboad(values.get())) {
            changeStatusTip(failed);
            return;
        }
        // release keeps the record alive past this method, since the new row's buttons are built
        // with its pointer.
        fillKeyboadRow(values.release(), 0);
        changeStatusTip(QStringLiteral("虚拟键盘参数已经保存！"));
    }

    m_editedKeyboad.clear();
    ui->le_keyboad_sn->clear();
    for (QComboBox* keys : {ui->cb_keyboad_code1, ui->cb_keyboad_code2, ui->cb_keyboad_code3})
        keys->setCurrentText(QString());
    ui->le_keyboad_remarks->clear();
}

void MainWindow::on_bt_save_mouse_clicked()
{
    // Unlike the keyboard form, every field here is required, the event included.
    if (ui->le_mouse_remarks->text().isEmpty() || ui->le_mouse_positionx->text().isEmpty()
        || ui->le_mouse_positiony->text().isEmpty() || ui->cb_mouse_event->currentText().isEmpty()) {
        changeStatusTip(QStringLiteral("虚拟鼠标参数填写不完整！"));
        return;
    }

    M_Mouse* edited = m_editedMouse.get();
    auto values = std::make_unique<M_Mouse>();
    if (edited)
        copyRecord(*edited, *values);
    // The event code is read from the item's data, which fillMouseEventChoices set.
    values->setMouseEvent(ui->cb_mouse_event->currentData(Qt::UserRole).toInt());
    values->setRemarks(ui->le_mouse_remarks->text());
    // Text that is not a number gives 0.
    values->setPositionX(ui->le_mouse_positionx->text().toInt());
    values->setPositionY(ui->le_mouse_positiony->text().toInt());

    const QString failed = QStringLiteral("虚拟鼠标参数保存失败！");
    if (edited && values->sn() != 0) {
        const Helper_Sql::EditResult result = m_settings->sql()->updateMouse(*values, *edited);
        if (result == Helper_Sql::EditResult::Failed) {
            changeStatusTip(failed);
            return;
        }
        if (result == Helper_Sql::EditResult::RowChanged) {
            changeStatusTip(failed);
            m_editedMouse.drop();
            Initialization_tv_mouse();
            return;
        }
        copyRecord(*values, *edited);
        changeStatusTip(QStringLiteral("鼠标参数修改已经保存！"));
        Initialization_tv_mouse();
    } else {
        if (!m_settings->sql()->insertMouse(values.get())) {
            changeStatusTip(failed);
            return;
        }
        changeStatusTip(QStringLiteral("虚拟鼠标参数已经保存！"));
        fillMouseRow(values.release(), 0);
    }

    m_editedMouse.clear();
    ui->le_mouse_sn->clear();
    // The event choice goes back to the first item instead of being left empty.
    ui->cb_mouse_event->setCurrentIndex(0);
    ui->le_mouse_remarks->clear();
    ui->le_mouse_positionx->clear();
    ui->le_mouse_positiony->clear();
}

void MainWindow::delete_keyboad(int sn)
{
    // Only the table row whose sn matches is removed here; this method makes no database call and
    // shows no message.
    tablerows::removeRowOfSn(m_keyboadModel, sn);
}

void MainWindow::delete_mouse(int sn)
{
    tablerows::removeRowOfSn(m_mouseModel, sn);
}
