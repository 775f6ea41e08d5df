// The start's opening gives way to a later request for a device, side by side in real time: the
// real program in host mode, each host on a PC of its own with a hall LAN of its own (10.77.0.0/24:
// a device at .9 with a TCP and a UDP port, and a TCP port named by a host name), the hall's router
// to 10.88.0.0/24 (a device at .9 with a TCP and a UDP port, also named by a host name) and, where
// a scene needs them, an uplink with the default route and a tunnel (PCs that forward nothing).
// Every connection and datagram a device takes is kept with its bytes; when it arrived is the
// kernel's stamp on the device's card, which a busy test loop does not shift.
//
// - The hall's card without its link from the start, an operator's opening at 30 s, the link back
//   at 40 s: each TCP device (on the hall's LAN, across the router, named by a host name) gets its
//   open command once, the operator's; each UDP device once, the start's (the operator's datagram
//   went into a card without its link). With a press at 30 s instead: each TCP device gets the
//   press and not the start's command. With the link back at 150 s, after the operator's commands
//   gave up: each device gets the start's command once, as the link comes.
// - A device across the router named by a host name, warming up (refusing, or silent), an
//   operator's opening that reaches it, then its route away to the uplink and back: it gets the
//   open command once; the start's command goes neither out of the uplink nor afresh.
// - The hall's card switched on 15 s after the uplink, or after a tunnel that takes every route:
//   three rows to an answering device across the router arrive once each, in the list's order.
// - Beside them, the everyday start: every row once, in order.
#include "packet_drop.h"
#include "routed_opening_fixture.h"
#include "timed_log.h"

#include <QRegularExpression>
#include <QtTest>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using routedopening::CardCapture;
using routedopening::HallCard;
using routedopening::kDeviceTcpPort;
using routedopening::kDeviceUdpPort;
using routedopening::kFarDevice;
using routedopening::kFarNetwork;
using routedopening::kHallDevice;
using routedopening::kHallHost;
using routedopening::kHostMode;
using routedopening::kLateMs;
using routedopening::kLatestMs;
using routedopening::kLocalDevicePort;
using routedopening::kNamedTcpPort;
using routedopening::kNoLongerWaiting;
using routedopening::kQuietMs;
using routedopening::kSameTurnMs;
using routedopening::kSettleMs;
using routedopening::kTunnelEnd;
using routedopening::kTunnelHost;
using routedopening::kUndelivered;
using routedopening::kUplinkGateway;
using routedopening::QuorvanePc;

constexpr quint16 kOperatorPort = 6123;
const QByteArray kOperatorOpening = QByteArrayLiteral("OPKG0101##");
// Every scene is over well before this: the longest has its link back at 150 s and is watched a
// minute after.
constexpr int kAllDoneMs = 300000;
// What the first going sends with a step, or at its time, arrives within this (a card polled every
// 250 ms, a connect and a write; generous for load).
constexpr qint64 kGoesWithinMs = 10000;
// What a step lets go arrives within this: a connect tried again 2 s after each unreachable answer
// (3 s of address lookups each), or started afresh every 10 s, a connection per command.
constexpr qint64 kLetsGoMs = 30000;
// The hall's link back, or a device up: watched this long after, so that one command too many
// shows.
constexpr qint64 kWatchedAfterMs = 60000;

// Names in the program's hosts file.
const QString kHallName = routedopening::kDeviceName;
const QString kFarName = QStringLiteral("projector.far.hall");

const QString kSent = QStringLiteral("发送指令关所有电源成功！");
const QString kFailed = QStringLiteral("发送指令关所有电源失败！");
const QString kLaterDelivered = QStringLiteral("已有发往该设备的新指令，");
const QString kNotSent = QStringLiteral("已有发往该设备的新指令，不再发送");
const QString kNotAgain = QStringLiteral("已有发往该设备的新指令，不再再次发送");
const QString kHeldGoes = QStringLiteral("发送启动开馆时暂缓的");
// The start's TCP command going afresh out of another card, and a connect given up for it.
const QString kGoesAfresh = QStringLiteral("此前经路由发出的");
const QString kConnectGivenUp = QStringLiteral("不再经路由等待连接");

const QByteArray kOpenLocal = QByteArrayLiteral("OPEN-LOCAL");
const QByteArray kOpenDevice = QByteArrayLiteral("OPEN-DEVICE");
const QByteArray kOpenNamed = QByteArrayLiteral("OPEN-NAMED");
const QByteArray kPressDevice = QByteArrayLiteral("PRESS-DEVICE");
const QByteArray kPressNamed = QByteArrayLiteral("PRESS-NAMED");
const QList<QByteArray> kThreeRows = {QByteArrayLiteral("ROW-1"), QByteArrayLiteral("ROW-2"), QByteArrayLiteral("ROW-3")};

// Where commands arrive, by these names: the devices' ports, and the datagram to the host's own PC
// that every opening sends first (it marks when an opening went).
const QString kOpenings = QStringLiteral("openings");
const QString kHallTcp = QStringLiteral("hall device TCP");
const QString kHallUdp = QStringLiteral("hall device UDP");
const QString kNamedTcp = QStringLiteral("hall device's named TCP port");
const QString kFarTcp = QStringLiteral("far device TCP");
const QString kFarUdp = QStringLiteral("far device UDP");
const QStringList kTargets = {kOpenings, kHallTcp, kHallUdp, kNamedTcp, kFarTcp, kFarUdp};
const QString kUplink = QStringLiteral("uplink");
const QString kTunnel = QStringLiteral("tunnel");

QString startTcp(const QString& address, quint16 port = kDeviceTcpPort)
{
    return QStringLiteral("开馆指令TCP %1:%2").arg(address).arg(port);
}

// A named row's command, before or after its name resolved ("name:port", "name（address）:port").
QString startUdp(const QString& address, quint16 port)
{
    return QStringLiteral("开馆指令UDP %1:%2").arg(address).arg(port);
}

QString startNamedTcp(const QString& name)
{
    return QStringLiteral("开馆指令TCP ") + name;
}

// A forward row: in the open-hall list or an operation's (a press), a TCP and a UDP command with
// one payload; no address, no such command.
struct Row
{
    QString name;
    bool openList = true;
    QString tcp;
    quint16 tcpPort = kDeviceTcpPort;
    QString udp;
    quint16 udpPort = kDeviceUdpPort;
    QByteArray command;
};

Row openRow(const QString& name, const QString& tcp, const QString& udp, const QByteArray& command,
            quint16 tcpPort = kDeviceTcpPort)
{
    return {name, true, tcp, tcpPort, udp, kDeviceUdpPort, command};
}

Row pressRow(const QString& name, const QString& tcp, const QString& udp, const QByteArray& command,
             quint16 tcpPort = kDeviceTcpPort)
{
    return {name, false, tcp, tcpPort, udp, kDeviceUdpPort, command};
}

// The datagram to the host's own PC, first in each open-hall list: it marks when an opening went.
Row localRow()
{
    return {QStringLiteral("local"), true, QString(), 0, QStringLiteral("127.0.0.1"), kLocalDevicePort, kOpenLocal};
}

// The everyday hall: the datagram to the PC itself, a row to the hall's device, one to the
// device behind the router, one to the hall's device by its host name.
QVector<Row> hallRows()
{
    return {localRow(),
            openRow(QStringLiteral("hall"), kHallDevice, kHallDevice, kOpenDevice),
            openRow(QStringLiteral("far"), kFarDevice, kFarDevice, kOpenDevice),
            openRow(QStringLiteral("projector"), kHallName, QString(), kOpenNamed, kNamedTcpPort)};
}

// What the test does to a scene, in this order, each once this long after the host's start has
// passed and the step before it was taken (and, when asked, once the far device got a command).
struct Step
{
    enum Action {
        // An operator's opening, from a socket of its own on the host's PC to its UDP 6123.
        Opening,
        // The operation rows pressed, one datagram each, the same way.
        Press,
        // The hall's card gets its link (the far end of its veth comes up).
        HallLinkUp,
        // The hall's card is switched on, and its route to the router's network added.
        HallCardOn,
        // The tunnel comes up with its address and routes to 0.0.0.0/1 and 128.0.0.0/1.
        TunnelUp,
        // The far device's port listens; the router forwards to it again.
        FarListens,
        FarReachable,
        // The host's route to the router's network goes (the uplink's default route leads there),
        // and comes back.
        RouteAway,
        RouteBack,
    };
    Action action;
    qint64 notBeforeMs;
    bool afterFarArrival = false;
};

// When something arrives: with the first going 5 s in, or at a minute, or within so long of step n.
struct When
{
    enum Kind { Settle, Latest, AfterStep };
    Kind kind = Settle;
    int step = -1;
    qint64 withinMs = kGoesWithinMs;
};

When afterStep(int step, qint64 withinMs = kLetsGoMs)
{
    return {When::AfterStep, step, withinMs};
}

struct Arrival
{
    QByteArray command;
    When when;
};

// How the device behind the router starts: answering, refusing until FarListens, or silent (the
// router drops all of it) until FarReachable.
enum class Far { Answers, Refusing, Silent };

struct Plan
{
    QString name;
    HallCard hall = HallCard::Up;
    bool uplink = false;
    bool tunnel = false;
    Far far = Far::Answers;
    int watchSeconds = 60;
    QVector<Row> rows;
    QVector<Step> steps;
    // What arrives where, in this order (a connection each at a TCP port); nothing else arrives
    // anywhere.
    QMap<QString, QVector<Arrival>> arrivals;
    // The scene is watched until this long after this step.
    int watchedStep = -1;
    qint64 watchedMs = kWatchedAfterMs;
    // The gateways whose cards see SYNs to the far device; none reach any other.
    QStringList synsOn;
    // Lines logged exactly so many times, and never.
    QMap<QString, int> times;
    QStringList absent;
    // The sender's failed commands: so many (-1: not counted), each before this step (-1: any time).
    int failed = -1;
    int failedBefore = -1;

    void expect(const QString& target, const QByteArray& command, When when)
    {
        arrivals[target].append({command, when});
    }
};

QVector<Plan> plans()
{
    QVector<Plan> all;
    {
        // The everyday start against devices that answer: every row once, 5 s in, three rows to
        // one device in the list's order.
        Plan plan;
        plan.name = QStringLiteral("the everyday start");
        plan.rows = hallRows();
        plan.rows.insert(3, openRow(QStringLiteral("row 1"), kFarDevice, QString(), kThreeRows.at(0)));
        plan.rows.insert(4, openRow(QStringLiteral("row 2"), kFarDevice, QString(), kThreeRows.at(1)));
        plan.rows.insert(5, openRow(QStringLiteral("row 3"), kFarDevice, QString(), kThreeRows.at(2)));
        plan.watchSeconds = 30;
        for (const QString& target : {kHallTcp, kHallUdp, kFarUdp})
            plan.expect(target, kOpenDevice, When());
        plan.expect(kOpenings, kOpenLocal, When());
        plan.expect(kFarTcp, kOpenDevice, When());
        for (const QByteArray& row : kThreeRows)
            plan.expect(kFarTcp, row, When());
        plan.expect(kNamedTcp, kOpenNamed, When());
        plan.times = {{kSent, 6}};
        plan.failed = 0;
        plan.absent = QStringList{kLaterDelivered, kHeldGoes, kGoesAfresh};
        all.append(plan);
    }

    // The hall's card without its link from the start: the start's first going waits for it (or
    // the minute), and its commands to the devices wait for the link.
    const auto linkless = [](const QString& name, Step later, qint64 linkAtMs) {
        Plan plan;
        plan.name = name;
        plan.hall = HallCard::NoCarrier;
        plan.rows = hallRows();
        plan.steps = {later, {Step::HallLinkUp, linkAtMs}};
        plan.watchedStep = 1;
        plan.watchSeconds = int((linkAtMs + kLetsGoMs + 10000) / 1000);
        // The later request's datagrams went into a card without its link, which drops them: they
        // reached nothing, and the start's go once the link is back.
        plan.expect(kHallUdp, kOpenDevice, afterStep(1));
        plan.expect(kFarUdp, kOpenDevice, afterStep(1));
        plan.absent = QStringList{kNotAgain, kGoesAfresh};
        return plan;
    };
    {
        // The operator's opening connects as the link comes; the start's, which goes with it,
        // ends for it, wherever it waited.
        Plan plan = linkless(QStringLiteral("the hall's link back at 40 s, an operator's opening at 30 s"),
                             {Step::Opening, 30000}, 40000);
        // The PC itself took the operator's datagram: the start's goes no more either.
        plan.expect(kOpenings, kOpenLocal, afterStep(0, kGoesWithinMs));
        plan.expect(kHallTcp, kOpenDevice, afterStep(1));
        plan.expect(kFarTcp, kOpenDevice, afterStep(1));
        plan.expect(kNamedTcp, kOpenNamed, afterStep(1));
        plan.times = {{kNotSent + startTcp(kHallDevice), 1},
                      {kNotSent + startTcp(kFarDevice), 1},
                      {kNotSent + startNamedTcp(kHallName), 1},
                      {kNotSent + startUdp(QStringLiteral("127.0.0.1"), kLocalDevicePort), 1},
                      {kLaterDelivered, 4},
                      {kSent, 3}};
        plan.failed = 0;
        all.append(plan);
    }
    {
        // The same with a press at the three TCP devices: they get the press, and the start's
        // command to them goes no more.
        Plan plan = linkless(QStringLiteral("the hall's link back at 40 s, a press at 30 s"), {Step::Press, 30000}, 40000);
        plan.rows << pressRow(QStringLiteral("press hall"), kHallDevice, kHallDevice, kPressDevice)
                  << pressRow(QStringLiteral("press far"), kFarDevice, kFarDevice, kPressDevice)
                  << pressRow(QStringLiteral("press projector"), kHallName, QString(), kPressNamed, kNamedTcpPort);
        plan.expect(kOpenings, kOpenLocal, afterStep(1, kGoesWithinMs));
        plan.expect(kHallTcp, kPressDevice, afterStep(1));
        plan.expect(kFarTcp, kPressDevice, afterStep(1));
        plan.expect(kNamedTcp, kPressNamed, afterStep(1));
        plan.times = {{kNotSent + startTcp(kHallDevice), 1},
                      {kNotSent + startTcp(kFarDevice), 1},
                      {kNotSent + startNamedTcp(kHallName), 1},
                      {kLaterDelivered, 3},
                      {kSent, 3}};
        plan.failed = 0;
        all.append(plan);
    }
    {
        // The operator's commands spend their two limits (30 s to 90 s) and end undelivered; the
        // start's first going at a minute holds its commands for the link, and they go once it is
        // back, each once.
        Plan plan = linkless(QStringLiteral("the hall's link back at 150 s, an operator's opening at 30 s"),
                             {Step::Opening, 30000}, 150000);
        plan.expect(kOpenings, kOpenLocal, afterStep(0, kGoesWithinMs));
        plan.expect(kHallTcp, kOpenDevice, afterStep(1));
        plan.expect(kFarTcp, kOpenDevice, afterStep(1));
        plan.expect(kNamedTcp, kOpenNamed, afterStep(1));
        plan.times = {{kHeldGoes + startTcp(kHallDevice), 1},
                      {kHeldGoes + startTcp(kFarDevice), 1},
                      {kHeldGoes + startNamedTcp(kHallName), 1},
                      {kNotSent + startUdp(QStringLiteral("127.0.0.1"), kLocalDevicePort), 1},
                      {kLaterDelivered, 1},
                      {kSent, 3}};
        // Each of the operator's three TCP commands, at each of its limits.
        plan.failed = 6;
        plan.failedBefore = 1;
        all.append(plan);
    }

    // A device behind the router, named by a host name, does not answer the start's command yet;
    // an operator's opening comes, and reaches it once it is up; then the route to its network
    // moves to the uplink and back. The start's command, ended in the sender for the opening, is
    // not tried again out of the uplink (whose gateway forwards nothing) nor afresh out of the
    // hall's card.
    const auto namedWarmingUp = [](const QString& name, Far far, Step::Action up) {
        Plan plan;
        plan.name = name;
        plan.uplink = true;
        plan.far = far;
        plan.rows = {localRow(),
                     openRow(QStringLiteral("far projector"), kFarName, QString(), kOpenDevice)};
        plan.steps = {{Step::Opening, 20000}, {up, 40000}, {Step::RouteAway, 48000, true}, {Step::RouteBack, 55000}};
        plan.watchedStep = 3;
        plan.watchedMs = 20000;
        plan.watchSeconds = 90;
        plan.expect(kOpenings, kOpenLocal, When());
        plan.expect(kOpenings, kOpenLocal, afterStep(0, kGoesWithinMs));
        plan.expect(kFarTcp, kOpenDevice, afterStep(1, 15000));
        plan.times = {{kNotAgain + startNamedTcp(kFarName), 1},
                      {kLaterDelivered, 1},
                      {QStringLiteral("设备%1:%2有新的指令，此前未发出的1条指令不再发送").arg(kFarName).arg(kDeviceTcpPort), 1},
                      {kSent, 1}};
        plan.absent = QStringList{kGoesAfresh, kConnectGivenUp};
        return plan;
    };
    all.append(namedWarmingUp(QStringLiteral("a routed device named by a host name refusing until 40 s, an operator's "
                                             "opening at 20 s, its route away at 48 s and back at 55 s"),
                              Far::Refusing, Step::FarListens));
    all.append(namedWarmingUp(QStringLiteral("a routed device named by a host name silent until 40 s, an operator's "
                                             "opening at 20 s, its route away at 48 s and back at 55 s"),
                              Far::Silent, Step::FarReachable));

    // The hall's card switched off (no route through it) while the uplink, or a tunnel, takes the
    // route to the router's network: the first connect goes there and hears nothing; as the card
    // comes with its route, it starts afresh in its place, ahead of the two rows after it.
    const auto threeRowsLate = [](const QString& name, bool tunnel) {
        Plan plan;
        plan.name = name;
        plan.hall = HallCard::SwitchedOff;
        plan.uplink = true;
        plan.tunnel = tunnel;
        plan.rows = {localRow()};
        for (int i = 0; i < kThreeRows.size(); ++i)
            plan.rows << openRow(QStringLiteral("row %1").arg(i + 1), kFarDevice, QString(), kThreeRows.at(i));
        if (tunnel)
            plan.steps << Step{Step::TunnelUp, 1000};
        plan.steps << Step{Step::HallCardOn, 15000};
        const int on = plan.steps.size() - 1;
        plan.watchedStep = on;
        plan.watchedMs = 20000;
        plan.expect(kOpenings, kOpenLocal, When());
        for (const QByteArray& row : kThreeRows)
            plan.expect(kFarTcp, row, afterStep(on, 15000));
        plan.synsOn = QStringList{tunnel ? kTunnel : kUplink};
        plan.times = {{kSent, 3}};
        plan.absent = QStringList{kLaterDelivered};
        return plan;
    };
    all.append(threeRowsLate(QStringLiteral("three rows to a routed device, the hall's card on 15 s after the uplink"), false));
    all.append(threeRowsLate(
        QStringLiteral("three rows to a routed device, a tunnel taking every route at 1 s, the hall's card on at 15 s"), true));
    return all;
}

// What reaches a card of a PC, stamped by the kernel as it arrived: the first bytes of each TCP
// connection to a port, and every UDP datagram to one. A catcher's own stamp comes when this test's
// loop gets to it, later on a loaded machine.
class ArrivalCapture
{
public:
    ArrivalCapture(const HallNetwork& network, int pc, const QElapsedTimer& clock)
        : m_clock(clock), m_socket(network, pc, QStringLiteral("eth0"), SO_TIMESTAMPNS, [this](int fd) { read(fd); })
    {
    }

    bool isOpen() const { return m_socket.isOpen(); }

    QList<qint64> tcpData(quint16 port) const { return m_tcp.value(port); }
    QList<qint64> udp(quint16 port) const { return m_udp.value(port); }

private:
    void read(int fd)
    {
        unsigned char packet[128];
        char control[CMSG_SPACE(sizeof(timespec))];
        for (;;) {
            sockaddr_ll from{};
            iovec part{packet, sizeof packet};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(fd, &message, MSG_TRUNC);
            if (size < 0 && errno == EINTR)
                continue;
            if (size < 0)
                return;
            const qint64 at = stampOf(message);
            const ssize_t kept = qMin<ssize_t>(size, ssize_t(sizeof packet));
            if (from.sll_pkttype == PACKET_OUTGOING || kept < 20 || (packet[0] >> 4) != 4)
                continue;
            const int header = (packet[0] & 0x0F) * 4;
            const int total = packet[2] << 8 | packet[3];
            if (kept < header + 4)
                continue;
            const quint16 sourcePort = quint16(packet[header] << 8 | packet[header + 1]);
            const quint16 port = quint16(packet[header + 2] << 8 | packet[header + 3]);
            if (packet[9] == IPPROTO_UDP) {
                m_udp[port] << at;
            } else if (packet[9] == IPPROTO_TCP && kept >= header + 13) {
                const int payload = total - header - (packet[header + 12] >> 4) * 4;
                quint32 source = 0;
                std::memcpy(&source, packet + 12, sizeof source);
                const quint64 flow = quint64(ntohl(source)) << 32 | quint64(sourcePort) << 16 | port;
                if (payload > 0 && !m_flowsWithData.contains(flow)) {
                    m_flowsWithData.insert(flow);
                    m_tcp[port] << at;
                }
            }
        }
    }

    // The kernel's stamp on the test's clock; now when there is none.
    qint64 stampOf(msghdr& message) const
    {
        const qint64 now = m_clock.elapsed();
        for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
            timespec wall{};
            ::clock_gettime(CLOCK_REALTIME, &wall);
            const qint64 agoMs = (qint64(wall.tv_sec) - qint64(stamp.tv_sec)) * 1000
                                 + (qint64(wall.tv_nsec) - qint64(stamp.tv_nsec)) / 1000000;
            return now - qMax<qint64>(0, agoMs);
        }
        return now;
    }

    const QElapsedTimer& m_clock;
    QSet<quint64> m_flowsWithData;
    QMap<quint16, QList<qint64>> m_tcp;
    QMap<quint16, QList<qint64>> m_udp;
    CardPackets m_socket;
};

struct Scene
{
    Plan plan;
    int index = 0;
    int pc = -1;
    int hallCard = 0;
    int routerPc = -1;
    int farPc = -1;
    std::unique_ptr<DatagramDevice> openings;
    std::unique_ptr<TcpDevice> hallTcp;
    std::unique_ptr<DatagramDevice> hallUdp;
    std::unique_ptr<TcpDevice> namedTcp;
    std::unique_ptr<TcpDevice> farTcp;
    std::unique_ptr<DatagramDevice> farUdp;
    std::unique_ptr<ArrivalCapture> hallCapture;
    std::unique_ptr<ArrivalCapture> farCapture;
    QMap<QString, std::shared_ptr<CardCapture>> gatewayCards;
    std::unique_ptr<QuorvanePc> host;
    std::unique_ptr<TimedLog> log;
    // The operation code of each press row, in the list's order.
    QList<QByteArray> pressCodes;
    qint64 startAt = -1;
    qint64 hostModeSeenAt = -1;
    int nextStep = 0;
    QVector<qint64> stepFrom;
    QVector<qint64> stepBy;
    QStringList faults;

    QString lan(char which) const { return QStringLiteral("qvk%1%2").arg(index).arg(QLatin1Char(which)); }
};

class StartLater : public routedopening::Stage<Scene>
{
public:
    ~StartLater() override { stopAll(); }

    bool build(const QVector<Plan>& plans, QString* error)
    {
        return writeNameFiles(kHallDevice.toLatin1() + ' ' + kHallName.toLatin1() + '\n' + kFarDevice.toLatin1() + ' '
                                  + kFarName.toLatin1() + '\n',
                              error)
               && Stage::build(plans, error);
    }

private:
    bool start(Scene& scene, QString* error) override
    {
        if (!Stage::start(scene, error))
            return false;
        scene.log = std::make_unique<TimedLog>(*scene.host, m_clock);
        return true;
    }

    bool buildScene(Scene& scene, QString* error) override
    {
        const Plan& plan = scene.plan;
        const QString hallLan = scene.lan('h');
        const QString farLan = scene.lan('f');
        const QString uplinkLan = plan.uplink ? scene.lan('u') : QString();
        const QString tunnelLan = plan.tunnel ? scene.lan('t') : QString();
        if (!addLans({hallLan, farLan, uplinkLan, tunnelLan}, error))
            return false;

        QVector<PcCard> cards = {{QStringLiteral("hall0"), hallLan, {kHallHost}, plan.hall != HallCard::SwitchedOff,
                                  plan.hall != HallCard::NoCarrier}};
        if (plan.tunnel)
            cards.append({QStringLiteral("tun0"), tunnelLan, {}, false});
        scene.pc = addHostPc(uplinkLan, cards, error);
        if (scene.pc < 0)
            return false;
        scene.hallCard = plan.uplink ? 1 : 0;
        // A card switched off has no routes; its step adds this one. One without its link keeps
        // it, marked linkdown.
        if (plan.hall != HallCard::SwitchedOff && !routeToFarNetwork(scene.pc))
            return fail(error, QStringLiteral("no route to the router's network"));

        const int hallPc = m_network.addPcWithCards({{QStringLiteral("eth0"), hallLan, {kHallDevice + "/24"}, true}}, error);
        if (hallPc < 0)
            return false;
        scene.hallTcp = std::make_unique<TcpDevice>(kDeviceTcpPort, m_clock, &m_network, hallPc);
        scene.hallUdp = std::make_unique<DatagramDevice>(kDeviceUdpPort, m_clock, &m_network, hallPc);
        scene.namedTcp = std::make_unique<TcpDevice>(kNamedTcpPort, m_clock, &m_network, hallPc);
        scene.hallCapture = std::make_unique<ArrivalCapture>(m_network, hallPc, m_clock);
        if (!scene.hallTcp->isListening() || !scene.hallUdp->isBound() || !scene.namedTcp->isListening()
            || !scene.hallCapture->isOpen())
            return fail(error, QStringLiteral("the hall's device cannot listen"));

        scene.routerPc = addRouter(hallLan, farLan, error);
        if (scene.routerPc < 0)
            return false;
        if (plan.far == Far::Silent
            && !packetdrop::nft(m_network, scene.routerPc,
                                "add table inet qvdown\n"
                                "add chain inet qvdown through { type filter hook forward priority 0; policy accept; }\n"
                                "add rule inet qvdown through ip daddr "
                                    + kFarDevice.toLatin1() + " drop\n"))
            return fail(error, QStringLiteral("the router cannot drop"));
        scene.farPc = addFarPc(farLan, error);
        if (scene.farPc < 0)
            return false;
        scene.farUdp = std::make_unique<DatagramDevice>(kDeviceUdpPort, m_clock, &m_network, scene.farPc);
        scene.farCapture = std::make_unique<ArrivalCapture>(m_network, scene.farPc, m_clock);
        if (!scene.farUdp->isBound() || !scene.farCapture->isOpen() || (plan.far != Far::Refusing && !farListens(scene)))
            return fail(error, QStringLiteral("the device behind the router cannot listen"));

        if (plan.uplink && !addGateway(scene, kUplink, uplinkLan, kUplinkGateway, error))
            return false;
        if (plan.tunnel && !addGateway(scene, kTunnel, tunnelLan, kTunnelEnd, error))
            return false;

        scene.openings = std::make_unique<DatagramDevice>(kLocalDevicePort, m_clock, &m_network, scene.pc);
        if (!scene.openings->isBound())
            return fail(error, QStringLiteral("the device on the PC cannot listen"));

        scene.host = std::make_unique<QuorvanePc>(plan.name);
        if (!scene.host->install(m_network, scene.pc, error))
            return false;
        scene.host->setEnvironment(QStringLiteral("QV_START_WATCH_SECONDS"), QString::number(plan.watchSeconds));
        useNameFiles(*scene.host);
        QStringList statements = {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0)};
        for (const Row& row : plan.rows)
            statements << forwardRow(row);
        if (!scene.host->sql(statements, error))
            return false;
        // An operation's code is its row's place among all rows.
        const QStringList names = scene.host
                                      ->firstRow(QStringLiteral("select group_concat(forward_name, '|') from "
                                                                "(select forward_name from T_Forward order by rowid)"))
                                      .value(0)
                                      .toString()
                                      .split(QLatin1Char('|'), Qt::SkipEmptyParts);
        for (const Row& row : plan.rows) {
            if (row.openList)
                continue;
            const int position = names.indexOf(row.name);
            if (position < 0)
                return fail(error, QStringLiteral("no row %1").arg(row.name));
            scene.pressCodes << QByteArrayLiteral("FORW") + QByteArray::number(position, 16).rightJustified(4, '0') + "##";
        }
        return scene.host->startBus(error);
    }

    static QString forwardRow(const Row& row)
    {
        const int bits = (row.openList ? 0x20 : 0) | (row.tcp.isEmpty() ? 0 : 0x08) | (row.udp.isEmpty() ? 0 : 0x10);
        return QStringLiteral("insert into T_Forward(forward_name, function_number, tcp_address, tcp_port, udp_address, "
                              "udp_port, forward_cmd) values('%1', %2, '%3', %4, '%5', %6, '%7')")
            .arg(row.name)
            .arg(bits)
            .arg(row.tcp)
            .arg(row.tcp.isEmpty() ? 0 : row.tcpPort)
            .arg(row.udp)
            .arg(row.udp.isEmpty() ? 0 : row.udpPort)
            .arg(QString::fromLatin1(row.command));
    }

    bool addGateway(Scene& scene, const QString& name, const QString& lan, const QString& address, QString* error)
    {
        std::shared_ptr<CardCapture> capture;
        if (addGatewayPc(lan, address, &capture, error) < 0)
            return false;
        if (!capture->isOpen())
            return fail(error, QStringLiteral("no capture on the %1's card").arg(name));
        scene.gatewayCards.insert(name, capture);
        return true;
    }

    bool farListens(Scene& scene)
    {
        scene.farTcp = std::make_unique<TcpDevice>(kDeviceTcpPort, m_clock, &m_network, scene.farPc);
        return scene.farTcp->isListening();
    }

    // A datagram to the host's UDP 6123 from a socket of its own on the host's PC: not the port
    // the start's opening comes from.
    bool toHost(const Scene& scene, const QList<QByteArray>& datagrams)
    {
        bool sent = true;
        const bool entered = m_network.insidePc(scene.pc, [&] {
            QUdpSocket socket;
            for (const QByteArray& datagram : datagrams)
                sent = socket.writeDatagram(datagram, QHostAddress::LocalHost, kOperatorPort) == datagram.size() && sent;
        });
        return entered && sent;
    }

    void advance(Scene& scene) override
    {
        const qint64 now = m_clock.elapsed();
        if (scene.hostModeSeenAt < 0 && scene.host->output().contains(kHostMode))
            scene.hostModeSeenAt = now;
        if (scene.nextStep >= scene.plan.steps.size())
            return;
        const Step& step = scene.plan.steps.at(scene.nextStep);
        if (now - scene.startAt < step.notBeforeMs
            || (step.afterFarArrival && (!scene.farTcp || scene.farTcp->received().isEmpty())))
            return;
        stepStarts(scene);
        bool ok = false;
        switch (step.action) {
        case Step::Opening:
            ok = toHost(scene, {kOperatorOpening});
            break;
        case Step::Press:
            ok = !scene.pressCodes.isEmpty() && toHost(scene, scene.pressCodes);
            break;
        case Step::HallLinkUp:
            ok = m_network.setCardCarrier(scene.pc, scene.hallCard, true);
            break;
        case Step::HallCardOn:
            // As a network manager does: the card, then its routes.
            ok = m_network.bringCardUp(scene.pc, QStringLiteral("hall0")) && routeToFarNetwork(scene.pc);
            break;
        case Step::TunnelUp:
            ok = m_network.bringCardUpWithAddress(scene.pc, QStringLiteral("tun0"), kTunnelHost)
                 && inPc(scene.pc, {"ip", "route", "add", "0.0.0.0/1", "via", kTunnelEnd})
                 && inPc(scene.pc, {"ip", "route", "add", "128.0.0.0/1", "via", kTunnelEnd});
            break;
        case Step::FarListens:
            ok = farListens(scene);
            break;
        case Step::FarReachable:
            ok = packetdrop::nft(m_network, scene.routerPc, "delete table inet qvdown\n");
            break;
        case Step::RouteAway:
            ok = inPc(scene.pc, {"ip", "route", "del", kFarNetwork});
            break;
        case Step::RouteBack:
            ok = routeToFarNetwork(scene.pc);
            break;
        }
        stepEnds(scene, ok);
    }

    // What each target got, in the order it came (a connection each at a TCP port).
    static QList<QByteArray> contents(const Scene& scene, const QString& target)
    {
        if (target == kOpenings)
            return scene.openings->data;
        if (target == kHallTcp)
            return scene.hallTcp->received();
        if (target == kHallUdp)
            return scene.hallUdp->data;
        if (target == kNamedTcp)
            return scene.namedTcp->received();
        if (target == kFarTcp)
            return scene.farTcp ? scene.farTcp->received() : QList<QByteArray>();
        return scene.farUdp->data;
    }

    // When each arrived: the kernel's stamps on the device's card; the catcher's own for the
    // datagram to the PC itself, which crosses no card.
    static QList<qint64> times(const Scene& scene, const QString& target)
    {
        if (target == kOpenings)
            return scene.openings->times;
        if (target == kHallTcp)
            return scene.hallCapture->tcpData(kDeviceTcpPort);
        if (target == kHallUdp)
            return scene.hallCapture->udp(kDeviceUdpPort);
        if (target == kNamedTcp)
            return scene.hallCapture->tcpData(kNamedTcpPort);
        if (target == kFarTcp)
            return scene.farCapture->tcpData(kDeviceTcpPort);
        return scene.farCapture->udp(kDeviceUdpPort);
    }

    bool isDone(const Scene& scene) const override
    {
        const Plan& plan = scene.plan;
        if (scene.hostModeSeenAt < 0 || scene.nextStep < plan.steps.size())
            return false;
        const qint64 now = m_clock.elapsed();
        if (now < scene.hostModeSeenAt + plan.watchSeconds * 1000 + kLateMs)
            return false;
        if (plan.watchedStep >= 0 && now < scene.stepBy.value(plan.watchedStep) + plan.watchedMs)
            return false;
        qint64 last = scene.stepBy.value(scene.stepBy.size() - 1, -1);
        for (const QString& target : kTargets) {
            const QList<qint64> at = times(scene, target);
            if (!at.isEmpty())
                last = qMax(last, *std::max_element(at.begin(), at.end()));
        }
        return now - last > kQuietMs;
    }

    QPair<qint64, qint64> window(const Scene& scene, const When& when) const
    {
        switch (when.kind) {
        case When::Settle:
        case When::Latest: {
            const qint64 due = when.kind == When::Settle ? kSettleMs : kLatestMs;
            return {scene.startAt + due - kSameTurnMs, scene.hostModeSeenAt + due + kLateMs + when.withinMs};
        }
        case When::AfterStep:
            break;
        }
        const qint64 by = scene.stepBy.value(when.step, -1);
        return {scene.stepFrom.value(when.step, -1), by < 0 ? -1 : by + when.withinMs};
    }

    static QString whenText(const When& when)
    {
        switch (when.kind) {
        case When::Settle:
            return QStringLiteral("with the first going 5 s in");
        case When::Latest:
            return QStringLiteral("with the first going at a minute");
        case When::AfterStep:
            break;
        }
        return QStringLiteral("within %1 s of step %2").arg(when.withinMs / 1000).arg(when.step);
    }

    static QString texts(const QList<QByteArray>& list)
    {
        QStringList all;
        for (const QByteArray& bytes : list)
            all << QString::fromLatin1(bytes);
        return QLatin1Char('[') + all.join(QStringLiteral(", ")) + QLatin1Char(']');
    }

    static QString relative(const Scene& scene, QList<qint64> at)
    {
        std::sort(at.begin(), at.end());
        return relativeTo(scene.startAt, at);
    }

    // The figures of a run, in ms after the host's start.
    QString summary(Scene& scene) const override
    {
        QStringList parts = {QStringLiteral("主机模式 seen at %1 ms").arg(scene.hostModeSeenAt - scene.startAt),
                             QStringLiteral("steps at %1").arg(relative(scene, QList<qint64>(scene.stepFrom.begin(), scene.stepFrom.end())))};
        for (const QString& target : kTargets)
            parts << QStringLiteral("%1 got %2 at %3").arg(target, texts(contents(scene, target)), relative(scene, times(scene, target)));
        for (auto it = scene.gatewayCards.constBegin(); it != scene.gatewayCards.constEnd(); ++it)
            parts << QStringLiteral("SYNs to the far device on the %1 at %2").arg(it.key(), relative(scene, it.value()->synsTo(kFarDevice)));
        TimedLog& log = *scene.log;
        log.read();
        QStringList lines;
        for (int i = 0; i < log.lines.size(); ++i) {
            const QString& line = log.lines.at(i);
            if (line.contains(QStringLiteral("不再")) || line.contains(QStringLiteral("暂缓")) || line.contains(kSent)
                || line.contains(kFailed))
                lines << QStringLiteral("%1 ms: %2").arg(log.times.at(i) - scene.startAt).arg(line.trimmed());
        }
        parts << QStringLiteral("lines: [%1]").arg(lines.join(QStringLiteral(" | ")));
        return parts.join(QStringLiteral("; "));
    }

    QStringList faultsOf(Scene& scene) const override
    {
        QStringList faults = scene.faults;
        const auto expect = routedopening::faultNoter(faults);
        const Plan& plan = scene.plan;

        // Each target: its commands in order, each when the plan says, nothing else.
        for (const QString& target : kTargets) {
            const QVector<Arrival> wanted = plan.arrivals.value(target);
            QList<QByteArray> wantedCommands;
            for (const Arrival& arrival : wanted)
                wantedCommands << arrival.command;
            const QList<QByteArray> got = contents(scene, target);
            QList<qint64> at = times(scene, target);
            std::sort(at.begin(), at.end());
            if (got != wantedCommands) {
                faults << QStringLiteral("%1 got %2 at %3 ms, expected %4")
                              .arg(target, texts(got), relative(scene, at), texts(wantedCommands));
                continue;
            }
            if (at.size() != got.size()) {
                faults << QStringLiteral("%1: %2 arrivals on its card at %3 ms, %4 taken")
                              .arg(target)
                              .arg(at.size())
                              .arg(relative(scene, at))
                              .arg(got.size());
                continue;
            }
            for (int i = 0; i < at.size(); ++i) {
                const QPair<qint64, qint64> bounds = window(scene, wanted.at(i).when);
                expect(bounds.first >= 0 && at.at(i) >= bounds.first && at.at(i) <= bounds.second,
                       QStringLiteral("%1: %2 at %3 ms, not %4 (%5 to %6 ms)")
                           .arg(target, QString::fromLatin1(got.at(i)))
                           .arg(at.at(i) - scene.startAt)
                           .arg(whenText(wanted.at(i).when))
                           .arg(bounds.first - scene.startAt)
                           .arg(bounds.second - scene.startAt));
            }
        }

        // SYNs to the far device out of a gateway's card: only where the plan says.
        for (auto it = scene.gatewayCards.constBegin(); it != scene.gatewayCards.constEnd(); ++it) {
            const QList<qint64> syns = it.value()->synsTo(kFarDevice);
            if (plan.synsOn.contains(it.key()))
                expect(!syns.isEmpty(), QStringLiteral("no SYN to the far device on the %1").arg(it.key()));
            else
                expect(syns.isEmpty(),
                       QStringLiteral("SYNs to the far device on the %1 at %2 ms").arg(it.key(), relative(scene, syns)));
        }

        QuorvanePc& host = *scene.host;
        const QString log = host.output();
        for (auto it = plan.times.constBegin(); it != plan.times.constEnd(); ++it)
            expect(host.count(it.key()) == it.value(),
                   QStringLiteral("'%1' logged %2 times, %3 expected").arg(it.key()).arg(host.count(it.key())).arg(it.value()));
        for (const QString& line : plan.absent) {
            QStringList lines;
            for (const QString& logged : log.split(QLatin1Char('\n'))) {
                if (logged.contains(line))
                    lines << logged.trimmed();
            }
            expect(lines.isEmpty(), QStringLiteral("logged: ") + lines.join(QStringLiteral(" / ")));
        }
        if (plan.failed >= 0) {
            TimedLog& timed = *scene.log;
            timed.read();
            QList<qint64> failedAt;
            for (int i = 0; i < timed.lines.size(); ++i) {
                if (timed.lines.at(i).contains(kFailed))
                    failedAt << timed.times.at(i);
            }
            expect(failedAt.size() == plan.failed,
                   QStringLiteral("'%1' logged %2 times, %3 expected").arg(kFailed).arg(failedAt.size()).arg(plan.failed));
            const qint64 before = scene.stepFrom.value(plan.failedBefore, -1);
            for (qint64 at : failedAt)
                expect(plan.failedBefore < 0 || (before >= 0 && at <= before),
                       QStringLiteral("'%1' logged at %2 ms, after step %3").arg(kFailed).arg(at - scene.startAt).arg(plan.failedBefore));
        }
        // Everything was delivered, or a later request was: the end of the watch names nothing.
        const QRegularExpression endOfWatch(kUndelivered + QStringLiteral(".*") + kNoLongerWaiting);
        expect(!endOfWatch.match(log).hasMatch(), QStringLiteral("the end of the watch named something undelivered"));
        return faults;
    }

};

}  // namespace

class TestHostStartLater : public QObject
{
    Q_OBJECT
private:
    StartLater m_hall;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_hall.build(plans(), &error), qPrintable(error));
    }

    void eachDeviceGetsTheStartsCommandOrTheLaterOne()
    {
        const QStringList faults = m_hall.run(kAllDoneMs);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        QString output;
        QVERIFY2(m_hall.stopAll(&output), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestHostStartLater)
#include "tst_host_start_later.moc"
