#pragma once

#include <QPointer>
#include <QPushButton>

class M_Forward;
class M_Keyboad;
class M_Mouse;
class MainWindow;

// The buttons in the last cells of the forward, keyboard and mouse tables. Each is made with its
// row's record and the window (its parent until the view takes it as a cell widget). One button
// of each row owns the record, so the record goes when the view frees the row's widgets.
// A click never deletes its own button: rows are removed through the model, and the view frees
// the widgets later.

// Owns the forward record.
class Button_Edit_Serial : public QPushButton
{
    Q_OBJECT
public:
    Button_Edit_Serial(M_Forward* record, MainWindow* window);

public slots:
    void On_button_clicked();

private:
    M_Forward* m_record;
    MainWindow* m_window;
};

class Button_Delete_Forward : public QPushButton
{
    Q_OBJECT
public:
    Button_Delete_Forward(M_Forward* record, MainWindow* window);

signals:
    void delete_forward(int sn);

public slots:
    void On_button_clicked();

private:
    QPointer<M_Forward> m_record;
};

// Sending a forward row is the slave's job; this button does nothing.
class Button_Exec_Forward_CMD : public QPushButton
{
    Q_OBJECT
public:
    Button_Exec_Forward_CMD(M_Forward* record, MainWindow* window);

public slots:
    void On_button_clicked();
};

class Button_Edit_Keyboad : public QPushButton
{
    Q_OBJECT
public:
    Button_Edit_Keyboad(M_Keyboad* record, MainWindow* window);

public slots:
    void On_button_clicked();

private:
    QPointer<M_Keyboad> m_record;
    MainWindow* m_window;
};

// Owns the keyboard record. Deletes the database row itself and tells the window only when that
// worked; a failure is reported in the status bar and the row stays.
class Button_Delete_Keyboad : public QPushButton
{
    Q_OBJECT
public:
    Button_Delete_Keyboad(M_Keyboad* record, MainWindow* window);

signals:
    void delete_keyboad(int sn);

public slots:
    void On_button_clicked();

private:
    M_Keyboad* m_record;
};

class Button_Edit_Mouse : public QPushButton
{
    Q_OBJECT
public:
    Button_Edit_Mouse(M_Mouse* record, MainWindow* window);

public slots:
    void On_button_clicked();

private:
    QPointer<M_Mouse> m_record;
    MainWindow* m_window;
};

// Owns the mouse record; deletes like Button_Delete_Keyboad.
class Button_Delete_Mouse : public QPushButton
{
    Q_OBJECT
public:
    Button_Delete_Mouse(M_Mouse* record, MainWindow* window);

signals:
    void delete_mouse(int sn);

public slots:
    void On_button_clicked();

private:
    M_Mouse* m_record;
};

// The status text of a delete whose statement failed.
QString deleteFailedMessage();
