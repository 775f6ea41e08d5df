/*
 * Turns a catalogue button's type into one action: power off, restart or log off the host, send a
 * UDP datagram to a program that listens on this PC, kill a process, unpack an archive, or send a
 * forward row through the device sender. On_button_clicked is the entry point. A forward-command
 * button sends its own row and nothing else. A button whose cmd_ascii names a linked forward sends
 * that row first, then runs runOperation from the sender's started hook; a QPointer makes a button
 * that was destroyed meanwhile do nothing. Every other button runs runOperation at once, which
 * builds its datagram text with lumivarDatagram or its unpack folder with unpackTarget.
 */
#include "vesk_button.h"

#include "archiveunpacker.h"
#include "device_sender.h"
#include "helper_serial.h"
#include "m_forward.h"
#include "m_keyboad.h"
#include "m_mouse.h"
#include "powercontrol.h"
#include "processkiller.h"
#include "sysenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QUdpSocket>

#include <array>

namespace {

// Indexed by the button's type number, so its order must match the type numbers; 18 names cover
// types 0 to 17.
const std::array<const char*, 18> kTypeNames = {
    "System close", "System restart", "close all light", "Volume +",        "Volume -",     "Mute",
    "EXE Program",  "Video",          "PPT",             "Picture",         "Picture next", "Picture previous",
    "Picture close", "Forward CMD",   "Virtual Mouse",   "Virtual Keyboad", "Close Program", "WinRAR X",
};

// Lumivar's list separators, sent as UTF-8.
const QString kEntrySeparator = QString(QChar(0x2642));  // ♂
const QString kFieldSeparator = QString(QChar(0x2640));  // ♀

// Gives the text after the last '/', or the whole text when it has none, e.g.
// "C:/Programs/player.exe" gives "player.exe".
QString lastSlashPart(const QString& path)
{
    return path.split(QLatin1Char('/')).constLast();
}

// Where archives go when no program folder takes them: the program's own Multimedia folder when
// it exists or can be made, else the user's.
QString multimediaBase(const QString& appDir)
{
    const QString own = appDir + QStringLiteral("/Multimedia");
    if (QFileInfo(own).isDir() || QDir().mkdir(own))
        return own + QLatin1Char('/');
    return QDir::homePath() + QStringLiteral("/Multimedia/");
}

}  // namespace

const char* const Vesk_Button::kShutdownProgram = "C:\\WINDOWS\\system32\\shutdown.exe";

QString Vesk_Button::typeName(int type)
{
    // A negative type, or one of 18 or more, gets an empty name instead of reading past the table.
    if (type < 0 || type >= int(kTypeNames.size()))
        return QString();
    return QString::fromLatin1(kTypeNames[size_t(type)]);
}

// An out-of-range type leaves type_name empty, but the button is still built and its type kept.
Vesk_Button::Vesk_Button(int type)
    : type_name(typeName(type)),
      type(type),
      environment(SysEnvironment::instance())
{
    // The command serial port's object exists from the first operation on, as other parts expect.
    Helper_Serial::port(environment->getSerial_Port(), Helper_Serial::kBaud);
}

Vesk_Button::~Vesk_Button() = default;

void Vesk_Button::On_button_clicked()
{
    // Only types from Video to WinRarX, by number, are recorded as the last button pressed, and
    // this happens before anything is sent.
    if (type >= CataloguePlan::Video && type <= CataloguePlan::WinRarX)
        environment->setLastButton(this);
    if (type == CataloguePlan::ForwardCmd) {
        sendForwardCommand(forward);
        return;
    }
    // When cmd_ascii has no linked forward, the lookup gives nullptr and the operation runs at
    // once.
    if (M_Forward* linked = environment->linkedForwards()->value(cmd_ascii, nullptr)) {
        // The operation follows its linked row as the next row of a list would: once the row's
        // serial commands have gone and its TCP and UDP ones have started.
        QPointer<Vesk_Button> self(this);
        DeviceSender::Rows hooks;
        hooks.started = [self] {
            if (self)
                self->runOperation();
        };
        DeviceSender::instance()->sendRows({ForwardRow::of(*linked)}, hooks);
        return;
    }
    runOperation();
}

// Types that have no case here, such as volume, mute, program, picture, mouse and keyboard, go as
// a datagram from lumivarDatagram.
void Vesk_Button::runOperation()
{
    switch (type) {
    case CataloguePlan::SystemClose:
        // A slave switches its own devices off before its PC goes down; the host's close-hall
        // list belongs to closing the hall.
        if (environment->getIS_SLAVE_MODEL()) {
            DeviceSender::Rows hooks;
            // The slave powers off only once the sender reports its close list finished, so its
            // devices are switched off first.
            hooks.finished = [] { runShutdown(0); };
            DeviceSender::instance()->sendRows(ForwardRow::listOf(environment->closeAllForwardsSnapshot()), hooks);
            break;
        }
        runShutdown(0);
        break;
    case CataloguePlan::SystemRestart:
        runShutdown(1);
        break;
    case CataloguePlan::SystemLogOff:
        runShutdown(2);
        break;
    case CataloguePlan::Video:
        // The video program outside this system listens on this PC.
        if (!exe_path.isEmpty() && QFileInfo::exists(exe_path))
            sendToThisPc(QByteArrayLiteral("VIDEO001##") + argument.toUtf8(), kVideoPort);
        break;
    case CataloguePlan::Ppt:
        if (!exe_path.isEmpty() && QFileInfo::exists(exe_path))
            sendToThisPc(lumivarDatagram(), kLumivarPort);
        break;
    case CataloguePlan::CloseProgram:
        ProcessKiller::current()->killByName(lastSlashPart(exe_path));
        break;
    case CataloguePlan::WinRarX: {
        const QString target = unpackTarget();
        if (!target.isEmpty())
            ArchiveUnpacker::current()->unpack(exe_path, argument, target);
        break;
    }
    default:
        sendToThisPc(lumivarDatagram(), kLumivarPort);
        break;
    }
}

// Gives empty bytes for types it has no case for, and for a mouse or keyboard button whose object
// is null; sendToThisPc then sends nothing.
QByteArray Vesk_Button::lumivarDatagram() const
{
    QString text;
    switch (type) {
    case CataloguePlan::VolumeUp:
        text = QStringLiteral("SOAD0104##");
        break;
    case CataloguePlan::VolumeDown:
        text = QStringLiteral("SOSU0205##");
        break;
    case CataloguePlan::Mute:
        text = QStringLiteral("SOMU0306##");
        break;
    case CataloguePlan::ExeProgram:
        text = QStringLiteral("PROG0007") + exe_path + kEntrySeparator + argument;
        break;
    case CataloguePlan::Ppt:
        text = QStringLiteral("PROG0006") + exe_path + kEntrySeparator + argument;
        break;
    case CataloguePlan::Picture:
    case CataloguePlan::PictureNext:
    case CataloguePlan::PicturePrevious:
    case CataloguePlan::PictureClose:
        // PROG0001 to PROG0004: show, next, previous, close.
        text = QStringLiteral("PROG000%1").arg(type - CataloguePlan::Picture + 1) + kEntrySeparator
               + environment->resolveFolder(environment->getPicture());
        break;
    case CataloguePlan::VirtualMouse:
        if (mouse)
            text = QStringLiteral("PROG000A") + kEntrySeparator + QString::number(mouse->mouseEvent())
                   + kFieldSeparator + QString::number(mouse->positionX()) + kFieldSeparator
                   + QString::number(mouse->positionY());
        break;
    case CataloguePlan::VirtualKeyboad:
        if (keyboad)
            text = QStringLiteral("PROG0009") + kEntrySeparator + QString::number(keyboad->key1()) + kFieldSeparator
                   + QString::number(keyboad->key2()) + kFieldSeparator + QString::number(keyboad->key3());
        break;
    default:
        break;
    }
    return text.toUtf8();
}

void Vesk_Button::sendToThisPc(const QByteArray& datagram, quint16 port)
{
    const QString address = SysEnvironment::localIpv4();
    // When there is no local IPv4 address or the datagram is empty, nothing is sent and no error
    // is reported.
    if (datagram.isEmpty() || address.isEmpty())
        return;
    QUdpSocket socket;
    socket.writeDatagram(datagram, QHostAddress(address), port);
}

QString Vesk_Button::unpackTarget() const
{
    const QString archiveName = lastSlashPart(argument);
    // Catalogue archives end in ".zip" or ".rar".
    const QString stem = archiveName.left(archiveName.size() - 4);

    // Only the first configured program counts: an archive named like its folder is that
    // program's content.
    const int mask = environment->validityMask();
    QString program;
    bool hasProgram = true;
    // Program 1 is checked first, then 2, then 3, so only the first one present sets the target.
    if (mask & CataloguePlan::Program1Exists)
        program = environment->getExecute_file_path_01();
    else if (mask & CataloguePlan::Program2Exists)
        program = environment->getExecute_file_path_02();
    else if (mask & CataloguePlan::Program3Exists)
        program = environment->getExecute_file_path_03();
    else
        hasProgram = false;
    if (hasProgram) {
        QStringList parts = program.split(QLatin1Char('/'));
        // For "D:/show/play.exe" and the stem "show" the target is "D:/show"; if the program's
        // folder has another name, an empty target means runOperation unpacks nothing.
        if (parts.size() < 2 || parts.at(parts.size() - 2) != stem)
            return QString();
        parts.removeLast();
        return parts.join(QLatin1Char('/'));
    }

    // With no program configured, the archive goes to a folder named after its stem under the
    // Multimedia base, e.g. ".../Multimedia/show", which is made here if missing.
    const QString target = multimediaBase(environment->appDir()) + stem;
    if (!QFileInfo(target).isDir())
        QDir().mkdir(target);
    return target;
}

void Vesk_Button::sendForwardCommand(M_Forward* f)
{
    // A null forward sends nothing; a non-null one goes as a single row with no hooks.
    if (f)
        DeviceSender::instance()->sendRows({ForwardRow::of(*f)});
}

void Vesk_Button::runShutdown(int mode)
{
    PowerControl* power = PowerControl::current();
    // Mode 0 powers off, 1 reboots and 2 logs off; any other mode does nothing.
    switch (mode) {
    case 0:
        power->powerOff();
        break;
    case 1:
        power->reboot();
        break;
    case 2:
        power->logOff();
        break;
    default:
        break;
    }
}
