#include "udp_server.h"

#include "command_hub.h"
#include "device_commands.h"
#include "device_sender.h"
#include "helper_message_push.h"
#include "helper_serial.h"
#include "helper_sql.h"
#include "m_switch.h"
#include "mainthread.h"
#include "startdeliveries.h"
#include "sysenvironment.h"
#include "tcp_server.h"
#include "this_host.h"
#include "vesk_button.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <utility>

namespace {

// A code as the first four bytes of a datagram read big-endian: "BKCC" is 0x424B4343.
constexpr quint32 fourBytes(const char (&text)[5])
{
    return quint32(uchar(text[0])) << 24 | quint32(uchar(text[1])) << 16 | quint32(uchar(text[2])) << 8
           | quint32(uchar(text[3]));
}

constexpr quint32 kScheduleCode = 0x1A2C5001;
constexpr quint32 kSmartSwitchOn = fourBytes("fens");
constexpr quint32 kCloseHall = fourBytes("OPBG");
constexpr quint32 kOpenHall = fourBytes("OPKG");

}  // namespace

const QByteArray Udp_Server::kShutdownDatagram = QByteArrayLiteral("OPOF0101##");

// One row of the code table. Rows without a tag write no operation row. The rows that reload the
// settings or ask the internet link share one action; linkSignal goes out after the reload,
// only with a session when needsSession is set (Login's own test, an open socket, runs in the
// main thread where the link's socket lives).
struct Udp_Server::Command
{
    quint32 code;
    const char* tag;
    const char* tip;
    void (Udp_Server::*action)(const Command& command, const QByteArray& datagram);
    bool reload = false;
    void (Udp_Server::*linkSignal)() = nullptr;
    bool needsSession = false;
};

// The tags are the ones the hall's tools know, blanks and all; the two serial forwards share one.
const Udp_Server::Command* Udp_Server::findCommand(quint32 code)
{
    static const Command kCommands[] = {
        {kScheduleCode, nullptr, nullptr, &Udp_Server::reloadSchedule},
        {fourBytes("BKCC"), "Udp_Server:0x424B4343", "接收到上传中控主机配置信息指令！", &Udp_Server::settingsAndLink, true,
         &Udp_Server::Backup_Center_Control_Config, true},
        {fourBytes("BKSW"), "Udp_Server:0x424B5357", "接收到上传智能开关数据指令！", &Udp_Server::settingsAndLink, false,
         &Udp_Server::Backup_AI_Switch_Config, true},
        {fourBytes("BKTM"), "Udp_Server:0x424B544D", "接收到上传智能终端配置信息指令！", &Udp_Server::settingsAndLink,
         false, &Udp_Server::Backup_Lumivar_Config, true},
        {fourBytes("INLI"), "Udp_Server: 0x494E4C49", "接收到互联网系统登录指令！", &Udp_Server::settingsAndLink, true,
         &Udp_Server::Login, false},
        {kCloseHall, "Udp_Server: 0x4F504247", "接收到一键闭馆指令！", &Udp_Server::closeHallCommand},
        {kOpenHall, "Udp_Server 0x4F504B47", "接收到一键开馆指令！", &Udp_Server::openHallCommand},
        {fourBytes("RFCC"), "Udp_Server:0x52464343", "接收到刷新配置指令！", &Udp_Server::settingsAndLink, true},
        {fourBytes("RSCC"), "Udp_Server:0x52534343", "接收到下载中控主机配置信息指令！", &Udp_Server::settingsAndLink,
         false, &Udp_Server::Restore_Center_Control_Config, true},
        {fourBytes("RSSW"), "Udp_Server:0x52535357", "接收到下载智能开关配置数据指令！", &Udp_Server::settingsAndLink,
         false, &Udp_Server::Restore_AI_Switch_Config, true},
        {fourBytes("RSTM"), "Udp_Server:0x5253544D", "接收到下载智能终端配置数据指令！", &Udp_Server::settingsAndLink,
         false, &Udp_Server::Restore_Lumivar_Config, true},
        {fourBytes("Send"), "Udp_Server:0x1a2c4010", "接收到转发Fennwick智能开关指令！", &Udp_Server::forwardToSerial},
        {fourBytes("fens"), nullptr, nullptr, &Udp_Server::switchSmartSwitch},
        {fourBytes("fenx"), nullptr, nullptr, &Udp_Server::switchSmartSwitch},
    };
    for (const Command& command : kCommands) {
        if (command.code == code)
            return &command;
    }
    return nullptr;
}

// The code word of the Switch_485 setting, checked after the fixed codes.
const Udp_Server::Command& Udp_Server::switch485Command()
{
    static const Command kCommand = {0, "Udp_Server:0x1a2c4010", "接收到转串口智能开关指令！",
                                     &Udp_Server::forwardToSerial};
    return kCommand;
}

Udp_Server* Udp_Server::instance()
{
    static Udp_Server* self = [] {
        auto* server = new Udp_Server();
        moveToMainThread(server);
        return server;
    }();
    return self;
}

Udp_Server::Udp_Server()
    : QThread(nullptr),
      m_env(SysEnvironment::instance()),
      m_link(Helper_Message_Push::instance())
{
    // The link's slots run queued in the main thread, where its socket lives.
    Helper_Message_Push* link = m_link;
    connect(this, &Udp_Server::Login, link, [link] {
        if (link->isOpen())
            link->Login();
    });
    connect(this, &Udp_Server::Backup_Center_Control_Config, link, &Helper_Message_Push::Backup_Center_Control_Config);
    connect(this, &Udp_Server::Backup_Lumivar_Config, link, &Helper_Message_Push::Backup_Lumivar_Config);
    connect(this, &Udp_Server::Backup_AI_Switch_Config, link, &Helper_Message_Push::Backup_AI_Switch_Config);
    connect(this, &Udp_Server::Restore_Center_Control_Config, link,
            &Helper_Message_Push::Restore_Center_Control_Config);
    connect(this, &Udp_Server::Restore_Lumivar_Config, link, &Helper_Message_Push::Restore_Lumivar_Config);
    connect(this, &Udp_Server::Restore_AI_Switch_Config, link, &Helper_Message_Push::Restore_AI_Switch_Config);
    if (m_env->getFunction_Number() & kInternetLinkBit)
        m_link->startLink();

    connect(this, &Udp_Server::Exec_Command, Command_Hub::instance(), &Command_Hub::Exec_Command);
    connect(this, &Udp_Server::send_tcp_command, Tcp_Server::instance(), &Tcp_Server::sendToAll);
    connect(this, &QThread::finished, this, &Udp_Server::restart_udp_server);
}

Udp_Server::~Udp_Server() = default;

void Udp_Server::setTimings(const Timings& timings)
{
    m_timings = timings;
}

void Udp_Server::stopServing(int timeoutMs)
{
    m_stopping.storeRelease(1);
    quit();
    wait(unsigned(timeoutMs));
}

void Udp_Server::run()
{
    auto* socket = new QUdpSocket();
    auto* timer = new QTimer();
    timer->setInterval(m_timings.closeCheckInterval);
    // Ten checks and the pause add up to the time the hall's staff expect; a coarse timer may
    // drift by 5% a period.
    timer->setTimerType(Qt::PreciseTimer);
    m_socket = socket;
    qRegisterMetaType<QAbstractSocket::SocketError>();

    connect(socket, &QAbstractSocket::errorOccurred, this, &Udp_Server::udp_sokt_error);
    // Starts and stops are queued from either thread, so they are served in the order they were
    // asked for; the run they belong to goes with them.
    int timerRun = 0;
    connect(this, &Udp_Server::start_timer, timer, [timer, &timerRun](int run) {
        timerRun = run;
        timer->start();
    }, Qt::QueuedConnection);
    connect(this, &Udp_Server::stop_timer, timer, [timer, &timerRun](int run) {
        if (run == timerRun)
            timer->stop();
    }, Qt::QueuedConnection);
    // The checks run in the main thread, where this object lives, each for the run it was made for.
    connect(timer, &QTimer::timeout, timer, [this, &timerRun] {
        const int run = timerRun;
        QMetaObject::invokeMethod(this, [this, run] { check_all_computer_Offline(run); }, Qt::QueuedConnection);
    });
    connect(socket, &QUdpSocket::readyRead, this, &Udp_Server::read_udp_Data, Qt::DirectConnection);
    connect(this, &Udp_Server::startDeliveriesDue, socket, [this] { deliverStartDue(); }, Qt::QueuedConnection);
    // A delivery queued while the thread was not running never came.
    if (m_startDeliveries)
        m_startDeliveries->deliveryStarted();

    if (socket->bind(QHostAddress::AnyIPv4, kPort)) {
        m_bound.storeRelease(1);
        qDebug().noquote() << QStringLiteral(
            "========================UDP服务器启动成功，端口：6123===========================");
    } else {
        qDebug().noquote() << QStringLiteral("========================UDP服务器启动端失败！===========================")
                           << socket->errorString();
    }
    exec();

    m_bound.storeRelease(0);
    m_socket = nullptr;
    delete timer;
    delete socket;
}

void Udp_Server::restart_udp_server()
{
    if (m_stopping.loadAcquire())
        return;
    qDebug().noquote() << QStringLiteral("UDP端口6123监听线程中断，将重新启动线程！");
    start(QThread::InheritPriority);
}

void Udp_Server::udp_sokt_error(QAbstractSocket::SocketError error)
{
    qDebug().noquote() << QStringLiteral("Udp 监听错误") << int(error);
}

void Udp_Server::read_udp_Data()
{
    while (m_socket->hasPendingDatagrams()) {
        const qint64 size = m_socket->pendingDatagramSize();
        QByteArray datagram(int(qMax<qint64>(size, 0)), Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 read = m_socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (read < 0)
            continue;
        datagram.resize(int(read));
        handleDatagram(datagram, sender, senderPort);
    }
}

void Udp_Server::setStartOpeningPort(quint16 port)
{
    m_startOpeningPort.storeRelease(port);
}

void Udp_Server::setStartDeliveries(StartDeliveries* deliveries)
{
    m_startDeliveries = deliveries;
}

void Udp_Server::queueStartDeliveries()
{
    if (m_startDeliveries && m_startDeliveries->claimDelivery())
        emit startDeliveriesDue();
}

bool Udp_Server::isStartOpening(const QHostAddress& sender, quint16 senderPort) const
{
    if (senderPort == 0 || senderPort != m_startOpeningPort.loadAcquire())
        return false;
    bool isIpv4 = false;
    const quint32 address = sender.toIPv4Address(&isIpv4);
    return isIpv4 && ThisHost::current().isReachedBy(address);
}

void Udp_Server::handleDatagram(const QByteArray& datagram, const QHostAddress& sender, quint16 senderPort)
{
    if (datagram.size() <= 4)
        return;
    const quint32 code = qFromBigEndian<quint32>(datagram.constData());
    const int zero = datagram.indexOf('\0');
    qDebug().noquote() << QStringLiteral("接收到UDP指令长度是====") << datagram.size() << QStringLiteral("指令为：")
                       << QString::fromLatin1(zero < 0 ? datagram : datagram.left(zero))
                       << QStringLiteral("指令数值为") << QString::number(code, 16);

    const Command* command = findCommand(code);
    if (!command && code == m_env->getSwitch_485())
        command = &switch485Command();
    if (!command) {
        emit Exec_Command(hexText(datagram));
        return;
    }
    // Before the operation row, which may wait for the database: the start's opening must not
    // go once a close is in.
    if (code == kCloseHall) {
        m_closeTaken = true;
        emit hallCloseTaken();
        DeviceSender::instance()->endOpenings();
        if (m_startDeliveries)
            m_startDeliveries->drop();
    } else if (code == kOpenHall && isStartOpening(sender, senderPort)) {
        if (m_closeTaken) {
            qDebug().noquote() << QStringLiteral("启动时的开馆指令在闭馆指令之后到达，不再执行");
            return;
        }
        m_openingFromStart = true;
    }
    if (command->tag)
        writeLog(QString::fromUtf8(command->tag), kOperationRowCode, QString::fromUtf8(command->tip));
    (this->*command->action)(*command, datagram);
}

void Udp_Server::writeLog(const QString& tag, int code, const QString& text)
{
    m_env->sql()->insertLogFields(tag, m_env->getUser_Name(), text, code,
                                  quint64(QDateTime::currentSecsSinceEpoch()));
}

QByteArray Udp_Server::hexToCommand(const QString& text)
{
    const QByteArray bytes = hexToBytes(text);
    qDebug().noquote() << QStringLiteral("转发指令:") + hexText(bytes);
    return bytes;
}

// ---- actions ----

void Udp_Server::reloadSchedule(const Command&, const QByteArray&)
{
    // The schedule's state belongs to the main thread; the load is queued there.
    if (m_env->getFunction_Number() & kScheduleBit)
        m_env->loadTimerSchedule();
}

void Udp_Server::settingsAndLink(const Command& command, const QByteArray&)
{
    if (command.reload)
        m_env->loadConfig();
    if (command.linkSignal && (!command.needsSession || m_link->hasSession()))
        emit(this->*command.linkSignal)();
}

// An opening is handed over at once: a second one's commands follow the first's device by device,
// and a close taken while one is under way ends what of it has not gone.
void Udp_Server::openHallCommand(const Command&, const QByteArray&)
{
    const bool fromStart = std::exchange(m_openingFromStart, false);
    // Only its first going is tracked; the start sends one.
    const bool tracked = fromStart && m_startDeliveries && !m_startDeliveries->isFirstGoingDone();
    openHall(tracked ? m_startDeliveries : nullptr);
}

void Udp_Server::closeHallCommand(const Command&, const QByteArray&)
{
    closeHall();
}

// A datagram shorter than ten bytes is forwarded as it is.
void Udp_Server::forwardToSerial(const Command&, const QByteArray& datagram)
{
    if (!m_env->isSerialForward())
        return;
    const QByteArray bytes = datagram.left(kSerialForwardLength);
    // The bytes join the port's queue, which opens the port for them and leaves it open.
    DeviceSender::instance()->sendSerial(m_env->getSerial_Port(), Helper_Serial::kBaud, {bytes}, true);
}

// "fens##12" or "fens##12##...": switch 12 on ("fenx": off) through its network module's
// connection to TCP 5000. The bytes go to every connected module, as the modules expect.
void Udp_Server::switchSmartSwitch(const Command& command, const QByteArray& datagram)
{
    const int zero = datagram.indexOf('\0');
    const QString text = QString::fromUtf8(zero < 0 ? datagram : datagram.left(zero));
    const QStringList parts = text.split(QStringLiteral("##"));
    if (parts.size() < 2) {
        qDebug().noquote() << QStringLiteral("智能开关指令没有编号，已忽略：") + text;
        return;
    }
    const int sn = parts.at(1).toInt();
    const QSharedPointer<M_Switch> item = m_env->switchesSnapshot().value(sn);
    if (!item) {
        qDebug().noquote() << QStringLiteral("没有编号为%1的智能开关，已忽略：").arg(sn) + text;
        return;
    }
    const bool on = command.code == kSmartSwitchOn;
    if (!Tcp_Server::instance()->hasClient(Tcp_Server::clientKey(item->ipComAddress(), item->portBaudrate()))) {
        qDebug().noquote() << QStringLiteral("网络模块") << item->ipComAddress() << QStringLiteral("掉线了");
        return;
    }
    const QByteArray bytes = hexToCommand(on ? item->cmdOpen() : item->cmdClose());
    if (on)
        qDebug().noquote() << hexText(bytes);
    emit send_tcp_command(bytes);
}
