// Hosts started with their networks as halls have them, side by side in real time: the real
// program in host mode, each on a PC of its own. Each opens the hall with a datagram to a device on
// its own PC (127.0.0.1), a command on its serial line (a pty pair) and, in most scenes, a TCP and a
// UDP command to a device on the hall's network, and knows its terminals by MAC and address; their
// Wake-on-LAN packets are caught where the terminals would be, in this test's namespace (on the
// common LAN, 198.51.100.0/24) or in PCs on LANs of the scene's own.
//
// The start's opening: 5 s in with a card up; with the card late it waits for it; without one it
// goes at a minute. Each of its commands and packets reaches its destination once: what belongs
// to a card that is not up yet is held until it is, what went by the PC's routes before a card's
// network held its destination goes once more there, the serial and local commands never go again.
// A close taken meanwhile cancels what is still held; an operator's opening goes at once, whole.
// Where the packets go: the broadcast of the card whose network holds the terminal (/24, /16, /23,
// /31, two cards in either order), out of every live card for a terminal without an address or
// across a router.
#include "hall_box_fixture.h"
#include "pty_pair.h"
#include "tcp_device.h"

#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using hallbox::QuorvanePc;
using hallbox::wakePacket;

namespace {

constexpr int kOwnByte = 1;
constexpr quint16 kWakeOnLanPort = 45676;
constexpr quint16 kLocalDevicePort = 47110;
constexpr quint16 kDeviceUdpPort = 46000;
constexpr quint16 kDeviceTcpPort = 46001;
constexpr qint64 kSettleMs = 5000;
constexpr qint64 kLatestMs = 60000;
// How much later than due an opening may go on a loaded machine, counted from when this test saw
// the program's "主机模式" line (the program's own clock starts after it).
constexpr qint64 kLateMs = 5000;
// What waits for a step goes within this of it (a card polled every 250 ms, a command handled at
// once; generous for load).
constexpr qint64 kAfterStepMs = 8000;
// A scene is over once this has passed since the last thing it did or was done to it, so that
// an opening or packet too many shows.
constexpr qint64 kQuietMs = 6000;
// Every scene is over well before this (the longest has its card come at 75 s).
constexpr int kAllDoneMs = 200000;
// Datagrams that two devices get at about one moment may be read in either order, in one turn of
// a busy event loop: a wake-up packet may be stamped a little before the datagram of the opening
// that sent it.
constexpr qint64 kSameTurnMs = 500;

const QString kHostMode = QStringLiteral("主机模式");
const QString kWaiting = QStringLiteral("开馆等待网络就绪");
const QString kReady = QStringLiteral("网络已就绪（本机地址");
const QString kGaveUp = QStringLiteral("启动60秒后仍没有网络地址");
const QString kCancelled = QStringLiteral("收到闭馆指令，启动时等待中的开馆取消");
const QString kHeld = QStringLiteral("未连通，暂缓");
const QString kHeldForAnyCard = QStringLiteral("本机没有连通的网卡，暂缓");
const QString kHeldGoes = QStringLiteral("已连通，发送启动开馆时暂缓的");
const QString kGoesThereToo = QStringLiteral("此前经路由发出的");
const QString kNewNetwork = QStringLiteral("再发往新连通的网段");
const QString kNoRoute = QStringLiteral("没有通往目标地址的路由，暂缓");
const QString kRouted = QStringLiteral("目标地址不在本机任何网卡的网段，");
const QString kStoppedWaiting = QStringLiteral("不再经路由等待连接");
const QString kHeldDropped = QStringLiteral("收到闭馆指令，启动开馆中暂缓的");
const QString kWatchOver = QStringLiteral("未送达，不再等待");
const QString kWoken = QStringLiteral("网络唤醒智能终端");
const QString kNotSent = QStringLiteral("本机没有网络地址，1个终端的网络唤醒无法发送");
const QString kCardDown = QStringLiteral("1个终端所在网段的网卡未连通，网络唤醒无法发送");
const QString kOpened = QStringLiteral("展馆开启完毕");
const QString kClosing = QStringLiteral("一键闭馆");
const QByteArray kLocalCommand = QByteArrayLiteral("OPEN-LOCAL");
const QByteArray kSerialCommand = QByteArrayLiteral("OPEN-SERIAL");
const QByteArray kDeviceCommand = QByteArrayLiteral("OPEN-DEVICE");
// What a scene whose first going reaches everything logs of the held part: nothing.
const QStringList kHeldLines = {kHeld, kHeldForAnyCard, kHeldGoes, kGoesThereToo, kHeldDropped, kWatchOver, kNoRoute,
                                kNewNetwork};

QString openHallRow(const QString& name, int bits, const QString& udpAddress, quint16 port, const QByteArray& command)
{
    return QStringLiteral("insert into T_Forward(forward_name, function_number, udp_address, udp_port, forward_cmd) "
                          "values('%1', %2, '%3', %4, '%5')")
        .arg(name)
        .arg(bits | 0x20)
        .arg(udpAddress)
        .arg(port)
        .arg(QString::fromLatin1(command));
}

// The device's row: its TCP and its UDP command, in this order.
QString deviceRow(const QString& address)
{
    return QStringLiteral("insert into T_Forward(forward_name, function_number, tcp_address, tcp_port, udp_address, "
                          "udp_port, forward_cmd) values('device', %1, '%2', %3, '%2', %4, '%5')")
        .arg(0x08 | 0x10 | 0x20)
        .arg(address)
        .arg(kDeviceTcpPort)
        .arg(kDeviceUdpPort)
        .arg(QString::fromLatin1(kDeviceCommand));
}

// A terminal row with any address text, empty included.
QString terminalRow(const QString& name, const QString& mac, const QString& address)
{
    return QStringLiteral("insert into T_Terminal(terminal_name, mac, ipv4_adress, ipv4) values('%1', '%2', '%3', %4)")
        .arg(name, mac, address)
        .arg(address.isEmpty() ? 0 : QHostAddress(address).toIPv4Address());
}

// Something the test does to a scene's host: once this long after its start has passed and the
// program has logged `after` (when given).
struct Step
{
    enum Action { CardUp, CardUpWithAddress, Command, Restart };
    Action action;
    qint64 notBeforeMs;
    QString after;
    // The card ("card address/prefix" with its address), or the datagram sent to the host's UDP
    // 6123 over its own loopback.
    QString what;
};

// When a first going is due: after the program's start (5 s, or 60 s), or after a step: at once,
// or 5 s after a restart. Each sends the local and the serial command.
struct Opening
{
    enum Due { Settle, Latest, AfterStep, SettleAfterStep };
    Due due;
    int step = -1;
};

// When a command or packet arrives: with a first going (from it to the next), or within moments
// of a step.
struct When
{
    enum Kind { WithOpening, AfterStep };
    Kind kind;
    int index;
};

When withOpening(int index)
{
    return {When::WithOpening, index};
}

When afterStep(int index)
{
    return {When::AfterStep, index};
}

struct Terminal
{
    QString name;
    QString mac;
    QString address;
};

// A PC that catches Wake-on-LAN packets, with one card on a LAN of the scene; no name: this
// test's own namespace on the common LAN.
struct Catcher
{
    QString name;
    QString lan;
    QString address;  // with its prefix
};

// A packet a catcher gets: the terminal's, sent to that address, when.
struct Caught
{
    QString catcher;
    QString mac;
    QString destination;
    When when;
};

struct Plan
{
    QString name;
    // LAN names are the scene's own ("a", "b"); empty: the common LAN.
    QVector<PcCard> cards;
    QVector<Terminal> terminals;
    QVector<Catcher> catchers;
    // The device the open-hall list sends its TCP and UDP command to (none: no such row), and
    // the PC that plays it on that LAN (no address: none does).
    QString device;
    QString deviceLan;
    QString devicePc;  // with its prefix
    // The host PC's default route goes through this address; none when empty.
    QString defaultVia;
    QVector<Step> steps;
    QVector<Opening> openings;
    // The openings whose datagram the device on the PC gets (-1: every one); the first few. An
    // opening given before the start's first going is its later word there.
    int localGets = -1;
    // When the device gets its TCP and its UDP command, each time.
    QVector<When> deviceGets;
    QVector<Caught> caught;
    QStringList once;    // each logged exactly once
    QMap<QString, int> times;  // each logged this many times
    QStringList absent;  // never logged
    QStringList order;   // logged in this order

    int localGetsOrAll() const { return localGets < 0 ? openings.size() : localGets; }
};

// One host on its PC, and what the test saw of it; times on the test's clock.
struct Scene
{
    Plan plan;
    int index = 0;
    int pc = -1;
    std::unique_ptr<QuorvanePc> host;
    PtyPair serialLine;
    std::unique_ptr<QSerialPort> serialDevice;
    std::unique_ptr<DatagramDevice> localDevice;
    std::unique_ptr<DatagramDevice> deviceUdp;
    std::unique_ptr<TcpDevice> deviceTcp;
    QMap<QString, std::shared_ptr<DatagramDevice>> catchers;
    QByteArray serialBytes;
    qint64 startAt = -1;
    qint64 hostModeSeenAt = -1;
    int nextStep = 0;
    bool restarting = false;
    QVector<qint64> stepFrom;  // just before each step was taken
    QVector<qint64> stepBy;    // once it was
    QStringList faults;

    QString name() const { return plan.name; }
    QString lanName(const QString& lan) const
    {
        return lan.isEmpty() ? QString::fromLatin1(HallNetwork::kBridge) : QStringLiteral("qvl%1%2").arg(index).arg(lan);
    }
    // The first goings so far, by the first command of each: the datagram to the device on the PC.
    const QList<qint64>& openedAt() const { return localDevice->times; }
    bool stepsDone() const { return nextStep == plan.steps.size() && !restarting; }
};

// ---- the scenes ----

QString mainAddress(int lastByte)
{
    return HallNetwork::address(lastByte);
}

QString macOf(int scene, int terminal)
{
    return QStringLiteral("02:00:00:00:%1:%2").arg(scene, 2, 16, QLatin1Char('0')).arg(terminal, 2, 16, QLatin1Char('0'));
}

// A host with one card on the common LAN, a device there, and one terminal there that this
// test's namespace plays.
Plan onCommonLan(const QString& name, int index, bool cardUp)
{
    Plan plan;
    plan.name = name;
    plan.cards = {{QStringLiteral("eth0"), QString(), {mainAddress(40 + index) + QStringLiteral("/24")}, cardUp}};
    plan.terminals = {{QStringLiteral("T%1").arg(60 + index), macOf(index, 1), mainAddress(60 + index)}};
    plan.catchers = {{QString(), QString(), QString()}};
    plan.device = mainAddress(100 + index);
    plan.devicePc = plan.device + QStringLiteral("/24");
    return plan;
}

Caught onCommonLanCaught(const Plan& plan, When when)
{
    return {QString(), plan.terminals.first().mac, mainAddress(255), when};
}

// A host with an uplink and the hall's card on LANs of their own, in this order; PC2 on the
// hall's LAN, the uplink's far side on the other; a terminal without an address when asked.
Plan withUplink(const QString& name, int index, bool uplinkFirst, bool hallUp, bool unaddressed)
{
    Plan plan;
    plan.name = name;
    const PcCard uplink{QStringLiteral("upl0"), QStringLiteral("a"), {QStringLiteral("10.99.0.1/24")}, true};
    const PcCard hall{QStringLiteral("hall0"), QStringLiteral("b"), {QStringLiteral("10.77.0.1/24")}, hallUp};
    plan.cards = uplinkFirst ? QVector<PcCard>{uplink, hall} : QVector<PcCard>{hall, uplink};
    plan.terminals = {{QStringLiteral("PC2"), macOf(index, 2), QStringLiteral("10.77.0.2")}};
    if (unaddressed)
        plan.terminals.append({QStringLiteral("NEW"), macOf(index, 3), QString()});
    plan.catchers = {{QStringLiteral("hall"), QStringLiteral("b"), QStringLiteral("10.77.0.2/24")},
                     {QStringLiteral("uplink"), QStringLiteral("a"), QStringLiteral("10.99.0.2/24")}};
    return plan;
}

// The device on the hall's side of withUplink().
void withHallDevice(Plan& plan)
{
    plan.device = QStringLiteral("10.77.0.9");
    plan.deviceLan = QStringLiteral("b");
    plan.devicePc = QStringLiteral("10.77.0.9/24");
}

QVector<Plan> plans()
{
    QVector<Plan> all;
    const auto add = [&all](Plan plan) { all.append(std::move(plan)); };

    {
        // The everyday path, then a restart while the hall is open: each start opens once, in
        // the list's order, the terminal's packet last.
        Plan plan = onCommonLan(QStringLiteral("card up from the start, then a restart"), all.size(), true);
        plan.steps = {{Step::Restart, 0, kOpened, QString()}};
        plan.openings = {{Opening::Settle}, {Opening::SettleAfterStep, 0}};
        plan.deviceGets = {withOpening(0), withOpening(1)};
        plan.caught = {onCommonLanCaught(plan, withOpening(0)), onCommonLanCaught(plan, withOpening(1))};
        plan.absent = QStringList{kWaiting, kReady, kGaveUp, kNotSent, kCardDown} + kHeldLines;
        add(plan);
    }
    {
        Plan plan = onCommonLan(QStringLiteral("card up 8 s after the start"), all.size(), false);
        plan.steps = {{Step::CardUp, 8000, kWaiting, QStringLiteral("eth0")}};
        plan.openings = {{Opening::AfterStep, 0}};
        plan.deviceGets = {withOpening(0)};
        plan.caught = {onCommonLanCaught(plan, withOpening(0))};
        plan.once = QStringList{kWaiting, kReady + mainAddress(40 + all.size())};
        plan.absent = QStringList{kGaveUp, kNotSent, kCardDown} + kHeldLines;
        plan.order = QStringList{kWaiting, kReady, kOpened};
        add(plan);
    }
    {
        // Within the test's time nothing comes: the serial and local commands at a minute, the
        // device's and the terminal's held.
        Plan plan = onCommonLan(QStringLiteral("card never up"), all.size(), false);
        plan.openings = {{Opening::Latest}};
        plan.once = QStringList{kWaiting, kGaveUp};
        plan.times = {{kHeld, 3}};
        plan.absent = QStringList{kReady, kNotSent, kCardDown, kHeldGoes, kGoesThereToo, kWatchOver,
                                  kWoken + QLatin1Char(' ') + plan.terminals.first().name};
        plan.order = QStringList{kWaiting, kGaveUp, kHeld};
        add(plan);
    }
    {
        // The serial command once, at a minute; the device's and the terminal's once, as the card
        // comes.
        Plan plan = onCommonLan(QStringLiteral("card up 75 s after the start"), all.size(), false);
        plan.steps = {{Step::CardUp, 75000, kGaveUp, QStringLiteral("eth0")}};
        plan.openings = {{Opening::Latest}};
        plan.deviceGets = {afterStep(0)};
        plan.caught = {onCommonLanCaught(plan, afterStep(0))};
        plan.once = QStringList{kWaiting, kGaveUp};
        plan.times = {{kHeld, 3}, {kHeldGoes + QStringLiteral("开馆指令TCP"), 1},
                      {kHeldGoes + QStringLiteral("开馆指令UDP"), 1}, {kHeldGoes + QStringLiteral("终端"), 1}};
        plan.absent = QStringList{kReady, kNotSent, kCardDown, kGoesThereToo, kWatchOver, kCancelled};
        plan.order = QStringList{kWaiting, kGaveUp, kHeld, kHeldGoes};
        add(plan);
    }
    {
        // The first going at 5 s on the uplink reaches nothing of the hall: the hall's card keeps
        // its address while down, so the device's commands and the terminal's packet wait for it.
        Plan plan = withUplink(QStringLiteral("uplink from the start, the hall's card 8 s late"), all.size(), true,
                               false, false);
        withHallDevice(plan);
        plan.steps = {{Step::CardUp, 8000, kOpened, QStringLiteral("hall0")}};
        plan.openings = {{Opening::Settle}};
        plan.deviceGets = {afterStep(0)};
        plan.caught = {{QStringLiteral("hall"), plan.terminals.first().mac, QStringLiteral("10.77.0.255"), afterStep(0)}};
        plan.times = {{kHeld, 3}, {kHeldGoes, 3}};
        plan.absent = QStringList{kWaiting, kReady, kGaveUp, kNotSent, kCardDown, kGoesThereToo, kHeldDropped};
        plan.order = QStringList{kHeld, kOpened, kHeldGoes};
        add(plan);
    }
    {
        // The hall's card's link is up, its address comes 8 s in (DHCP); the uplink holds the
        // default route, whose gateway forwards nothing. At 5 s no network of the PC holds the
        // hall's addresses: the device's TCP command waits for its connection by that route until
        // the address comes, and holds nothing else up: its UDP command goes by the route and the
        // terminal's packet out of the uplink at once. Once the address comes, the commands go
        // once more to the hall's side, and the packet to the hall's network, new to it.
        Plan plan = withUplink(QStringLiteral("uplink from the start, the hall's address 8 s in"), all.size(), true,
                               true, false);
        withHallDevice(plan);
        plan.cards[1].addresses.clear();
        plan.defaultVia = QStringLiteral("10.99.0.2");
        plan.steps = {{Step::CardUpWithAddress, 8000, kRouted + QStringLiteral("经路由发送开馆指令TCP"),
                       QStringLiteral("hall0 10.77.0.1/24")}};
        plan.openings = {{Opening::Settle}};
        plan.deviceGets = {afterStep(0)};
        plan.caught = {{QStringLiteral("uplink"), plan.terminals.first().mac, QStringLiteral("10.99.0.255"), withOpening(0)},
                       {QStringLiteral("hall"), plan.terminals.first().mac, QStringLiteral("10.77.0.255"), afterStep(0)}};
        // The connect given up and its going afresh out of the hall's card are one line.
        plan.once = QStringList{kGoesThereToo + QStringLiteral("开馆指令TCP"), kNewNetwork};
        plan.times = {{kRouted, 3}, {kGoesThereToo, 2}};
        plan.absent = QStringList{kWaiting, kReady, kGaveUp, kNotSent, kCardDown, kHeld, kHeldGoes, kHeldDropped,
                                  kStoppedWaiting};
        plan.order = QStringList{kRouted, kOpened, kGoesThereToo + QStringLiteral("开馆指令TCP")};
        add(plan);
    }
    {
        // As a network manager leaves the hall's card while its link is down: without its
        // address, and no default route. At 5 s no route leads to the device: its commands are
        // held, and the terminal's packet goes out of the uplink; as the hall's card comes with its
        // address the commands go there, and the packet to the hall's network, new to it. Seconds
        // apart, so that each packet is told to its going on a loaded machine too.
        Plan plan = withUplink(QStringLiteral("uplink from the start, the hall's card and its address 14 s in"),
                               all.size(), true, false, false);
        withHallDevice(plan);
        plan.cards[1].addresses.clear();
        plan.steps = {{Step::CardUpWithAddress, 14000, kOpened, QStringLiteral("hall0 10.77.0.1/24")}};
        plan.openings = {{Opening::Settle}};
        plan.deviceGets = {afterStep(0)};
        plan.caught = {{QStringLiteral("uplink"), plan.terminals.first().mac, QStringLiteral("10.99.0.255"), withOpening(0)},
                       {QStringLiteral("hall"), plan.terminals.first().mac, QStringLiteral("10.77.0.255"), afterStep(0)}};
        plan.times = {{kRouted, 1}, {kNoRoute, 2}, {kHeldGoes, 2}, {kNewNetwork, 1}};
        plan.absent = QStringList{kWaiting, kReady, kGaveUp, kNotSent, kCardDown, kHeld, kGoesThereToo, kHeldDropped,
                                  kStoppedWaiting, kWatchOver};
        plan.order = QStringList{kNoRoute, kOpened, kHeldGoes};
        add(plan);
    }
    {
        Plan plan;
        plan.name = QStringLiteral("/16, terminals in and out of the host's /24");
        const int index = all.size();
        plan.cards = {{QStringLiteral("hall0"), QStringLiteral("a"), {QStringLiteral("10.77.0.1/16")}, true}};
        plan.terminals = {{QStringLiteral("PC2"), macOf(index, 2), QStringLiteral("10.77.0.2")},
                          {QStringLiteral("PC3"), macOf(index, 3), QStringLiteral("10.77.1.2")}};
        plan.catchers = {{QStringLiteral("in"), QStringLiteral("a"), QStringLiteral("10.77.0.2/16")},
                         {QStringLiteral("out"), QStringLiteral("a"), QStringLiteral("10.77.1.2/16")}};
        plan.openings = {{Opening::Settle}};
        for (const QString& catcher : {QStringLiteral("in"), QStringLiteral("out")}) {
            for (const Terminal& terminal : qAsConst(plan.terminals))
                plan.caught.append({catcher, terminal.mac, QStringLiteral("10.77.255.255"), withOpening(0)});
        }
        plan.absent = QStringList{kWaiting, kNotSent, kCardDown} + kHeldLines;
        add(plan);
    }
    {
        Plan plan;
        plan.name = QStringLiteral("a /23 card and a /31 card");
        const int index = all.size();
        plan.cards = {{QStringLiteral("eth0"), QStringLiteral("a"), {QStringLiteral("192.168.0.10/23")}, true},
                      {QStringLiteral("p2p0"), QStringLiteral("b"), {QStringLiteral("10.66.0.0/31")}, true}};
        plan.terminals = {{QStringLiteral("PC2"), macOf(index, 2), QStringLiteral("192.168.1.20")},
                          {QStringLiteral("PC3"), macOf(index, 3), QStringLiteral("10.66.0.1")}};
        plan.catchers = {{QStringLiteral("lan"), QStringLiteral("a"), QStringLiteral("192.168.1.20/23")},
                         {QStringLiteral("p2p"), QStringLiteral("b"), QStringLiteral("10.66.0.1/31")}};
        plan.openings = {{Opening::Settle}};
        plan.caught = {{QStringLiteral("lan"), macOf(index, 2), QStringLiteral("192.168.1.255"), withOpening(0)},
                       {QStringLiteral("p2p"), macOf(index, 3), QStringLiteral("255.255.255.255"), withOpening(0)}};
        plan.absent = QStringList{kWaiting, kNotSent, kCardDown} + kHeldLines;
        add(plan);
    }
    for (const bool uplinkFirst : {true, false}) {
        // The hall's terminal only on the hall's card; the one without an address on both, once.
        Plan plan = withUplink(uplinkFirst ? QStringLiteral("two cards, the uplink first")
                                           : QStringLiteral("two cards, the hall's first"),
                               all.size(), uplinkFirst, true, true);
        const QString hallTerminal = plan.terminals.at(0).mac;
        const QString unaddressed = plan.terminals.at(1).mac;
        plan.openings = {{Opening::Settle}};
        plan.caught = {{QStringLiteral("hall"), unaddressed, QStringLiteral("10.77.0.255"), withOpening(0)},
                       {QStringLiteral("hall"), hallTerminal, QStringLiteral("10.77.0.255"), withOpening(0)},
                       {QStringLiteral("uplink"), unaddressed, QStringLiteral("10.99.0.255"), withOpening(0)}};
        plan.absent = QStringList{kWaiting, kNotSent, kCardDown} + kHeldLines;
        add(plan);
    }
    {
        // No card's network holds the terminal nor the device, and no route leads to them: the
        // packet goes out of every live card (a broadcast follows no route), the device's commands
        // are held for a route that never comes, and nothing more goes while the scenes run.
        Plan plan;
        plan.name = QStringLiteral("a terminal and a device behind a router");
        const int index = all.size();
        plan.cards = {{QStringLiteral("hall0"), QStringLiteral("a"), {QStringLiteral("10.77.0.1/24")}, true}};
        plan.terminals = {{QStringLiteral("PC2"), macOf(index, 2), QStringLiteral("10.88.0.5")}};
        plan.catchers = {{QStringLiteral("hall"), QStringLiteral("a"), QStringLiteral("10.77.0.9/24")}};
        plan.device = QStringLiteral("10.88.0.9");
        plan.openings = {{Opening::Settle}};
        plan.caught = {{QStringLiteral("hall"), macOf(index, 2), QStringLiteral("10.77.0.255"), withOpening(0)}};
        plan.times = {{kRouted, 1}, {kNoRoute, 2}};
        plan.absent = QStringList{kWaiting, kNotSent, kCardDown, kStoppedWaiting, kHeld, kHeldForAnyCard, kHeldGoes,
                                  kGoesThereToo, kHeldDropped, kWatchOver, kNewNetwork};
        add(plan);
    }
    {
        // The hall stays closed: nothing of the opening goes when the card comes.
        Plan plan = onCommonLan(QStringLiteral("a close at 6 s, the card up at 20 s"), all.size(), false);
        plan.steps = {{Step::Command, 6000, kWaiting, QStringLiteral("OPBG0101##")},
                      {Step::CardUp, 20000, kCancelled, QStringLiteral("eth0")}};
        plan.once = QStringList{kWaiting, kCancelled, kClosing};
        plan.absent = QStringList{kReady, kGaveUp, kHeld, kHeldGoes, kHeldDropped,
                                  kWoken + QLatin1Char(' ') + plan.terminals.first().name};
        plan.order = QStringList{kWaiting, kCancelled, kClosing};
        add(plan);
    }
    {
        // The held part never goes: the hall was closed before its card came.
        Plan plan = withUplink(QStringLiteral("a close before the held part goes"), all.size(), true, false, false);
        withHallDevice(plan);
        plan.steps = {{Step::Command, 6000, kOpened, QStringLiteral("OPBG0101##")},
                      {Step::CardUp, 10000, kHeldDropped, QStringLiteral("hall0")}};
        plan.openings = {{Opening::Settle}};
        plan.once = QStringList{kClosing, kHeldDropped + QStringLiteral("3条")};
        plan.times = {{kHeld, 3}};
        plan.absent = QStringList{kWaiting, kCancelled, kHeldGoes, kGoesThereToo};
        plan.order = QStringList{kHeld, kOpened, kHeldDropped, kClosing};
        add(plan);
    }
    {
        // The operator's opening goes at once, whole, and reaches no device and no terminal but the
        // PC itself; the start's goes at a minute, its serial command too, but not its datagram to
        // the PC, which has the operator's later word; the device's and the terminal's once, when
        // the card comes.
        Plan plan = onCommonLan(QStringLiteral("an operator's opening while the start's waits, the card at 75 s"),
                                all.size(), false);
        plan.steps = {{Step::Command, 6000, kWaiting, QStringLiteral("OPKG0101##")},
                      {Step::CardUp, 75000, kGaveUp, QStringLiteral("eth0")}};
        plan.openings = {{Opening::AfterStep, 0}, {Opening::Latest}};
        plan.localGets = 1;
        plan.deviceGets = {afterStep(1)};
        plan.caught = {onCommonLanCaught(plan, afterStep(1))};
        plan.once = QStringList{kWaiting, kNotSent, kGaveUp,
                                QStringLiteral("已有发往该设备的新指令，不再发送开馆指令UDP 127.0.0.1:%1").arg(kLocalDevicePort)};
        plan.times = {{kHeld, 3}, {kHeldGoes, 3}};
        plan.absent = QStringList{kReady, kCardDown, kGoesThereToo, kHeldDropped};
        plan.order = QStringList{kWaiting, kNotSent, kGaveUp, kHeld, kHeldGoes};
        add(plan);
    }
    return all;
}

}  // namespace

class TestHostLateNetwork : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    QElapsedTimer m_clock;
    std::vector<std::unique_ptr<Scene>> m_scenes;
    // This test's namespace on the common LAN: the terminals there.
    std::shared_ptr<DatagramDevice> m_commonCatcher;

    // Notes what the scene's program printed; takes its next step when due.
    bool advance(Scene& scene)
    {
        const qint64 now = m_clock.elapsed();
        const QString log = scene.host->output();
        if (scene.hostModeSeenAt < 0 && log.contains(kHostMode))
            scene.hostModeSeenAt = now;
        scene.serialBytes += scene.serialDevice->readAll();
        if (scene.restarting) {
            if (scene.host->isRunning())
                return true;
            QString error;
            if (!scene.host->relaunch(&error)) {
                scene.faults << error;
                return false;
            }
            scene.restarting = false;
            scene.stepBy.append(m_clock.elapsed());
            qInfo().noquote() << scene.name() << QStringLiteral(": started again at %1 ms").arg(now - scene.startAt);
            return true;
        }
        if (scene.nextStep >= scene.plan.steps.size())
            return true;
        const Step& step = scene.plan.steps.at(scene.nextStep);
        if (now - scene.startAt < step.notBeforeMs || (!step.after.isEmpty() && !log.contains(step.after)))
            return true;
        scene.stepFrom.append(m_clock.elapsed());
        ++scene.nextStep;
        bool ok = true;
        switch (step.action) {
        case Step::CardUp:
            ok = m_network.bringCardUp(scene.pc, step.what);
            break;
        case Step::CardUpWithAddress:
            ok = m_network.bringCardUpWithAddress(scene.pc, step.what.section(QLatin1Char(' '), 0, 0),
                                                  step.what.section(QLatin1Char(' '), 1));
            break;
        case Step::Command: {
            bool sent = false;
            ok = m_network.insidePc(scene.pc, [&] {
                QUdpSocket socket;
                sent = socket.writeDatagram(step.what.toLatin1(), QHostAddress::LocalHost, 6123) == step.what.size();
            }) && sent;
            break;
        }
        case Step::Restart:
            scene.host->terminate();
            scene.restarting = true;
            break;
        }
        if (!ok) {
            scene.faults << QStringLiteral("step %1 failed").arg(scene.nextStep - 1);
            return false;
        }
        if (!scene.restarting)
            scene.stepBy.append(m_clock.elapsed());
        qInfo().noquote() << scene.name()
                          << QStringLiteral(": step %1 at %2 ms").arg(scene.nextStep - 1).arg(now - scene.startAt);
        return true;
    }

    // The scene's packets a catcher got, with their destinations and times.
    struct Received
    {
        QList<QByteArray> data;
        QStringList destinations;
        QList<qint64> times;
    };

    static Received received(const Scene& scene, const DatagramDevice& catcher)
    {
        QList<QByteArray> packets;
        for (const Terminal& terminal : scene.plan.terminals)
            packets << wakePacket(terminal.mac);
        Received got;
        for (int i = 0; i < catcher.data.size(); ++i) {
            if (!packets.contains(catcher.data.at(i)))
                continue;
            got.data << catcher.data.at(i);
            got.destinations << catcher.destinations.at(i).toString();
            got.times << catcher.times.at(i);
        }
        return got;
    }

    DatagramDevice& catcherOf(Scene& scene, const QString& name)
    {
        return name.isEmpty() ? *m_commonCatcher : *scene.catchers.value(name);
    }

    // Every step taken, every opening and packet in, and quiet since the last of them.
    bool isDone(Scene& scene)
    {
        if (!scene.stepsDone() || scene.openedAt().size() < scene.plan.localGetsOrAll()
            || scene.serialBytes.size() < kSerialCommand.size() * scene.plan.openings.size())
            return false;
        qint64 last = scene.startAt;
        if (!scene.stepBy.isEmpty())
            last = qMax(last, scene.stepBy.last());
        if (!scene.openedAt().isEmpty())
            last = qMax(last, scene.openedAt().last());
        if (scene.deviceUdp) {
            const int wanted = scene.plan.deviceGets.size();
            if (scene.deviceUdp->data.size() < wanted || scene.deviceTcp->received().size() < wanted)
                return false;
            if (wanted > 0)
                last = qMax(last, qMax(scene.deviceUdp->times.last(), scene.deviceTcp->receivedAt().last()));
        }
        QMap<QString, int> expected;
        for (const Caught& caught : scene.plan.caught)
            ++expected[caught.catcher];
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            const Received got = received(scene, catcherOf(scene, it.key()));
            if (got.data.size() < it.value())
                return false;
            last = qMax(last, got.times.last());
        }
        return m_clock.elapsed() - last > kQuietMs;
    }

    // When the opening of that number was due at the earliest and the latest.
    QPair<qint64, qint64> dueWindow(const Scene& scene, const Opening& opening) const
    {
        switch (opening.due) {
        case Opening::Settle:
            return {scene.startAt + kSettleMs, scene.hostModeSeenAt + kSettleMs + kLateMs};
        case Opening::Latest:
            return {scene.startAt + kLatestMs, scene.hostModeSeenAt + kLatestMs + kLateMs};
        case Opening::AfterStep:
            return {scene.stepFrom.value(opening.step, -1), scene.stepBy.value(opening.step, -1) + kAfterStepMs};
        case Opening::SettleAfterStep:
            return {scene.stepBy.value(opening.step, -1) + kSettleMs,
                    scene.stepBy.value(opening.step, -1) + kSettleMs + kLateMs + kLateMs};
        }
        return {-1, -1};
    }

    // When a command or packet may arrive.
    QPair<qint64, qint64> whenWindow(const Scene& scene, const When& when) const
    {
        if (when.kind == When::AfterStep)
            return {scene.stepFrom.value(when.index, -1), scene.stepBy.value(when.index, -1) + kAfterStepMs};
        const qint64 opened = scene.openedAt().value(when.index, -1);
        const qint64 next = scene.openedAt().value(when.index + 1, std::numeric_limits<qint64>::max());
        return {opened < 0 ? -1 : opened - kSameTurnMs, next == std::numeric_limits<qint64>::max() ? next : next - kSameTurnMs};
    }

    static QString whenText(const When& when)
    {
        return when.kind == When::AfterStep ? QStringLiteral("after step %1").arg(when.index)
                                            : QStringLiteral("with opening %1").arg(when.index);
    }

    // What the scene got wrong, one line each.
    QStringList faultsOf(Scene& scene)
    {
        QStringList faults = scene.faults;
        const auto expect = [&faults](bool ok, const QString& what) {
            if (!ok)
                faults << what;
        };
        QuorvanePc& host = *scene.host;
        const QString log = host.output();
        const Plan& plan = scene.plan;
        const int openings = plan.openings.size();

        // The local and the serial command went once per first going, and each was reported once.
        QList<QByteArray> local;
        for (int i = 0; i < plan.localGetsOrAll(); ++i)
            local << kLocalCommand;
        expect(scene.localDevice->data == local,
               QStringLiteral("the device on the PC got %1 datagrams").arg(scene.localDevice->data.size()));
        expect(scene.serialBytes == kSerialCommand.repeated(openings),
               QStringLiteral("the serial line got '%1'").arg(QString::fromLatin1(scene.serialBytes)));
        expect(host.count(kOpened) == openings, QStringLiteral("%1 opening lines").arg(host.count(kOpened)));
        for (int i = 0; i < openings && i < scene.openedAt().size(); ++i) {
            const QPair<qint64, qint64> window = dueWindow(scene, plan.openings.at(i));
            const qint64 at = scene.openedAt().at(i);
            expect(window.first >= 0 && at >= window.first && at <= window.second,
                   QStringLiteral("opening %1 at %2 ms, due from %3 to %4 ms")
                       .arg(i)
                       .arg(at - scene.startAt)
                       .arg(window.first - scene.startAt)
                       .arg(window.second - scene.startAt));
        }

        // The device got its TCP and its UDP command when it should, each once, and with a first
        // going after the serial command's row, the TCP command started before the UDP one and
        // the terminals' packets after both.
        if (scene.deviceUdp) {
            const QList<QByteArray> tcp = scene.deviceTcp->received();
            const QList<qint64> tcpAt = scene.deviceTcp->receivedAt();
            const QList<QByteArray> udp = scene.deviceUdp->data;
            const int wanted = plan.deviceGets.size();
            expect(tcp == QList<QByteArray>() + QVector<QByteArray>(wanted, kDeviceCommand).toList(),
                   QStringLiteral("the device got %1 TCP commands, %2 expected").arg(tcp.size()).arg(wanted));
            expect(udp == QList<QByteArray>() + QVector<QByteArray>(wanted, kDeviceCommand).toList(),
                   QStringLiteral("the device got %1 UDP commands, %2 expected").arg(udp.size()).arg(wanted));
            for (int i = 0; i < wanted; ++i) {
                const When& when = plan.deviceGets.at(i);
                const QPair<qint64, qint64> window = whenWindow(scene, when);
                for (const auto& [what, at] : {qMakePair(QStringLiteral("TCP"), tcpAt.value(i, -1)),
                                               qMakePair(QStringLiteral("UDP"), scene.deviceUdp->times.value(i, -1))})
                    expect(window.first >= 0 && at >= window.first && at <= window.second,
                           QStringLiteral("the device's %1 command %2 at %3 ms, not %4")
                               .arg(what)
                               .arg(i)
                               .arg(at - scene.startAt)
                               .arg(whenText(when)));
                // The UDP command does not wait for the TCP connect: the connection comes first,
                // its bytes may come after the datagram.
                if (when.kind == When::WithOpening)
                    expect(scene.deviceTcp->connectedAt().value(i) <= scene.deviceUdp->times.value(i) + kSameTurnMs,
                           QStringLiteral("the device's UDP command %1 came before its TCP connection").arg(i));
                for (const Caught& caught : plan.caught) {
                    const DatagramDevice& catcher = catcherOf(scene, caught.catcher);
                    const Received got = received(scene, catcher);
                    for (int k = 0; k < got.data.size(); ++k) {
                        if (got.data.at(k) == wakePacket(caught.mac) && when.kind == caught.when.kind
                            && when.index == caught.when.index && got.times.at(k) + kSameTurnMs < scene.deviceUdp->times.value(i)
                            && got.times.at(k) >= window.first)
                            faults << QStringLiteral("%1's packet at %2 ms came before the device's UDP command")
                                          .arg(caught.mac)
                                          .arg(got.times.at(k) - scene.startAt);
                    }
                }
            }
        }

        for (const QString& line : plan.once)
            expect(host.count(line) == 1, QStringLiteral("'%1' logged %2 times").arg(line).arg(host.count(line)));
        for (auto it = plan.times.constBegin(); it != plan.times.constEnd(); ++it)
            expect(host.count(it.key()) == it.value(),
                   QStringLiteral("'%1' logged %2 times, %3 expected").arg(it.key()).arg(host.count(it.key())).arg(it.value()));
        for (const QString& line : plan.absent)
            expect(!log.contains(line), QStringLiteral("'%1' logged").arg(line));
        for (int i = 1; i < plan.order.size(); ++i)
            expect(log.indexOf(plan.order.at(i - 1)) >= 0 && log.indexOf(plan.order.at(i - 1)) < log.indexOf(plan.order.at(i)),
                   QStringLiteral("'%1' not logged before '%2'").arg(plan.order.at(i - 1), plan.order.at(i)));

        // Each catcher got the scene's packets it should, in order, sent where they should be,
        // each when it should; nothing else of the scene. A catcher of the scene's own got
        // nothing else at all.
        QMap<QString, QVector<Caught>> byCatcher;
        for (const Catcher& catcher : plan.catchers)
            byCatcher[catcher.name];
        for (const Caught& caught : plan.caught)
            byCatcher[caught.catcher].append(caught);
        QMap<QString, QSet<QString>> sentLines;
        for (auto it = byCatcher.constBegin(); it != byCatcher.constEnd(); ++it) {
            const DatagramDevice& device = catcherOf(scene, it.key());
            const Received got = received(scene, device);
            const QString who = it.key().isEmpty() ? QStringLiteral("this test") : it.key();
            QStringList expectedText;
            QStringList gotText;
            for (const Caught& caught : it.value())
                expectedText << caught.mac + QStringLiteral(" to ") + caught.destination;
            for (int i = 0; i < got.data.size(); ++i) {
                for (const Terminal& terminal : plan.terminals) {
                    if (got.data.at(i) == wakePacket(terminal.mac))
                        gotText << terminal.mac + QStringLiteral(" to ") + got.destinations.at(i);
                }
            }
            expect(gotText == expectedText, QStringLiteral("%1 caught [%2], expected [%3]")
                                                .arg(who, gotText.join(QStringLiteral(", ")),
                                                      expectedText.join(QStringLiteral(", "))));
            if (!it.key().isEmpty())
                expect(device.data.size() == got.data.size(),
                       QStringLiteral("%1 caught %2 other datagrams").arg(who).arg(device.data.size() - got.data.size()));
            for (int i = 0; i < it.value().size() && i < got.times.size(); ++i) {
                const Caught& caught = it.value().at(i);
                const QPair<qint64, qint64> window = whenWindow(scene, caught.when);
                expect(window.first >= 0 && got.times.at(i) >= window.first
                           && (caught.when.kind == When::AfterStep ? got.times.at(i) <= window.second
                                                                   : got.times.at(i) < window.second),
                       QStringLiteral("%1's packet %2 at %3 ms, not %4")
                           .arg(who)
                           .arg(i)
                           .arg(got.times.at(i) - scene.startAt)
                           .arg(whenText(caught.when)));
                for (const Terminal& terminal : plan.terminals) {
                    if (terminal.mac == caught.mac)
                        sentLines[kWoken + QLatin1Char(' ') + terminal.name + QStringLiteral(" MAC: ") + terminal.mac
                                  + QStringLiteral(" 发往 ") + caught.destination]
                            .insert(whenText(caught.when));
                }
            }
        }
        // The log names each packet sent, once, with where it went, and no packet more.
        for (auto it = sentLines.constBegin(); it != sentLines.constEnd(); ++it)
            expect(host.count(it.key()) == it.value().size(),
                   QStringLiteral("'%1' logged %2 times").arg(it.key()).arg(host.count(it.key())));
        int sent = 0;
        for (const QSet<QString>& lines : sentLines)
            sent += lines.size();
        expect(host.count(kWoken + QLatin1Char(' ')) == sent,
               QStringLiteral("%1 packets logged as sent, %2 expected").arg(host.count(kWoken + QLatin1Char(' '))).arg(sent));
        return faults;
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(HallNetwork::address(kOwnByte), &error), qPrintable(error));
        m_commonCatcher = std::make_shared<DatagramDevice>(kWakeOnLanPort, m_clock);
        QVERIFY(m_commonCatcher->isBound());
        int index = 0;
        for (const Plan& plan : plans()) {
            auto scene = std::make_unique<Scene>();
            scene->plan = plan;
            scene->index = index++;
            QSet<QString> lans;
            QVector<PcCard> cards = plan.cards;
            for (PcCard& card : cards) {
                if (!card.lan.isEmpty())
                    lans.insert(card.lan);
                card.lan = scene->lanName(card.lan);
            }
            for (const QString& lan : lans)
                QVERIFY2(m_network.addLan(scene->lanName(lan), &error), qPrintable(error));
            scene->pc = m_network.addPcWithCards(cards, &error);
            QVERIFY2(scene->pc >= 0, qPrintable(error));
            if (!plan.defaultVia.isEmpty())
                QCOMPARE(QProcess::execute(QStringLiteral("nsenter"),
                                           m_network.inPc(scene->pc, QStringLiteral("ip"),
                                                          {QStringLiteral("route"), QStringLiteral("add"),
                                                           QStringLiteral("default"), QStringLiteral("via"), plan.defaultVia})),
                         0);
            for (const Catcher& catcher : plan.catchers) {
                if (catcher.name.isEmpty())
                    continue;
                const int pc = m_network.addPcWithCards(
                    {{QStringLiteral("eth0"), scene->lanName(catcher.lan), {catcher.address}, true}}, &error);
                QVERIFY2(pc >= 0, qPrintable(error));
                auto device = std::make_shared<DatagramDevice>(kWakeOnLanPort, m_clock, &m_network, pc);
                QVERIFY(device->isBound());
                scene->catchers.insert(catcher.name, device);
            }
            if (!plan.devicePc.isEmpty()) {
                const int pc = m_network.addPcWithCards(
                    {{QStringLiteral("eth0"), scene->lanName(plan.deviceLan), {plan.devicePc}, true}}, &error);
                QVERIFY2(pc >= 0, qPrintable(error));
                scene->deviceUdp = std::make_unique<DatagramDevice>(kDeviceUdpPort, m_clock, &m_network, pc);
                scene->deviceTcp = std::make_unique<TcpDevice>(kDeviceTcpPort, m_clock, &m_network, pc);
                QVERIFY(scene->deviceUdp->isBound() && scene->deviceTcp->isListening());
            }
            QVERIFY2(scene->serialLine.start(&error), qPrintable(error));
            scene->serialDevice = std::make_unique<QSerialPort>(scene->serialLine.far());
            QVERIFY(scene->serialDevice->open(QIODevice::ReadWrite));
            scene->localDevice = std::make_unique<DatagramDevice>(kLocalDevicePort, m_clock, &m_network, scene->pc);
            QVERIFY(scene->localDevice->isBound());

            scene->host = std::make_unique<QuorvanePc>(scene->name());
            QVERIFY2(scene->host->install(m_network, scene->pc, &error), qPrintable(error));
            // The local device first, so that its datagram marks when the opening went.
            QStringList rows = {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                                QuorvanePc::textSetting(QStringLiteral("Serial_Port"), scene->serialLine.near())};
            for (const Terminal& terminal : plan.terminals)
                rows << terminalRow(terminal.name, terminal.mac, terminal.address);
            rows << openHallRow(QStringLiteral("local"), 0x10, QStringLiteral("127.0.0.1"), kLocalDevicePort, kLocalCommand)
                 << openHallRow(QStringLiteral("serial"), 0x04, QString(), 0, kSerialCommand);
            if (!plan.device.isEmpty())
                rows << deviceRow(plan.device);
            QVERIFY2(scene->host->sql(rows, &error), qPrintable(error));
            // Now, so that the programs start within a moment of each other.
            QVERIFY2(scene->host->startBus(&error), qPrintable(error));
            m_scenes.push_back(std::move(scene));
        }
    }

    void cleanupTestCase()
    {
        for (auto& scene : m_scenes)
            scene->host->stop();
        m_scenes.clear();
    }

    void openingsAndWhereTheyReach()
    {
        m_clock.start();
        QString error;
        for (auto& scene : m_scenes) {
            scene->startAt = m_clock.elapsed();
            QVERIFY2(scene->host->start(&error), qPrintable(error));
        }
        const auto allDone = [&] {
            bool done = true;
            for (auto& scene : m_scenes) {
                if (!advance(*scene))
                    return true;
                done = isDone(*scene) && done;
            }
            return done;
        };
        QStringList faults;
        if (!QTest::qWaitFor(allDone, kAllDoneMs))
            faults << QStringLiteral("not every scene was over within %1 ms").arg(kAllDoneMs);
        for (auto& scene : m_scenes) {
            QStringList openings;
            for (qint64 at : scene->openedAt())
                openings << QString::number(at - scene->startAt);
            qInfo().noquote() << scene->name()
                              << QStringLiteral(": 主机模式 seen at %1 ms, openings at %2 ms")
                                     .arg(scene->hostModeSeenAt - scene->startAt)
                                     .arg(openings.join(QStringLiteral(", ")));
            const QStringList found = faultsOf(*scene);
            if (found.isEmpty())
                continue;
            // Whole, here: a failure's message is cut short.
            qWarning().noquote() << scene->name() << QStringLiteral("printed:\n") + scene->host->output();
            faults << scene->name() + QStringLiteral(": ") + found.join(QStringLiteral("; "));
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        for (auto& scene : m_scenes)
            QVERIFY2(scene->host->stop(), "did not end cleanly; the end of its output is above");
    }
};

QTEST_GUILESS_MAIN(TestHostLateNetwork)
#include "tst_host_late_network.moc"
