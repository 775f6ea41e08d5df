#pragma once

#include <QPushButton>
#include <QString>

class SysEnvironment;

// One entry of the tool's command catalogue and, at the same time, the push button that tests
// it: a click sends the entry's command code to the slave on this PC, which carries it out as it
// would for a control panel. The button itself carries nothing out.
class Vesk_Button : public QPushButton
{
    Q_OBJECT
public:
    // Null window: the main window. The button lives in the window's operations table.
    explicit Vesk_Button(int type, QWidget* window = nullptr);

    // The type's name as the operations list shows it; empty for an unknown type.
    static QString typeName(int type);

    QString id() const { return m_id; }
    void setId(const QString& id) { m_id = id; }
    QString typeName() const { return m_typeName; }
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    QString programPath() const { return m_programPath; }
    void setProgramPath(const QString& path) { m_programPath = path; }
    QString fileOrArgument() const { return m_fileOrArgument; }
    void setFileOrArgument(const QString& file) { m_fileOrArgument = file; }
    QString hexCode() const { return m_hexCode; }
    void setHexCode(const QString& hex) { m_hexCode = hex; }
    QString commandCode() const { return m_commandCode; }
    void setCommandCode(const QString& code) { m_commandCode = code; }
    int type() const { return m_type; }
    bool flag() const { return m_flag; }

public slots:
    // Sends the command code as one datagram to UDP 6123 of this PC's own address and shows
    // whether it went out.
    void On_button_clicked();

private:
    QString m_id;
    QString m_typeName;
    QString m_name;
    QString m_programPath;
    QString m_fileOrArgument;
    QString m_hexCode;
    QString m_commandCode;
    int m_type;
    SysEnvironment* m_settings;
    QWidget* m_window;
    bool m_flag = true;
};
