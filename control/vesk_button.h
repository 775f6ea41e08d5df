#pragma once

#include "catalogueplan.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

class M_Forward;
class M_Keyboad;
class M_Mouse;
class SysEnvironment;

// One operation a Quorvane carries out on command: one entry of the command catalogue, its type
// one of CataloguePlan::OperationType. Most types hand a datagram to Lumivar on this PC; the rest
// power the PC off, end or unpack programs through the platform seams, or send device commands
// (through DeviceSender, which waits on no device).
class Vesk_Button : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kLumivarPort = 16123;
    static constexpr quint16 kVideoPort = 6789;
    // The path the built-in power entries report to the host; data only, never run.
    static const char* const kShutdownProgram;

    explicit Vesk_Button(int type);
    ~Vesk_Button() override;

    // The type's name ("System close", ...); empty outside 0 to 17.
    static QString typeName(int type);

    QString getButton_id() const { return button_id; }
    void setButton_id(const QString& value) { button_id = value; }
    QString getType_name() const { return type_name; }
    QString getName() const { return name; }
    void setName(const QString& value) { name = value; }
    QString getExe_path() const { return exe_path; }
    void setExe_path(const QString& value) { exe_path = value; }
    QString getArgument() const { return argument; }
    void setArgument(const QString& value) { argument = value; }
    QString getCmd_hex() const { return cmd_hex; }
    void setCmd_hex(const QString& value) { cmd_hex = value; }
    QString getCmd_ascii() const { return cmd_ascii; }
    void setCmd_ascii(const QString& value) { cmd_ascii = value; }
    int getType() const { return type; }
    M_Mouse* getMouse() const { return mouse; }
    void setMouse(M_Mouse* value) { mouse = value; }
    M_Keyboad* getKeyboad() const { return keyboad; }
    void setKeyboad(M_Keyboad* value) { keyboad = value; }
    M_Forward* getForward() const { return forward; }
    void setForward(M_Forward* value) { forward = value; }

    // Hands f's commands to the device sender: every transport its bits select, in the order
    // serial, TCP, UDP. Returns at once. Safe with f null.
    void sendForwardCommand(M_Forward* f);
    // 0 power off, 1 restart, 2 log off, through the power seam; other modes do nothing.
    static void runShutdown(int mode);

    // The datagram this operation sends to Lumivar (types 3 to 6, 8 to 12, 14, 15); empty for
    // other types.
    QByteArray lumivarDatagram() const;
    // Folder an archive is unpacked into (type 17); empty when nothing is to be unpacked.
    QString unpackTarget() const;

public slots:
    void On_button_clicked();

private:
    void runOperation();
    // One datagram to this PC's own address; nothing when it has none.
    void sendToThisPc(const QByteArray& datagram, quint16 port);

    QString button_id;
    QString type_name;
    QString name;
    QString exe_path;
    QString argument;
    QString cmd_hex;
    QString cmd_ascii;
    int type;
    SysEnvironment* environment;
    M_Mouse* mouse = nullptr;
    M_Keyboad* keyboad = nullptr;
    M_Forward* forward = nullptr;
};
