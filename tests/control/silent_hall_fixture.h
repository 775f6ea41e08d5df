#pragma once

// Hosts beside devices across the hall's router that drop everything until they "come back", in
// real time: the real program in host mode, each on a PC of its own on the hall's LAN with its
// route to 10.88.0.0/24 through a router PC that drops all of it (and tells the test when each SYN
// came). This test's namespace on the LAN plays the panel and the live devices. A scene is one
// host, its own silent device (10.88.0.x, x its host's last byte) and what it is sent; scenes run
// side by side, each taking its steps as they come due.
#include "hall_box_fixture.h"
#include "packet_drop.h"
#include "pty_pair.h"
#include "tcp_device.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace silenthall {

using hallbox::QuorvanePc;

constexpr int kPanelByte = 1;
constexpr int kRouterByte = 250;
constexpr quint16 kCommandPort = 6123;

const QString kHostMode = QStringLiteral("主机模式");
const QString kCommandServerUp = QStringLiteral("UDP服务器启动成功");
const QString kOpened = QStringLiteral("展馆开启完毕");
const QString kRelayAccepted = QStringLiteral("tcp端口5000接收到一个新的连接!");
// One line per TCP command on a connection of its own, whatever the command does.
const QString kSent = QStringLiteral("发送指令关所有电源成功！");
const QString kFailed = QStringLiteral("发送指令关所有电源失败！");
const QStringList kWatchedLines = {kHostMode, kCommandServerUp, kOpened, kRelayAccepted, kSent, kFailed};

// A connect waits 30 s; given up no sooner than this after its first SYN (a coarse timer may
// fire 5% early).
constexpr qint64 kConnectAtLeastMs = 28000;

inline QString silentAddress(int lastByte)
{
    return QStringLiteral("10.88.0.%1").arg(lastByte);
}

// A forward row: bits as T_Forward has them, its TCP and its UDP destination (empty: none), and
// up to two commands.
inline QString forwardRow(const QString& name, int bits, const QString& tcp, quint16 tcpPort, const QString& udp,
                          quint16 udpPort, const QStringList& commands)
{
    return QStringLiteral("insert into T_Forward(forward_name, function_number, tcp_address, tcp_port, udp_address, "
                          "udp_port, forward_cmd, forward_cmd2) values('%1', %2, '%3', %4, '%5', %6, '%7', '%8')")
        .arg(name)
        .arg(bits)
        .arg(tcp)
        .arg(tcpPort)
        .arg(udp)
        .arg(udpPort)
        .arg(commands.value(0), commands.value(1));
}

inline QString joined(const QList<QByteArray>& list, bool hex = false)
{
    QStringList texts;
    for (const QByteArray& bytes : list)
        texts << (hex ? QString::fromLatin1(bytes.toHex(' ')) : QString::fromLatin1(bytes));
    return texts.join(QStringLiteral(", "));
}

// "within [low, high]", or the fault with the figure.
inline QString outside(const QString& what, qint64 value, qint64 low, qint64 high)
{
    if (value >= low && value <= high)
        return QString();
    return QStringLiteral("%1 = %2 ms, expected %3 to %4 ms").arg(what).arg(value).arg(low).arg(high);
}

// The router between the hall and the silent devices: forwards nothing, and notes when each SYN
// to them came, by destination.
class SilentRouter
{
public:
    SilentRouter(HallNetwork& network, const QElapsedTimer& clock) : m_clock(clock)
    {
        QString error;
        m_pc = network.addPc({HallNetwork::address(kRouterByte)}, &error);
        if (m_pc < 0 || !packetdrop::nft(network, m_pc,
                                         "add table inet qvrouter\n"
                                         "add chain inet qvrouter pre { type filter hook prerouting priority -300; "
                                         "policy accept; }\n"
                                         "add set inet qvrouter back { type ipv4_addr; }\n"
                                         "add rule inet qvrouter pre ip daddr 10.88.0.0/24 ip daddr != @back drop\n"))
            return;
        m_network = &network;
        network.insidePc(m_pc, [&] {
            m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
        });
        if (m_fd < 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { read(); });
    }

    ~SilentRouter()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool isWatching() const { return m_fd >= 0; }

    // A device behind the router, listening on the router's own PC: reached once brought back.
    std::unique_ptr<TcpDevice> deviceBehind(quint16 port) const
    {
        return std::make_unique<TcpDevice>(port, m_clock, m_network, m_pc);
    }

    // The device at that address is switched on: the router answers for it from now on.
    bool bringBack(const QString& address)
    {
        return QProcess::execute(QStringLiteral("nsenter"),
                                 m_network->inPc(m_pc, QStringLiteral("ip"),
                                                 {QStringLiteral("address"), QStringLiteral("add"),
                                                  address + QStringLiteral("/32"), QStringLiteral("dev"), QStringLiteral("lo")}))
                   == 0
               && packetdrop::nft(*m_network, m_pc,
                                  "add element inet qvrouter back { " + address.toLatin1() + " }\n");
    }

    // When each SYN to the address came.
    QList<qint64> synsTo(const QString& address) const { return m_syns.value(QHostAddress(address).toIPv4Address()); }

    // The first SYN to the address at or after `from`; -1 when none came.
    qint64 firstSynTo(const QString& address, qint64 from = 0) const
    {
        for (qint64 at : synsTo(address)) {
            if (at >= from)
                return at;
        }
        return -1;
    }

private:
    void read()
    {
        unsigned char packet[128];
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t size =
                ::recvfrom(m_fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (size < 0 && errno == EINTR)
                continue;
            if (size < 0)
                return;
            if (from.sll_pkttype == PACKET_OUTGOING || size < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP)
                continue;
            const int header = (packet[0] & 0x0F) * 4;
            if (size < header + 14)
                continue;
            const unsigned char flags = packet[header + 13];
            if (!(flags & 0x02) || (flags & 0x10))
                continue;
            quint32 destination = 0;
            std::memcpy(&destination, packet + 16, sizeof destination);
            m_syns[ntohl(destination)] << m_clock.elapsed();
        }
    }

    const QElapsedTimer& m_clock;
    HallNetwork* m_network = nullptr;
    int m_pc = -1;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QMap<quint32, QList<qint64>> m_syns;
};

// The hall's LAN with this test's namespace as the panel, and the router to the silent devices.
struct Hall
{
    bool create(QString* error)
    {
        if (!network.create(HallNetwork::address(kPanelByte), error))
            return false;
        router = std::make_unique<SilentRouter>(network, clock);
        if (!router->isWatching()) {
            *error = QStringLiteral("the router does not watch its SYNs");
            return false;
        }
        return true;
    }

    HallNetwork network;
    QElapsedTimer clock;
    std::unique_ptr<SilentRouter> router;
};

// One host on a PC of its own whose route to the silent devices goes through the router; what
// it logged and when this test first saw each watched line. A scene takes its steps as they come
// due and is over once it has seen what it waits for (or its time is up).
class Scene
{
public:
    Scene(Hall& hall, const QString& name, int lastByte) : m_hall(hall), m_name(name), m_byte(lastByte) {}
    virtual ~Scene() = default;

    QString name() const { return m_name; }
    QString address() const { return HallNetwork::address(m_byte); }
    QString silent() const { return silentAddress(m_byte); }
    QuorvanePc& host() { return *m_host; }
    bool isOver() const { return m_over; }

    bool build(QString* error)
    {
        m_pc = m_hall.network.addPc({address()}, error);
        if (m_pc < 0)
            return false;
        if (QProcess::execute(QStringLiteral("nsenter"),
                              m_hall.network.inPc(m_pc, QStringLiteral("ip"),
                                                  {QStringLiteral("route"), QStringLiteral("add"),
                                                   QStringLiteral("10.88.0.0/24"), QStringLiteral("via"),
                                                   HallNetwork::address(kRouterByte)}))
            != 0) {
            *error = QStringLiteral("no route to the silent devices");
            return false;
        }
        m_host = std::make_unique<QuorvanePc>(m_name);
        if (!m_host->install(m_hall.network, m_pc, error))
            return false;
        if (!m_host->sql(QStringList{QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0)} + rows(), error))
            return false;
        m_forwardRows = m_host
                            ->firstRow(QStringLiteral("select group_concat(forward_name, '|') from "
                                                      "(select forward_name from T_Forward order by rowid)"))
                            .value(0)
                            .toString()
                            .split(QLatin1Char('|'), Qt::SkipEmptyParts);
        if (m_forwardRows.isEmpty()) {
            *error = QStringLiteral("no forward rows");
            return false;
        }
        return m_host->startBus(error);
    }

    bool start(QString* error)
    {
        m_startAt = m_hall.clock.elapsed();
        return m_host->start(error);
    }

    // The operation code that runs the forward row of that name: its place among all rows.
    QByteArray codeOf(const QString& row) const
    {
        const int position = m_forwardRows.indexOf(row);
        return QByteArrayLiteral("FORW") + QByteArray::number(position, 16).rightJustified(4, '0') + "##";
    }

    void advance()
    {
        if (m_over)
            return;
        const qint64 now = m_hall.clock.elapsed();
        const QString log = m_host->output();
        for (const QString& line : kWatchedLines) {
            QList<qint64>& times = m_seen[line];
            for (int n = log.count(line); times.size() < n;)
                times << now;
        }
        step(now);
        m_over = isDone(now);
    }

    // What the scene got wrong, one line each; its figures in `figures`.
    virtual QStringList faults(QStringList* figures) = 0;

protected:
    virtual QStringList rows() = 0;
    virtual void step(qint64 now) = 0;
    virtual bool isDone(qint64 now) = 0;

    // When this test first saw the line; when it saw each of its occurrences.
    qint64 seenAt(const QString& line) const { return m_seen.value(line).value(0, -1); }
    QList<qint64> seenTimes(const QString& line) const { return m_seen.value(line); }
    int count(const QString& line) { return m_host->count(line); }
    const QElapsedTimer& clock() const { return m_hall.clock; }
    const SilentRouter& router() const { return *m_hall.router; }
    // The scene's silent device is switched on: the router answers for it from now on.
    bool bringSilentBack() { return m_hall.router->bringBack(silent()); }

    static void check(QStringList& faults, const QString& fault)
    {
        if (!fault.isEmpty())
            faults << fault;
    }

    // A datagram from the panel to the host's UDP 6123.
    bool sendCommand(const QByteArray& command)
    {
        QUdpSocket socket;
        return socket.writeDatagram(command, QHostAddress(address()), kCommandPort) == command.size();
    }

    // The silent device was tried and its connect given up that many times, each no sooner than
    // its limit after the one before, with its line; each live TCP command logged as sent.
    QStringList connectFaults(qint64 firstSyn, int liveTcpCommands, int failures = 1)
    {
        QStringList faults;
        if (firstSyn < 0)
            return {QStringLiteral("no SYN reached the router: the silent device was never tried")};
        if (count(kFailed) != failures)
            faults << QStringLiteral("'%1' logged %2 times, %3 expected").arg(kFailed).arg(count(kFailed)).arg(failures);
        qint64 tried = firstSyn;
        for (qint64 failed : seenTimes(kFailed)) {
            if (failed < tried + kConnectAtLeastMs)
                faults << QStringLiteral("the silent device's connect given up %1 ms after it was tried").arg(failed - tried);
            tried = failed;
        }
        if (count(kSent) != liveTcpCommands)
            faults << QStringLiteral("'%1' logged %2 times, %3 expected").arg(kSent).arg(count(kSent)).arg(liveTcpCommands);
        return faults;
    }

    Hall& m_hall;
    QString m_name;
    int m_byte;
    int m_pc = -1;
    std::unique_ptr<QuorvanePc> m_host;
    // Every forward row's name, in the catalogue's order.
    QStringList m_forwardRows;
    qint64 m_startAt = -1;
    QMap<QString, QList<qint64>> m_seen;
    bool m_over = false;
};


// Waits for the scene to be over, then reports its figures and faults, and that its host ended
// cleanly.
inline void checkWhenOver(Scene& scene, int maxMs)
{
    QVERIFY2(QTest::qWaitFor([&] { return scene.isOver(); }, maxMs), qPrintable(scene.name()));
    QStringList figures;
    const QStringList faults = scene.faults(&figures);
    qInfo().noquote() << scene.name() + QStringLiteral(": ") + figures.join(QStringLiteral("; "));
    if (!faults.isEmpty())
        qWarning().noquote() << scene.name() << QStringLiteral("printed:\n") + scene.host().output();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    QVERIFY2(scene.host().stop(), "did not end cleanly; the end of its output is above");
}

// The scenes of one test program: their hosts made in turn, then started within a moment of each
// other so that they overlap, and each advanced every 50 ms until it is over.
class Stage
{
public:
    bool start(Hall& hall, const std::vector<Scene*>& scenes, QString* error)
    {
        m_scenes = scenes;
        for (Scene* scene : m_scenes) {
            if (!scene->build(error))
                return named(*scene, error);
        }
        hall.clock.start();
        for (Scene* scene : m_scenes) {
            if (!scene->start(error))
                return named(*scene, error);
        }
        QObject::connect(&m_pace, &QTimer::timeout, [this] {
            for (Scene* scene : m_scenes)
                scene->advance();
        });
        m_pace.start(50);
        return true;
    }

    void stop()
    {
        m_pace.stop();
        for (Scene* scene : m_scenes)
            scene->host().stop();
    }

private:
    static bool named(Scene& scene, QString* error)
    {
        *error = scene.name() + QStringLiteral(": ") + *error;
        return false;
    }

    std::vector<Scene*> m_scenes;
    QTimer m_pace;
};

// A real serial line: the host opens the near end of a pseudo-terminal pair; what reaches the far
// end is kept, with when its first and its last bytes came.
class SerialLine
{
public:
    bool open(const QElapsedTimer& clock, QString* error)
    {
        if (!m_pair.start(error))
            return false;
        m_far = std::make_unique<QSerialPort>(m_pair.far());
        if (!m_far->open(QIODevice::ReadWrite)) {
            *error = QStringLiteral("cannot open the serial line's far end");
            return false;
        }
        QObject::connect(m_far.get(), &QSerialPort::readyRead, [this, &clock] {
            lastAt = clock.elapsed();
            if (firstAt < 0)
                firstAt = lastAt;
            bytes += m_far->readAll();
        });
        return true;
    }

    // The host's setting that points it at the near end.
    QString setting() const { return QuorvanePc::textSetting(QStringLiteral("Serial_Port"), m_pair.near()); }

    QByteArray bytes;
    qint64 firstAt = -1;
    qint64 lastAt = -1;

private:
    PtyPair m_pair;
    std::unique_ptr<QSerialPort> m_far;
};

}  // namespace silenthall
