#pragma once

// Hosts whose start opens the hall across a router, by a host name and to terminals without an
// address, side by side in real time: the real program in host mode, each on a PC of its own.
// Each scene has LANs of its own:
// - the hall's (10.77.0.0/24): the host's hall0 (.1), a device at .9 that takes a TCP and a UDP
//   command, a TCP command sent to its host name and the Wake-on-LAN packets of the hall, and the
//   router (.254), which forwards;
// - behind the router (10.88.0.0/24): a device at .9 with its default route back through the
//   router, which catches Wake-on-LAN packets too (none should reach it);
// - in some scenes an uplink (10.99.0.0/24): the host's upl0 (.1), made first, and a PC at .2 that
//   is the host's default gateway, forwards nothing, catches Wake-on-LAN packets and notes every
//   packet that reaches its card;
// - in some scenes a remote-maintenance tunnel (10.66.0.0/24): the host's tun0, made last without
//   an address, that a step gives .1 with routes to 0.0.0.0/1 and 128.0.0.0/1 through the tunnel's
//   far end at .2, which forwards nothing, catches Wake-on-LAN packets and notes every packet.
// The host's route to 10.88.0.0/24 goes through the router, as a network manager sets it (added
// again when the hall's card is switched on). The program resolves host names from a hosts file
// of this test's own (the device's name, nothing else) and asks no DNS server beyond its own PC's
// loopback, where a scene may start one of this test's own; both files are bound over the system's
// in a mount namespace of the program's own.
// Each scene shortens the program's start watch through QV_START_WATCH_SECONDS and runs past
// its end, so that what the end of the watch logs, or does not, shows.
#include "card_packets.h"
#include "hall_box_fixture.h"
#include "pty_pair.h"
#include "run_command.h"
#include "tcp_device.h"

#include <QDateTime>
#include <QMap>
#include <QNetworkDatagram>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace routedopening {

using hallbox::QuorvanePc;
using hallbox::wakePacket;

constexpr quint16 kWakeOnLanPort = 45676;
constexpr quint16 kLocalDevicePort = 47110;
constexpr quint16 kDeviceUdpPort = 46000;
constexpr quint16 kDeviceTcpPort = 46001;
constexpr quint16 kNamedTcpPort = 46002;
constexpr qint64 kSettleMs = 5000;
constexpr qint64 kLatestMs = 60000;
// How much later than due an opening may go on a loaded machine, counted from when this test saw
// the program's "主机模式" line (the program's own clock starts after it).
constexpr qint64 kLateMs = 5000;
// What goes with the first going, or as a step lets it, arrives within this (a card or a route
// polled every 250 ms, a connect and a write; generous for load).
constexpr qint64 kAfterStepMs = 8000;
// A scene is over once this has passed since the last thing it got, so that one too many shows.
constexpr qint64 kQuietMs = 6000;
// Datagrams that two sockets get at about one moment may be read in either order.
constexpr qint64 kSameTurnMs = 500;

const QString kHallHost = QStringLiteral("10.77.0.1/24");
// The hall's card under another name (the same number).
const QString kRenamedHall = QStringLiteral("hallr0");
const QString kHallDevice = QStringLiteral("10.77.0.9");
const QString kRouterHall = QStringLiteral("10.77.0.254");
const QString kFarNetwork = QStringLiteral("10.88.0.0/24");
const QString kFarDevice = QStringLiteral("10.88.0.9");
const QString kUplinkHost = QStringLiteral("10.99.0.1/24");
const QString kUplinkGateway = QStringLiteral("10.99.0.2");
const QString kTunnelHost = QStringLiteral("10.66.0.1/24");
const QString kTunnelEnd = QStringLiteral("10.66.0.2");
// No network of the host's and no route lead there.
const QString kNowhere = QStringLiteral("10.99.9.9");
// In the program's hosts file: kHallDevice.
const QString kDeviceName = QStringLiteral("projector.hall");
// In no hosts file, and no DNS server answers for it.
const QString kUnknownName = QStringLiteral("screen.nowhere.hall");
// In no hosts file: the DNS server a scene starts on its host's PC answers kHallDevice for it.
const QString kLateName = QStringLiteral("projector.late.hall");

const QString kHostMode = QStringLiteral("主机模式");
const QString kWaiting = QStringLiteral("开馆等待网络就绪");
const QString kGaveUp = QStringLiteral("启动60秒后仍没有网络地址");
const QString kOpened = QStringLiteral("展馆开启完毕");
const QString kNotSent = QStringLiteral("本机没有网络地址");
const QString kCardDown = QStringLiteral("网络唤醒无法发送");
// The end of the watch's line, in any wording: it names what was not delivered, and that the
// program waits no longer.
const QString kUndelivered = QStringLiteral("未送达");
const QString kNoLongerWaiting = QStringLiteral("不再等待");
const QByteArray kLocalCommand = QByteArrayLiteral("OPEN-LOCAL");
const QByteArray kSerialCommand = QByteArrayLiteral("OPEN-SERIAL");
const QByteArray kDeviceCommand = QByteArrayLiteral("OPEN-DEVICE");
const QByteArray kNamedCommand = QByteArrayLiteral("OPEN-NAMED");

// What each scene's devices, catchers and the uplink's card got, by these names.
const QString kHallUdp = QStringLiteral("hall device UDP");
const QString kHallTcp = QStringLiteral("hall device TCP");
const QString kNamedTcp = QStringLiteral("named device TCP");
const QString kFarUdp = QStringLiteral("far device UDP");
const QString kFarTcp = QStringLiteral("far device TCP");
const QString kHallCatcher = QStringLiteral("hall");
const QString kFarCatcher = QStringLiteral("far");
const QString kUplinkCatcher = QStringLiteral("uplink");
const QString kTunnelCatcher = QStringLiteral("tunnel");
// Packets that reached the card of a gateway (the uplink's, the tunnel's far end, by their
// catchers' names) for the hall's LAN, or UDP for the one behind the router.
inline QString toHallOn(const QString& gateway)
{
    return gateway + QStringLiteral(" card: to the hall's LAN");
}
inline QString udpToFarOn(const QString& gateway)
{
    return gateway + QStringLiteral(" card: UDP to the far LAN");
}
const QString kUplinkToHall = toHallOn(kUplinkCatcher);
const QString kUplinkUdpToFar = udpToFarOn(kUplinkCatcher);
const QString kTunnelUdpToFar = udpToFarOn(kTunnelCatcher);

// A terminal's packet, as a catcher got it.
inline QString wakeAt(const QString& catcher, const QString& terminal)
{
    return catcher + QStringLiteral(": ") + terminal;
}

struct Terminal
{
    QString name;
    QString mac;
    QString address;  // empty: none
};

// The terminals of a scene: one without an address (listed first, as the program orders them),
// one on the hall's LAN, and one behind the router when there is one.
const QString kUnaddressed = QStringLiteral("NEW");
const QString kHallTerminal = QStringLiteral("PC2");
const QString kFarTerminal = QStringLiteral("FAR");

// How the hall's card starts: up with its link; up without a link (its cable out); switched off
// (`ip link set hall0 down`: its address stays, its routes go).
enum class HallCard { Up, NoCarrier, SwitchedOff };

// What the test does to a scene, this long after its start and once the program has logged
// `after`: gives the hall's card its link; switches it on and adds its route to the router's
// network again; withdraws or adds that route; takes the hall card's address away, or gives it
// back with that route; switches the hall's card off, or renames it to kRenamedHall while it is
// off and switches it on with that route; starts the DNS server on the host's PC; brings the
// tunnel up with its address and its two routes.
struct Step
{
    enum Action {
        HallLinkUp,
        HallCardOn,
        RouteWithdrawn,
        RouteAdded,
        HallAddressLost,
        HallAddressBack,
        HallCardOff,
        HallCardRenamedOn,
        ResolverUp,
        TunnelUp
    };
    Action action;
    qint64 notBeforeMs;
    QString after;
    // What it lets go arrives within this after it was taken.
    qint64 withinMs = kAfterStepMs;
};

// When something arrives: with the start's first going (a single one per scene), or within
// moments of the scene's first step (AfterStep, When(n) for step n), not before it was taken.
enum class When : int { FirstGoing = -1, AfterStep = 0 };

struct Plan
{
    QString name;
    HallCard hall = HallCard::Up;
    // upl0 first, with the default route through kUplinkGateway.
    bool uplink = false;
    // tun0 last, down without an address until Step::TunnelUp.
    bool tunnel = false;
    // The device behind the router drops every connect to its TCP port until this long after the
    // start (its PC's firewall, going by the clock to the whole second below, so that a busy test
    // loop cannot shift it); 0: never.
    qint64 farDropsConnectsMs = 0;
    // The router, the LAN behind it, its device and the terminal there.
    bool router = true;
    // Rows whose destination never gets a route: a TCP and a UDP command to kNowhere, and a TCP
    // command to kUnknownName.
    bool nowhere = false;
    int watchSeconds = 70;
    // Taken in this order.
    QVector<Step> steps;
    // The named row names kLateName, which only the scene's DNS server (ResolverUp) resolves.
    bool lateName = false;
    // The first going: 5 s in, or at a minute.
    bool latest = false;
    // What arrives where, each with when, in the order they arrive; anything not named here
    // arrives nowhere.
    QMap<QString, QVector<When>> arrivals;
    // The gateways (by their catchers' names) whose cards the TCP command to the device behind the
    // router is tried out of, each with when its first SYN comes; none comes to any other.
    QMap<QString, When> firstSyn;
    QStringList once;
    // Lines logged exactly so many times.
    QMap<QString, int> times;
    QStringList absent;
    // What the end-of-watch line names: each once, and nothing else. Empty: no such line.
    QStringList undelivered;
    // The commands and packets arrive in the open-hall list's order, the terminals' last.
    bool todaysOrder = false;

    void expect(const QStringList& keys, When when)
    {
        for (const QString& key : keys)
            arrivals[key].append(when);
    }
    // Each device once: both commands of the hall's and of the far one's, and the named one.
    void allDevices(When when)
    {
        expect({kHallTcp, kHallUdp, kNamedTcp}, when);
        if (router)
            expect({kFarTcp, kFarUdp}, when);
    }
    // Each terminal's packet once at the catcher.
    void wakes(const QString& catcher, const QStringList& terminals, When when)
    {
        for (const QString& terminal : terminals)
            expect({wakeAt(catcher, terminal)}, when);
    }
    QStringList terminalNames() const
    {
        return router ? QStringList{kUnaddressed, kHallTerminal, kFarTerminal} : QStringList{kUnaddressed, kHallTerminal};
    }
};

// What a card of a PC receives, as a capture there shows it: each IPv4 packet's destination,
// protocol, port and whether it opens a TCP connection, with its time on the test's clock.
class CardCapture
{
public:
    struct Packet
    {
        qint64 at;
        quint32 destination;
        int protocol;
        quint16 port;
        bool syn;
    };

    CardCapture(const HallNetwork& network, int pc, const QString& card, const QElapsedTimer& clock)
        : m_clock(clock), m_socket(network, pc, card, 0, [this](int fd) { read(fd); })
    {
    }

    bool isOpen() const { return m_socket.isOpen(); }

    // When the SYNs to an address reached the card.
    QList<qint64> synsTo(const QString& address) const
    {
        QList<qint64> syns;
        for (const Packet& packet : packets) {
            if (packet.syn && packet.destination == QHostAddress(address).toIPv4Address())
                syns << packet.at;
        }
        return syns;
    }

    QVector<Packet> packets;

private:
    void read(int fd)
    {
        unsigned char packet[256];
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t size = ::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size < 0 && errno == EINTR)
                continue;
            if (size < 0)
                return;
            if (from.sll_pkttype == PACKET_OUTGOING || size < 20 || (packet[0] >> 4) != 4)
                continue;
            const int header = (packet[0] & 0x0F) * 4;
            quint32 destination = 0;
            std::memcpy(&destination, packet + 16, sizeof destination);
            Packet got{m_clock.elapsed(), ntohl(destination), packet[9], 0, false};
            if ((got.protocol == IPPROTO_TCP || got.protocol == IPPROTO_UDP) && size >= header + 4)
                got.port = quint16(packet[header + 2] << 8 | packet[header + 3]);
            if (got.protocol == IPPROTO_TCP && size >= header + 14)
                got.syn = (packet[header + 13] & 0x12) == 0x02;
            packets.append(got);
        }
    }

    const QElapsedTimer& m_clock;
    CardPackets m_socket;
};

// A DNS server on a PC's loopback, as the hall's resolver answers: kHallDevice for kLateName, no
// IPv6 address for it, no such name for any other.
class DnsServer
{
public:
    DnsServer(const HallNetwork& network, int pc)
    {
        network.insidePc(pc, [&] { m_socket.bind(QHostAddress::LocalHost, 53); });
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram query = m_socket.receiveDatagram();
                const QByteArray answer = answerTo(query.data());
                if (!answer.isEmpty())
                    m_socket.writeDatagram(answer, query.senderAddress(), quint16(query.senderPort()));
            }
        });
    }

    bool isBound() const { return m_socket.state() == QAbstractSocket::BoundState; }

private:
    static QByteArray answerTo(const QByteArray& query)
    {
        constexpr int kHeader = 12;
        if (query.size() < kHeader + 5)
            return {};
        // The question: labels up to the empty one, then its type and class.
        QStringList labels;
        int at = kHeader;
        while (at < query.size() && query.at(at) != 0) {
            const int length = quint8(query.at(at));
            if (length > 63 || at + 1 + length > query.size())
                return {};
            labels << QString::fromLatin1(query.mid(at + 1, length));
            at += 1 + length;
        }
        at += 1;
        if (at + 4 > query.size())
            return {};
        const int type = quint8(query.at(at)) << 8 | quint8(query.at(at + 1));
        const QByteArray question = query.mid(kHeader, at + 4 - kHeader);
        const bool known = labels.join(QLatin1Char('.')).compare(kLateName, Qt::CaseInsensitive) == 0;
        const bool address = known && type == 1;
        QByteArray answer = query.left(2);
        // A response to a recursive query, recursion available; NXDOMAIN for an unknown name.
        answer += known ? QByteArray::fromHex("8180") : QByteArray::fromHex("8183");
        answer += QByteArray::fromHex("0001") + (address ? QByteArray::fromHex("0001") : QByteArray::fromHex("0000"))
                  + QByteArray::fromHex("00000000");
        answer += question;
        if (address) {
            // The name by a pointer to the question's, type A, class IN, one second, four bytes.
            answer += QByteArray::fromHex("c00c00010001000000010004");
            const quint32 ip = QHostAddress(kHallDevice).toIPv4Address();
            for (int shift = 24; shift >= 0; shift -= 8)
                answer += char((ip >> shift) & 0xFF);
        }
        return answer;
    }

    QUdpSocket m_socket;
};

// Notes a fault unless ok.
inline auto faultNoter(QStringList& faults)
{
    return [&faults](bool ok, const QString& what) {
        if (!ok)
            faults << what;
    };
}

// Scenes built and then run side by side, each host on a PC and LANs of its own, with the
// pieces of a hall they share: the host's PC with its uplink, the hall's router, the PC behind
// it and a gateway. SceneT has plan (with its name), index, host, startAt, nextStep, stepFrom,
// stepBy and faults.
template <typename SceneT>
class Stage
{
public:
    using PlanT = decltype(SceneT::plan);

    virtual ~Stage() = default;

    bool build(const QVector<PlanT>& plans, QString* error)
    {
        if (!m_network.create(QString(), error))
            return false;
        for (const PlanT& plan : plans) {
            auto scene = std::make_unique<SceneT>();
            scene->plan = plan;
            scene->index = int(m_scenes.size());
            QString reason;
            if (!buildScene(*scene, &reason))
                return fail(error, plan.name + QStringLiteral(": ") + reason);
            m_scenes.push_back(std::move(scene));
        }
        return true;
    }

    // Starts every host at one moment and follows them until each scene is over or limitMs
    // has passed; what each scene got wrong, with what it printed when it got anything wrong.
    QStringList run(int limitMs)
    {
        m_clock.start();
        QStringList faults;
        QString error;
        for (auto& scene : m_scenes) {
            if (!start(*scene, &error))
                return {scene->plan.name + QStringLiteral(": ") + error};
        }
        const auto allDone = [&] {
            bool done = true;
            for (auto& scene : m_scenes) {
                advance(*scene);
                done = isDone(*scene) && done;
            }
            return done;
        };
        if (!QTest::qWaitFor(allDone, limitMs))
            faults << QStringLiteral("not every scene was over within %1 ms").arg(limitMs);
        for (auto& scene : m_scenes) {
            qInfo().noquote() << scene->plan.name << QStringLiteral(": ") + summary(*scene);
            const QStringList found = faultsOf(*scene);
            if (found.isEmpty())
                continue;
            // Whole, here: a failure's message is cut short.
            qWarning().noquote() << scene->plan.name << QStringLiteral("got wrong:\n") + found.join(QLatin1Char('\n'));
            qWarning().noquote() << scene->plan.name << QStringLiteral("printed:\n") + scene->host->output();
            faults << scene->plan.name + QStringLiteral(": ") + found.join(QStringLiteral("; "));
        }
        return faults;
    }

    // Ends every program; false when one did not end cleanly (its output in *output).
    bool stopAll(QString* output = nullptr)
    {
        bool clean = true;
        for (auto& scene : m_scenes) {
            if (scene->host && !scene->host->stop()) {
                clean = false;
                if (output)
                    *output += scene->plan.name + QStringLiteral(":\n") + scene->host->output();
            }
        }
        return clean;
    }

protected:
    // Starts the scene's program, its start time noted.
    virtual bool start(SceneT& scene, QString* error)
    {
        scene.startAt = m_clock.elapsed();
        return scene.host->start(error);
    }

    // Each LAN named; empty names are passed over.
    bool addLans(const QStringList& lans, QString* error)
    {
        for (const QString& lan : lans) {
            if (!lan.isEmpty() && !m_network.addLan(lan, error))
                return false;
        }
        return true;
    }

    // The host's PC with `cards`, after upl0 and the default route through kUplinkGateway when
    // there is an uplink LAN; -1 when it cannot be made.
    int addHostPc(const QString& uplinkLan, QVector<PcCard> cards, QString* error)
    {
        if (!uplinkLan.isEmpty())
            cards.prepend({QStringLiteral("upl0"), uplinkLan, {kUplinkHost}, true});
        const int pc = m_network.addPcWithCards(cards, error);
        if (pc < 0)
            return -1;
        if (!uplinkLan.isEmpty() && !inPc(pc, {"ip", "route", "add", "default", "via", kUplinkGateway})) {
            fail(error, QStringLiteral("no default route"));
            return -1;
        }
        return pc;
    }

    // The hall's router, at .254 on both LANs, forwarding; -1 when it cannot be made.
    int addRouter(const QString& hallLan, const QString& farLan, QString* error)
    {
        const int router = m_network.addPcWithCards({{QStringLiteral("r0"), hallLan, {kRouterHall + "/24"}, true},
                                                     {QStringLiteral("r1"), farLan, {QStringLiteral("10.88.0.254/24")}, true}},
                                                    error);
        if (router < 0 || !inPc(router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) {
            fail(error, QStringLiteral("no router"));
            return -1;
        }
        return router;
    }

    // The device's PC behind the router (kFarDevice), its default route back through it; -1 when
    // it cannot be made.
    int addFarPc(const QString& farLan, QString* error)
    {
        const int pc = m_network.addPcWithCards({{QStringLiteral("eth0"), farLan, {kFarDevice + "/24"}, true}}, error);
        if (pc < 0 || !inPc(pc, {"ip", "route", "add", "default", "via", "10.88.0.254"})) {
            fail(error, QStringLiteral("no device behind the router"));
            return -1;
        }
        return pc;
    }

    // A PC on the LAN that forwards nothing, with a capture of its card (*card); -1 when it cannot
    // be made.
    int addGatewayPc(const QString& lan, const QString& address, std::shared_ptr<CardCapture>* card, QString* error)
    {
        const int pc = m_network.addPcWithCards({{QStringLiteral("eth0"), lan, {address + "/24"}, true}}, error);
        if (pc >= 0)
            *card = std::make_shared<CardCapture>(m_network, pc, QStringLiteral("eth0"), m_clock);
        return pc;
    }

    bool inPc(int pc, const QStringList& command) const
    {
        return runCommand(QStringList{QStringLiteral("nsenter")} + m_network.inPc(pc, command.first(), command.mid(1)));
    }

    bool routeToFarNetwork(int pc) const { return inPc(pc, {"ip", "route", "add", kFarNetwork, "via", kRouterHall}); }

    // What came before a step is stamped before it: the step holds up this thread.
    void stepStarts(SceneT& scene)
    {
        QCoreApplication::processEvents();
        ++scene.nextStep;
        scene.stepFrom.append(m_clock.elapsed());
    }

    void stepEnds(SceneT& scene, bool ok)
    {
        scene.stepBy.append(m_clock.elapsed());
        if (!ok)
            scene.faults << QStringLiteral("step %1 failed").arg(scene.nextStep - 1);
    }

    // Times as ms after `origin`.
    static QString relativeTo(qint64 origin, const QList<qint64>& times)
    {
        QStringList texts;
        for (qint64 at : times)
            texts << QString::number(at - origin);
        return QLatin1Char('[') + texts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }

    static bool fail(QString* error, const QString& reason)
    {
        if (error)
            *error = reason;
        return false;
    }

    // The programs' own hosts file (localhost and these lines) and a resolver file that asks their
    // PC's loopback, written once for every host of the stage; useNameFiles puts them in place in
    // a host's mount namespace.
    bool writeNameFiles(const QByteArray& hostLines, QString* error)
    {
        if (!m_nameFiles.isValid())
            return fail(error, QStringLiteral("no temporary folder"));
        m_hosts = m_nameFiles.path() + QStringLiteral("/hosts");
        m_resolver = m_nameFiles.path() + QStringLiteral("/resolv.conf");
        if (!writeFile(m_hosts, "127.0.0.1 localhost\n::1 localhost\n" + hostLines)
            || !writeFile(m_resolver, "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n"))
            return fail(error, QStringLiteral("cannot write the program's hosts and resolver files"));
        return true;
    }

    void useNameFiles(QuorvanePc& host) const
    {
        host.bindOver(m_hosts, QStringLiteral("/etc/hosts"));
        host.bindOver(m_resolver, QStringLiteral("/etc/resolv.conf"));
    }

    HallNetwork m_network;
    QElapsedTimer m_clock;
    std::vector<std::unique_ptr<SceneT>> m_scenes;

private:
    static bool writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    QTemporaryDir m_nameFiles;
    QString m_hosts;
    QString m_resolver;

    virtual bool buildScene(SceneT& scene, QString* error) = 0;
    // Notes what the scene's program did; takes its step when due.
    virtual void advance(SceneT& scene) = 0;
    virtual bool isDone(const SceneT& scene) const = 0;
    // The figures of a run, for its log.
    virtual QString summary(SceneT& scene) const = 0;
    // What the scene got wrong, one line each.
    virtual QStringList faultsOf(SceneT& scene) const = 0;
};

// One host on its PC, its scene's devices and catchers, and what the test saw; times on the
// test's clock.
struct Scene
{
    Plan plan;
    int index = 0;
    int pc = -1;
    int hallCard = 0;
    QVector<Terminal> terminals;
    PtyPair serialLine;
    std::unique_ptr<QSerialPort> serialDevice;
    std::unique_ptr<DatagramDevice> localDevice;
    std::unique_ptr<DatagramDevice> hallUdp;
    std::unique_ptr<TcpDevice> hallTcp;
    std::unique_ptr<TcpDevice> namedTcp;
    std::unique_ptr<DatagramDevice> farUdp;
    std::unique_ptr<TcpDevice> farTcp;
    QMap<QString, std::shared_ptr<DatagramDevice>> catchers;
    // The gateways' cards, by their catchers' names.
    QMap<QString, std::shared_ptr<CardCapture>> gatewayCards;
    int farPc = -1;
    std::unique_ptr<QuorvanePc> host;
    QByteArray serialBytes;
    qint64 startAt = -1;
    qint64 hostModeSeenAt = -1;
    qint64 endLineSeenAt = -1;
    int nextStep = 0;
    QVector<qint64> stepFrom;  // just before each step was taken
    QVector<qint64> stepBy;    // once it was
    std::unique_ptr<DnsServer> resolver;
    QStringList faults;

    QString name() const { return plan.name; }
    QString lan(char which) const { return QStringLiteral("qvr%1%2").arg(index).arg(QLatin1Char(which)); }
    const QList<qint64>& openedAt() const { return localDevice->times; }
};

// The scenes of a test, built and then run side by side.
class RoutedHall : public Stage<Scene>
{
public:
    ~RoutedHall() override { stopAll(); }

    bool build(const QVector<Plan>& plans, QString* error)
    {
        return writeNameFiles(kHallDevice.toLatin1() + ' ' + kDeviceName.toLatin1() + '\n', error)
               && Stage::build(plans, error);
    }

private:
    bool start(Scene& scene, QString* error) override
    {
        if (scene.plan.farDropsConnectsMs > 0 && !dropFarConnects(scene, scene.plan.farDropsConnectsMs))
            return fail(error, QStringLiteral("the device behind the router cannot drop connects"));
        return Stage::start(scene, error);
    }

    bool buildScene(Scene& scene, QString* error) override
    {
        const Plan& plan = scene.plan;
        const QString hallLan = scene.lan('h');
        const QString farLan = plan.router ? scene.lan('f') : QString();
        const QString uplinkLan = plan.uplink ? scene.lan('u') : QString();
        const QString tunnelLan = plan.tunnel ? scene.lan('t') : QString();
        if (!addLans({hallLan, farLan, uplinkLan, tunnelLan}, error))
            return false;

        QVector<PcCard> cards;
        cards.append({QStringLiteral("hall0"), hallLan, {kHallHost}, plan.hall != HallCard::SwitchedOff,
                      plan.hall != HallCard::NoCarrier});
        if (plan.tunnel)
            cards.append({QStringLiteral("tun0"), tunnelLan, {}, false});
        scene.pc = addHostPc(uplinkLan, cards, error);
        if (scene.pc < 0)
            return false;
        // After upl0, when there is one.
        scene.hallCard = plan.uplink ? 1 : 0;
        // A card switched off has no routes; its step adds this one.
        if (plan.router && plan.hall != HallCard::SwitchedOff && !routeToFarNetwork(scene.pc))
            return fail(error, QStringLiteral("no route to the router's network"));

        const int hallPc = m_network.addPcWithCards({{QStringLiteral("eth0"), hallLan, {kHallDevice + "/24"}, true}}, error);
        if (hallPc < 0)
            return false;
        scene.hallUdp = std::make_unique<DatagramDevice>(kDeviceUdpPort, m_clock, &m_network, hallPc);
        scene.hallTcp = std::make_unique<TcpDevice>(kDeviceTcpPort, m_clock, &m_network, hallPc);
        scene.namedTcp = std::make_unique<TcpDevice>(kNamedTcpPort, m_clock, &m_network, hallPc);
        scene.catchers.insert(kHallCatcher,
                              std::make_shared<DatagramDevice>(kWakeOnLanPort, m_clock, &m_network, hallPc));
        if (!scene.hallUdp->isBound() || !scene.hallTcp->isListening() || !scene.namedTcp->isListening())
            return fail(error, QStringLiteral("the hall's device cannot listen"));

        if (plan.router) {
            scene.farPc = addRouter(hallLan, farLan, error) < 0 ? -1 : addFarPc(farLan, error);
            if (scene.farPc < 0)
                return false;
            scene.farUdp = std::make_unique<DatagramDevice>(kDeviceUdpPort, m_clock, &m_network, scene.farPc);
            scene.farTcp = std::make_unique<TcpDevice>(kDeviceTcpPort, m_clock, &m_network, scene.farPc);
            scene.catchers.insert(kFarCatcher,
                                  std::make_shared<DatagramDevice>(kWakeOnLanPort, m_clock, &m_network, scene.farPc));
            if (!scene.farUdp->isBound() || !scene.farTcp->isListening())
                return fail(error, QStringLiteral("the device behind the router cannot listen"));
        }
        if ((plan.uplink && !addGateway(scene, kUplinkCatcher, uplinkLan, kUplinkGateway, error))
            || (plan.tunnel && !addGateway(scene, kTunnelCatcher, tunnelLan, kTunnelEnd, error)))
            return false;
        for (const auto& catcher : qAsConst(scene.catchers)) {
            if (!catcher->isBound())
                return fail(error, QStringLiteral("a catcher cannot listen"));
        }

        if (!scene.serialLine.start(error))
            return false;
        scene.serialDevice = std::make_unique<QSerialPort>(scene.serialLine.far());
        if (!scene.serialDevice->open(QIODevice::ReadWrite))
            return fail(error, QStringLiteral("cannot open the serial line"));
        scene.localDevice = std::make_unique<DatagramDevice>(kLocalDevicePort, m_clock, &m_network, scene.pc);
        if (!scene.localDevice->isBound())
            return fail(error, QStringLiteral("the device on the PC cannot listen"));

        const QString macPrefix = QStringLiteral("02:00:00:00:%1:").arg(scene.index, 2, 16, QLatin1Char('0'));
        scene.terminals = {{kUnaddressed, macPrefix + QStringLiteral("01"), QString()},
                           {kHallTerminal, macPrefix + QStringLiteral("02"), QStringLiteral("10.77.0.2")}};
        if (plan.router)
            scene.terminals.append({kFarTerminal, macPrefix + QStringLiteral("03"), QStringLiteral("10.88.0.5")});

        scene.host = std::make_unique<QuorvanePc>(scene.name());
        if (!scene.host->install(m_network, scene.pc, error))
            return false;
        scene.host->setEnvironment(QStringLiteral("QV_START_WATCH_SECONDS"), QString::number(plan.watchSeconds));
        useNameFiles(*scene.host);
        // The device on the PC first, so that its datagram marks when the opening went.
        QStringList rows = {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                            QuorvanePc::textSetting(QStringLiteral("Serial_Port"), scene.serialLine.near())};
        for (const Terminal& terminal : qAsConst(scene.terminals))
            rows << terminalRow(terminal);
        rows << datagramRow(QStringLiteral("local"), QStringLiteral("127.0.0.1"), kLocalDevicePort, kLocalCommand)
             << QStringLiteral("insert into T_Forward(forward_name, function_number, forward_cmd) values('serial', %1, '%2')")
                    .arg(0x04 | 0x20)
                    .arg(QString::fromLatin1(kSerialCommand))
             << deviceRow(QStringLiteral("hall"), kHallDevice);
        if (plan.router)
            rows << deviceRow(QStringLiteral("far"), kFarDevice);
        rows << namedRow(QStringLiteral("projector"), plan.lateName ? kLateName : kDeviceName);
        if (plan.nowhere)
            rows << deviceRow(QStringLiteral("nowhere"), kNowhere) << namedRow(QStringLiteral("screen"), kUnknownName);
        if (!scene.host->sql(rows, error))
            return false;
        // Now, so that the programs start within a moment of each other.
        return scene.host->startBus(error);
    }

    // A PC on the LAN that forwards nothing, catches Wake-on-LAN packets and notes every packet
    // that reaches its card, under the name of its catcher.
    bool addGateway(Scene& scene, const QString& name, const QString& lan, const QString& address, QString* error)
    {
        std::shared_ptr<CardCapture> capture;
        const int gateway = addGatewayPc(lan, address, &capture, error);
        if (gateway < 0)
            return false;
        scene.catchers.insert(name, std::make_shared<DatagramDevice>(kWakeOnLanPort, m_clock, &m_network, gateway));
        if (!capture->isOpen())
            return fail(error, QStringLiteral("no capture on the %1's card").arg(name));
        scene.gatewayCards.insert(name, capture);
        return true;
    }

    // The device behind the router drops connects to its TCP port until the whole second at or
    // before `ms` from now, by its PC's firewall.
    bool dropFarConnects(const Scene& scene, qint64 ms) const
    {
        const QString until = QDateTime::currentDateTime().addMSecs(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const QString rules = QStringLiteral("add table inet qvboot; "
                                             "add chain inet qvboot input { type filter hook input priority 0; }; "
                                             "add rule inet qvboot input tcp dport %1 meta time < \"%2\" drop")
                                  .arg(kDeviceTcpPort)
                                  .arg(until);
        return inPc(scene.farPc, {"nft", rules});
    }

    static QString terminalRow(const Terminal& terminal)
    {
        return QStringLiteral("insert into T_Terminal(terminal_name, mac, ipv4_adress, ipv4) values('%1', '%2', '%3', %4)")
            .arg(terminal.name, terminal.mac, terminal.address)
            .arg(terminal.address.isEmpty() ? 0 : QHostAddress(terminal.address).toIPv4Address());
    }

    static QString datagramRow(const QString& name, const QString& address, quint16 port, const QByteArray& command)
    {
        return QStringLiteral("insert into T_Forward(forward_name, function_number, udp_address, udp_port, forward_cmd) "
                              "values('%1', %2, '%3', %4, '%5')")
            .arg(name)
            .arg(0x10 | 0x20)
            .arg(address)
            .arg(port)
            .arg(QString::fromLatin1(command));
    }

    // A device's row: its TCP and its UDP command, in this order.
    static QString deviceRow(const QString& name, const QString& address)
    {
        return QStringLiteral("insert into T_Forward(forward_name, function_number, tcp_address, tcp_port, udp_address, "
                              "udp_port, forward_cmd) values('%1', %2, '%3', %4, '%3', %5, '%6')")
            .arg(name)
            .arg(0x08 | 0x10 | 0x20)
            .arg(address)
            .arg(kDeviceTcpPort)
            .arg(kDeviceUdpPort)
            .arg(QString::fromLatin1(kDeviceCommand));
    }

    // A TCP command to a device known by its host name.
    static QString namedRow(const QString& name, const QString& hostName)
    {
        return QStringLiteral("insert into T_Forward(forward_name, function_number, tcp_address, tcp_port, forward_cmd) "
                              "values('%1', %2, '%3', %4, '%5')")
            .arg(name)
            .arg(0x08 | 0x20)
            .arg(hostName)
            .arg(kNamedTcpPort)
            .arg(QString::fromLatin1(kNamedCommand));
    }

    bool hallAddress(int pc, const char* verb) const { return inPc(pc, {"ip", "address", verb, kHallHost, "dev", "hall0"}); }

    void advance(Scene& scene) override
    {
        const qint64 now = m_clock.elapsed();
        const QString log = scene.host->output();
        if (scene.hostModeSeenAt < 0 && log.contains(kHostMode))
            scene.hostModeSeenAt = now;
        if (scene.endLineSeenAt < 0 && !endOfWatchLines(log).isEmpty())
            scene.endLineSeenAt = now;
        scene.serialBytes += scene.serialDevice->readAll();
        if (scene.nextStep >= scene.plan.steps.size())
            return;
        const Step& step = scene.plan.steps.at(scene.nextStep);
        if (now - scene.startAt < step.notBeforeMs || !log.contains(step.after))
            return;
        stepStarts(scene);
        bool ok = false;
        switch (step.action) {
        case Step::HallLinkUp:
            ok = m_network.setCardCarrier(scene.pc, scene.hallCard, true);
            break;
        case Step::HallCardOn:
            // As a network manager does: the card, then its routes.
            ok = m_network.bringCardUp(scene.pc, QStringLiteral("hall0"))
                 && (!scene.plan.router || routeToFarNetwork(scene.pc));
            break;
        case Step::RouteWithdrawn:
            ok = inPc(scene.pc, {"ip", "route", "del", kFarNetwork});
            break;
        case Step::RouteAdded:
            ok = routeToFarNetwork(scene.pc);
            break;
        case Step::HallAddressLost:
            // The kernel drops the routes through the card with its last address.
            ok = hallAddress(scene.pc, "del");
            break;
        case Step::HallAddressBack:
            ok = hallAddress(scene.pc, "add") && (!scene.plan.router || routeToFarNetwork(scene.pc));
            break;
        case Step::HallCardOff:
            ok = inPc(scene.pc, {"ip", "link", "set", "hall0", "down"});
            break;
        case Step::HallCardRenamedOn:
            ok = inPc(scene.pc, {"ip", "link", "set", "hall0", "name", kRenamedHall})
                 && m_network.bringCardUp(scene.pc, kRenamedHall) && (!scene.plan.router || routeToFarNetwork(scene.pc));
            break;
        case Step::ResolverUp:
            scene.resolver = std::make_unique<DnsServer>(m_network, scene.pc);
            ok = scene.resolver->isBound();
            break;
        case Step::TunnelUp:
            ok = m_network.bringCardUpWithAddress(scene.pc, QStringLiteral("tun0"), kTunnelHost)
                 && inPc(scene.pc, {"ip", "route", "add", "0.0.0.0/1", "via", kTunnelEnd})
                 && inPc(scene.pc, {"ip", "route", "add", "128.0.0.0/1", "via", kTunnelEnd});
            break;
        }
        stepEnds(scene, ok);
        qInfo().noquote() << scene.name()
                          << QStringLiteral(": step %1 taken %2 to %3 ms")
                                 .arg(scene.nextStep - 1)
                                 .arg(scene.stepFrom.last() - scene.startAt)
                                 .arg(scene.stepBy.last() - scene.startAt);
    }

    // Where each command and packet arrived, by the names of Plan::arrivals, and when; every
    // name the scene has, empty ones too.
    QMap<QString, QList<qint64>> arrivals(const Scene& scene) const
    {
        QMap<QString, QList<qint64>> got;
        got[kHallUdp] = scene.hallUdp->times;
        got[kHallTcp] = scene.hallTcp->receivedAt();
        got[kNamedTcp] = scene.namedTcp->receivedAt();
        if (scene.farUdp) {
            got[kFarUdp] = scene.farUdp->times;
            got[kFarTcp] = scene.farTcp->receivedAt();
        }
        for (auto it = scene.catchers.constBegin(); it != scene.catchers.constEnd(); ++it) {
            for (const Terminal& terminal : scene.terminals)
                got[wakeAt(it.key(), terminal.name)];
            const DatagramDevice& catcher = *it.value();
            for (int i = 0; i < catcher.data.size(); ++i)
                got[wakeAt(it.key(), terminalOf(scene, catcher.data.at(i)))] << catcher.times.at(i);
        }
        for (auto it = scene.gatewayCards.constBegin(); it != scene.gatewayCards.constEnd(); ++it) {
            QList<qint64>& toHall = got[toHallOn(it.key())];
            QList<qint64>& udpToFar = got[udpToFarOn(it.key())];
            for (const CardCapture::Packet& packet : it.value()->packets) {
                if (inNetwork(packet.destination, QStringLiteral("10.77.0.0")))
                    toHall << packet.at;
                else if (inNetwork(packet.destination, QStringLiteral("10.88.0.0")) && packet.protocol == IPPROTO_UDP)
                    udpToFar << packet.at;
            }
        }
        return got;
    }

    // The SYNs to the device behind the router that reached a gateway's card.
    static QList<qint64> synsOn(const CardCapture& card) { return card.synsTo(kFarDevice); }

    static bool inNetwork(quint32 address, const QString& network)
    {
        return (address & 0xFFFFFF00u) == QHostAddress(network).toIPv4Address();
    }

    static QString terminalOf(const Scene& scene, const QByteArray& datagram)
    {
        for (const Terminal& terminal : scene.terminals) {
            if (datagram == wakePacket(terminal.mac))
                return terminal.name;
        }
        return QStringLiteral("something else");
    }

    // Every step taken, the opening gone, the watch over, and quiet since the last arrival.
    bool isDone(const Scene& scene) const override
    {
        if (scene.nextStep < scene.plan.steps.size() || scene.openedAt().isEmpty() || scene.hostModeSeenAt < 0)
            return false;
        const qint64 now = m_clock.elapsed();
        if (now < scene.hostModeSeenAt + scene.plan.watchSeconds * 1000 + kLateMs)
            return false;
        qint64 last = scene.stepBy.value(scene.stepBy.size() - 1, -1);
        for (const QList<qint64>& times : arrivals(scene)) {
            if (!times.isEmpty())
                last = qMax(last, times.last());
        }
        return now - last > kQuietMs;
    }

    QPair<qint64, qint64> window(const Scene& scene, When when) const
    {
        if (when != When::FirstGoing) {
            const int step = int(when);
            const qint64 by = scene.stepBy.value(step, -1);
            return {scene.stepFrom.value(step, -1), by < 0 ? -1 : by + scene.plan.steps.value(step).withinMs};
        }
        const qint64 opened = scene.openedAt().value(0, -1);
        return {opened < 0 ? -1 : opened - kSameTurnMs, opened < 0 ? -1 : opened + kAfterStepMs};
    }

    static QString whenText(When when)
    {
        return when != When::FirstGoing ? QStringLiteral("after step %1").arg(int(when)) : QStringLiteral("with the first going");
    }

    static QString relative(const Scene& scene, const QList<qint64>& times) { return relativeTo(scene.startAt, times); }

    // When each thing arrived, in ms after the start.
    QString summary(Scene& scene) const override
    {
        QStringList parts = {QStringLiteral("主机模式 seen at %1 ms").arg(scene.hostModeSeenAt - scene.startAt),
                             QStringLiteral("opened at %1").arg(relative(scene, scene.openedAt()))};
        const QMap<QString, QList<qint64>> got = arrivals(scene);
        for (auto it = got.constBegin(); it != got.constEnd(); ++it)
            parts << it.key() + QStringLiteral(" at ") + relative(scene, it.value());
        for (auto it = scene.gatewayCards.constBegin(); it != scene.gatewayCards.constEnd(); ++it) {
            parts << QStringLiteral("SYNs to the far device on the %1 at ").arg(it.key())
                         + relative(scene, synsOn(*it.value()));
            QStringList packets;
            for (const CardCapture::Packet& packet : it.value()->packets) {
                if (inNetwork(packet.destination, QStringLiteral("10.77.0.0"))
                    || inNetwork(packet.destination, QStringLiteral("10.88.0.0")))
                    packets << QStringLiteral("%1 %2:%3 at %4")
                                   .arg(packet.protocol == IPPROTO_TCP   ? QStringLiteral("TCP")
                                        : packet.protocol == IPPROTO_UDP ? QStringLiteral("UDP")
                                                                         : QStringLiteral("IP%1").arg(packet.protocol))
                                   .arg(QHostAddress(packet.destination).toString())
                                   .arg(packet.port)
                                   .arg(packet.at - scene.startAt);
            }
            parts << QStringLiteral("on the %1 for the hall or the far LAN: [%2]")
                         .arg(it.key(), packets.join(QStringLiteral(", ")));
        }
        if (scene.endLineSeenAt >= 0)
            parts << QStringLiteral("the end of the watch logged at %1 ms").arg(scene.endLineSeenAt - scene.startAt);
        return parts.join(QStringLiteral("; "));
    }

    QStringList faultsOf(Scene& scene) const override
    {
        QStringList faults = scene.faults;
        const auto expect = faultNoter(faults);
        const Plan& plan = scene.plan;
        QuorvanePc& host = *scene.host;
        const QString log = host.output();

        // One first going, when due: the local and the serial command once each.
        expect(scene.localDevice->data == QList<QByteArray>{kLocalCommand},
               QStringLiteral("the device on the PC got %1 datagrams").arg(scene.localDevice->data.size()));
        expect(scene.serialBytes == kSerialCommand,
               QStringLiteral("the serial line got '%1'").arg(QString::fromLatin1(scene.serialBytes)));
        expect(host.count(kOpened) == 1, QStringLiteral("%1 opening lines").arg(host.count(kOpened)));
        if (!scene.openedAt().isEmpty()) {
            const qint64 due = plan.latest ? kLatestMs : kSettleMs;
            const qint64 at = scene.openedAt().first();
            expect(at >= scene.startAt + due && at <= scene.hostModeSeenAt + due + kLateMs,
                   QStringLiteral("opened at %1 ms, due at %2 s").arg(at - scene.startAt).arg(due / 1000));
        }

        // What each device, catcher and the uplink's card got: what the plan says, when it says.
        const QMap<QString, QList<qint64>> got = arrivals(scene);
        for (auto it = got.constBegin(); it != got.constEnd(); ++it) {
            QList<qint64> times = it.value();
            std::sort(times.begin(), times.end());
            const QVector<When> wanted = plan.arrivals.value(it.key());
            if (times.size() != wanted.size()) {
                faults << QStringLiteral("%1 got %2 at %3 ms, %4 expected")
                              .arg(it.key())
                              .arg(times.size())
                              .arg(relative(scene, times))
                              .arg(wanted.size());
                continue;
            }
            for (int i = 0; i < times.size(); ++i) {
                const QPair<qint64, qint64> bounds = window(scene, wanted.at(i));
                expect(bounds.first >= 0 && times.at(i) >= bounds.first && times.at(i) <= bounds.second,
                       QStringLiteral("%1: at %2 ms, not %3 (%4 to %5 ms)")
                           .arg(it.key())
                           .arg(times.at(i) - scene.startAt)
                           .arg(whenText(wanted.at(i)))
                           .arg(bounds.first - scene.startAt)
                           .arg(bounds.second - scene.startAt));
            }
        }
        for (auto it = plan.arrivals.constBegin(); it != plan.arrivals.constEnd(); ++it)
            expect(got.contains(it.key()), QStringLiteral("the scene has no %1").arg(it.key()));

        // Byte for byte, and each packet to its network's broadcast.
        const auto allAre = [](const QList<QByteArray>& data, const QByteArray& command) {
            return std::all_of(data.begin(), data.end(), [&](const QByteArray& bytes) { return bytes == command; });
        };
        expect(allAre(scene.hallUdp->data, kDeviceCommand) && allAre(scene.hallTcp->received(), kDeviceCommand)
                   && allAre(scene.namedTcp->received(), kNamedCommand)
                   && (!scene.farUdp
                       || (allAre(scene.farUdp->data, kDeviceCommand) && allAre(scene.farTcp->received(), kDeviceCommand))),
               QStringLiteral("a device got other bytes than its command"));
        const QMap<QString, QString> broadcasts = {{kHallCatcher, QStringLiteral("10.77.0.255")},
                                                   {kUplinkCatcher, QStringLiteral("10.99.0.255")},
                                                   {kTunnelCatcher, QStringLiteral("10.66.0.255")}};
        for (auto it = scene.catchers.constBegin(); it != scene.catchers.constEnd(); ++it) {
            for (const QHostAddress& destination : qAsConst(it.value()->destinations))
                expect(destination.toString() == broadcasts.value(it.key()),
                       QStringLiteral("%1 caught a packet sent to %2").arg(it.key(), destination.toString()));
        }

        // The TCP command to the device behind the router tried out of a gateway's card.
        for (auto it = scene.gatewayCards.constBegin(); it != scene.gatewayCards.constEnd(); ++it) {
            const QList<qint64> syns = synsOn(*it.value());
            if (plan.firstSyn.contains(it.key())) {
                const When when = plan.firstSyn.value(it.key());
                const QPair<qint64, qint64> bounds = window(scene, when);
                expect(!syns.isEmpty() && syns.first() >= bounds.first && syns.first() <= bounds.second,
                       QStringLiteral("SYNs to the far device on the %1 at %2 ms, expected %3")
                           .arg(it.key(), relative(scene, syns), whenText(when)));
            } else {
                expect(syns.isEmpty(),
                       QStringLiteral("SYNs to the far device on the %1 at %2 ms").arg(it.key(), relative(scene, syns)));
            }
        }

        if (plan.todaysOrder)
            faults << orderFaults(scene);

        for (const QString& line : plan.once)
            expect(host.count(line) == 1, QStringLiteral("'%1' logged %2 times").arg(line).arg(host.count(line)));
        for (auto it = plan.times.constBegin(); it != plan.times.constEnd(); ++it)
            expect(host.count(it.key()) == it.value(),
                   QStringLiteral("'%1' logged %2 times, %3 expected").arg(it.key()).arg(host.count(it.key())).arg(it.value()));
        for (const QString& line : plan.absent)
            expect(!log.contains(line), QStringLiteral("'%1' logged").arg(line));
        faults << endOfWatchFaults(scene, log);
        return faults;
    }

    // The list's order: the local command, the hall device's, the far device's, the named one;
    // each device's TCP command started before its UDP one; the terminals' packets after all of
    // them, in the program's order of the terminals.
    QStringList orderFaults(const Scene& scene) const
    {
        QStringList faults;
        const auto first = [](const QList<qint64>& times) { return times.isEmpty() ? qint64(-1) : times.first(); };
        const qint64 opened = first(scene.openedAt());
        const qint64 hallUdp = first(scene.hallUdp->times);
        // A TCP command is started before its row's UDP one, which does not wait for the
        // connect: its connection comes first, its bytes may come after the datagram.
        const qint64 hallTcp = first(scene.hallTcp->connectedAt());
        const qint64 farUdp = scene.farUdp ? first(scene.farUdp->times) : hallUdp;
        const qint64 farTcp = scene.farTcp ? first(scene.farTcp->connectedAt()) : hallTcp;
        const qint64 named = first(scene.namedTcp->receivedAt());
        const auto notBefore = [&](qint64 later, qint64 earlier, const QString& what) {
            if (later < 0 || earlier < 0 || later + kSameTurnMs < earlier)
                faults << what + QStringLiteral(" (%1 ms, %2 ms)").arg(later - scene.startAt).arg(earlier - scene.startAt);
        };
        notBefore(hallUdp, opened, QStringLiteral("the hall device's UDP command before the local one"));
        notBefore(farUdp, hallUdp, QStringLiteral("the far device's UDP command before the hall device's"));
        notBefore(hallUdp, hallTcp, QStringLiteral("the hall device's TCP connection after its UDP command"));
        notBefore(farUdp, farTcp, QStringLiteral("the far device's TCP connection after its UDP command"));
        notBefore(named, farUdp, QStringLiteral("the named device's command before the far device's"));
        const DatagramDevice& hall = *scene.catchers.value(kHallCatcher);
        QStringList caught;
        for (int i = 0; i < hall.data.size(); ++i) {
            caught << terminalOf(scene, hall.data.at(i));
            notBefore(hall.times.at(i), farUdp, QStringLiteral("a terminal's packet before the far device's command"));
        }
        QStringList names;
        for (const Terminal& terminal : scene.terminals)
            names << terminal.name;
        if (caught != names)
            faults << QStringLiteral("the hall caught the packets of [%1], expected [%2]")
                          .arg(caught.join(QStringLiteral(", ")), names.join(QStringLiteral(", ")));
        return faults;
    }

    // The end of the watch names what was not delivered, once, when the watch ends; nothing
    // when everything was.
    QStringList endOfWatchFaults(const Scene& scene, const QString& log) const
    {
        const Plan& plan = scene.plan;
        const QStringList lines = endOfWatchLines(log);
        if (plan.undelivered.isEmpty()) {
            if (lines.isEmpty())
                return {};
            return {QStringLiteral("logged: ") + lines.join(QStringLiteral(" / "))};
        }
        const QString head = QStringLiteral("启动%1秒后仍有%2条开馆指令或网络唤醒未送达，不再等待：")
                                 .arg(plan.watchSeconds)
                                 .arg(plan.undelivered.size());
        if (lines.size() != 1 || !lines.first().contains(head))
            return {QStringLiteral("%1 end-of-watch lines (%2), expected one with '%3'")
                        .arg(lines.size())
                        .arg(lines.join(QStringLiteral(" / ")), head)};
        QStringList faults;
        const qint64 due = plan.watchSeconds * 1000;
        if (scene.endLineSeenAt < scene.startAt + due || scene.endLineSeenAt > scene.hostModeSeenAt + due + kLateMs)
            faults << QStringLiteral("the end of the watch logged at %1 ms, due at %2 s")
                          .arg(scene.endLineSeenAt - scene.startAt)
                          .arg(plan.watchSeconds);
        const QStringList items = lines.first().mid(lines.first().indexOf(head) + head.size()).trimmed().split(QStringLiteral("；"));
        if (items.size() != plan.undelivered.size())
            faults << QStringLiteral("the end of the watch names %1 things: %2").arg(items.size()).arg(lines.first());
        for (const QString& what : plan.undelivered) {
            int naming = 0;
            for (const QString& item : items) {
                if (item.contains(what)) {
                    ++naming;
                    if (item.indexOf(QStringLiteral("（"), item.indexOf(what) + what.size()) < 0
                        || !item.contains(QStringLiteral("）")))
                        faults << QStringLiteral("no reason given for %1: %2").arg(what, item);
                }
            }
            if (naming != 1)
                faults << QStringLiteral("the end of the watch names %1 %2 times: %3").arg(what).arg(naming).arg(lines.first());
        }
        return faults;
    }

    static QStringList endOfWatchLines(const QString& log)
    {
        QStringList lines;
        for (const QString& line : log.split(QLatin1Char('\n'))) {
            if (line.contains(kUndelivered) && line.contains(kNoLongerWaiting))
                lines << line;
        }
        return lines;
    }

};

}  // namespace routedopening
