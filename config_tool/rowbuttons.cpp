/*
 * Implements the edit and delete buttons placed in the rows of the forward, keyboard and mouse
 * tables, and the inert send button. Each constructor gives the button its text, parents it to the
 * window and connects its click to its slot. Delete buttons also connect their own signal to the
 * matching MainWindow slot. Edit clicks pass the record to the window's editor. Keyboard and mouse
 * deletes first remove the database row through deleteRow and signal the window only on success,
 * while the forward delete only signals. Each record is reparented under exactly one button, so Qt
 * frees it together with that button.
 */
#include "rowbuttons.h"

#include "helper_sql.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"
#include "mainwindow.h"
#include "sysenvironment.h"

namespace {

const QString kEdit = QStringLiteral("编辑");
const QString kDelete = QStringLiteral("删除");

// Deletes through the settings object's database; on failure the status bar says so.
bool deleteRow(bool (Helper_Sql::*remove)(int), int sn)
{
    SysEnvironment* settings = SysEnvironment::instance();
    // Calls the chosen Helper_Sql member, such as &Helper_Sql::deleteKeyboad, on the settings
    // object's connection with the row's sn.
    if ((settings->sql()->*remove)(sn))
        return true;
    // The failure is reported through the settings object's signal, and false keeps the caller
    // from signalling the window, so the table row stays.
    emit settings->changeStatusTip(deleteFailedMessage());
    return false;
}

}  // namespace

QString deleteFailedMessage()
{
    return QStringLiteral("删除失败！");
}

Button_Edit_Serial::Button_Edit_Serial(M_Forward* record, MainWindow* window)
    : QPushButton(kEdit, window),
      m_record(record),
      m_window(window)
{
    // Reparenting makes this edit button the record's owner. The delete button of the same row
    // only watches the record through a QPointer.
    record->setParent(this);
    connect(this, &QPushButton::clicked, this, &Button_Edit_Serial::On_button_clicked);
}

void Button_Edit_Serial::On_button_clicked()
{
    m_window->setEditedForward(m_record);
    m_window->editForward(m_record);
}

Button_Delete_Forward::Button_Delete_Forward(M_Forward* record, MainWindow* window)
    : QPushButton(kDelete, window),
      m_record(record)
{
    connect(this, &QPushButton::clicked, this, &Button_Delete_Forward::On_button_clicked);
    connect(this, &Button_Delete_Forward::delete_forward, window, &MainWindow::delete_forward);
}

void Button_Delete_Forward::On_button_clicked()
{
    // The QPointer becomes null once the edit button, and with it the record, has been freed, so a
    // click at that point sends nothing.
    if (m_record)
        emit delete_forward(m_record->sn());
}

Button_Exec_Forward_CMD::Button_Exec_Forward_CMD(M_Forward*, MainWindow* window)
    : QPushButton(QStringLiteral("发送指令"), window)
{
    connect(this, &QPushButton::clicked, this, &Button_Exec_Forward_CMD::On_button_clicked);
}

void Button_Exec_Forward_CMD::On_button_clicked()
{
}

Button_Edit_Keyboad::Button_Edit_Keyboad(M_Keyboad* record, MainWindow* window)
    : QPushButton(kEdit, window),
      m_record(record),
      m_window(window)
{
    connect(this, &QPushButton::clicked, this, &Button_Edit_Keyboad::On_button_clicked);
}

void Button_Edit_Keyboad::On_button_clicked()
{
    // The record is owned by the row's delete button. This QPointer becomes null when that button
    // frees it, and the check stops a click from reaching the window with a dead record.
    if (!m_record)
        return;
    m_window->setEditedKeyboad(m_record);
    m_window->editKeyboad(m_record);
}

Button_Delete_Keyboad::Button_Delete_Keyboad(M_Keyboad* record, MainWindow* window)
    : QPushButton(kDelete, window),
      m_record(record)
{
    record->setParent(this);
    connect(this, &QPushButton::clicked, this, &Button_Delete_Keyboad::On_button_clicked);
    connect(this, &Button_Delete_Keyboad::delete_keyboad, window, &MainWindow::delete_keyboad);
}

void Button_Delete_Keyboad::On_button_clicked()
{
    // The sn is read before the row is deleted so the signal can carry it. No null check is needed
    // here because this button owns the record and so outlives it.
    const int sn = m_record->sn();
    if (deleteRow(&Helper_Sql::deleteKeyboad, sn))
        emit delete_keyboad(sn);
}

Button_Edit_Mouse::Button_Edit_Mouse(M_Mouse* record, MainWindow* window)
    : QPushButton(kEdit, window),
      m_record(record),
      m_window(window)
{
    connect(this, &QPushButton::clicked, this, &Button_Edit_Mouse::On_button_clicked);
}

void Button_Edit_Mouse::On_button_clicked()
{
    if (!m_record)
        return;
    m_window->setEditedMouse(m_record);
    m_window->editMouse(m_record);
}

Button_Delete_Mouse::Button_Delete_Mouse(M_Mouse* record, MainWindow* window)
    : QPushButton(kDelete, window),
      m_record(record)
{
    record->setParent(this);
    connect(this, &QPushButton::clicked, this, &Button_Delete_Mouse::On_button_clicked);
    connect(this, &Button_Delete_Mouse::delete_mouse, window, &MainWindow::delete_mouse);
}

void Button_Delete_Mouse::On_button_clicked()
{
    // Same order as the keyboard delete: read the sn, delete the database row, and signal only if
    // the delete worked.
    const int sn = m_record->sn();
    if (deleteRow(&Helper_Sql::deleteMouse, sn))
        emit delete_mouse(sn);
}
