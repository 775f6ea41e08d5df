#pragma once

#include "catalogueplan.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>

class Helper_Serial;
class M_Forward;
class M_Keyboad;
class M_Mouse;
class SysEnvironment;

// One operation a Quorvane carries out on command: one entry of the command catalogue, its type
// one of CataloguePlan::OperationType. Most types hand a datagram to Lumivar on this PC; the rest
// power the PC off, end or unpack programs through the platform seams, or send device commands.
class Vesk_Button : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 kLumivarPort = 16123;
    static constexpr quint16 kVideoPort = 6789;
    static constexpr int kSerialBaud = 9600;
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

    // A row's TCP or UDP commands, as they are about to go.
    struct NetworkPart
    {
        bool tcp = false;
        QString address;
        quint16 port = 0;
        QList<QByteArray> payloads;
    };
    // Takes a row's network part in the sender's stead, at its turn: the caller decides where and
    // when it goes.
    using NetworkSender = std::function<void(const NetworkPart& part)>;

    // Sends all of f's commands on every transport its bits select, in the order serial, TCP,
    // UDP; returns when done (serial commands asked from another thread are written in the main
    // thread while the caller waits, so that thread must not be waiting for the caller). With
    // `network`, the TCP and UDP parts go to it instead. Safe with f null.
    void sendForwardCommand(M_Forward* f, const NetworkSender& network = NetworkSender());
    // sendForwardCommand for each row in turn: a row's commands are out before the next is taken.
    // Rows are plain pointers or shared ones (a snapshot of the hall lists).
    template <typename Rows>
    void sendForwardCommands(const Rows& rows, const NetworkSender& network = NetworkSender())
    {
        for (const auto& row : rows)
            sendForwardCommand(row ? &*row : nullptr, network);
    }
    // The same through an operation made for the purpose; makes none when rows is empty.
    template <typename Rows>
    static void sendForwardList(const Rows& rows, const NetworkSender& network = NetworkSender())
    {
        if (!rows.isEmpty())
            Vesk_Button(CataloguePlan::ForwardCmd).sendForwardCommands(rows, network);
    }
    // 0 power off, 1 restart, 2 log off, through the power seam; other modes do nothing.
    void runShutdown(int mode);

    // The datagram this operation sends to Lumivar (types 3 to 6, 8 to 12, 14, 15); empty for
    // other types.
    QByteArray lumivarDatagram() const;
    // Folder an archive is unpacked into (type 17); empty when nothing is to be unpacked.
    QString unpackTarget() const;

signals:
    void send_switch_cmd(const QByteArray& bytes);
    void Open_Serial();
    void Close_Serial();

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
    Helper_Serial* serial;
    M_Mouse* mouse = nullptr;
    M_Keyboad* keyboad = nullptr;
    M_Forward* forward = nullptr;
};
