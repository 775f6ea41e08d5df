// Wake-on-LAN of a large hall on a slow card, the real program in host mode: 1,000 terminals on a
// /22, the host's card paced to 100 kbit/s inside its PC (about 12 s for the burst), and a PC on
// the hall's LAN that catches every packet and plays the panel. Two hosts side by side, each on a
// LAN of its own; the burst is the start's own opening.
//
// A datagram 2 s into the burst is carried out at once (its forward row sends to a device on the
// host's own PC, so nothing of it waits on the card), and the burst still wakes every terminal
// once. A close 3 s into the burst is taken at once and ends it: only what the kernel already
// holds still goes, and one line tells how many packets did not; an opening after the close wakes
// every terminal again.
//
// A third host has an uplink card beside the hall's that is up and takes nothing (paced to 8 bit/s),
// 40 terminals without an address (their packets go out of every card) ahead of the 1,000: the
// hall's card still wakes all 1,000 at the start and again at an operator's opening 50 s in; a
// line names the stuck card, and the end of the start's (shortened) watch names what it held.
//
// A fourth host has a second card beside the hall's, paced to 32 kbit/s (about 11 s for the 300
// terminals beyond it; the hall's card wakes its 200 at once), whose far end loses its link 2 s
// into that card's burst and gets it back 3 s later. One line names the card and how many of its
// packets it did not write; the start's opening sends those once the link is back. The twenty or
// so the kernel held when the link went are lost unknown, so at least 270 of the 300 are woken
// within 40 s of the start, none twice, and the hall's 200 once each.
//
// Two more hosts have hall0 (a /16, 200 terminals) beside slw0 (a /23 paced to 32 kbit/s, 300
// terminals), each network with a catcher of its own. On one, slw0 loses its link and its address
// 2 s into its burst (as a network manager drops the address on carrier loss), gets its link back
// 3 s later and its address 20 s after that; on the other, slw0 is removed 2 s into its burst and
// made again under its name 5 s later. Either way, what slw0 did not write waits for slw0 back
// on its own network: nothing of slw0's terminals reaches hall0's network, at least 270 of them are
// woken within 70 s of the start, none twice, and the host writes fewer than 300 lines from the
// loss until the packets have gone again (one for the loss, one for the return, one per packet).
#include "hall_box_fixture.h"
#include "timed_log.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QSet>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/socket.h>

using hallbox::QuorvanePc;
using hallbox::wakePacket;

namespace {

constexpr int kTerminals = 1000;
const QString kHostAddress = QStringLiteral("10.77.0.1");
const QString kPanelAddress = QStringLiteral("10.77.3.254");
constexpr quint16 kCommandPort = 6123;
constexpr quint16 kWakeOnLanPort = 45676;
constexpr quint16 kLocalPort = 47301;
const QByteArray kDone = QByteArrayLiteral("DONE");

const QString kOpenedLine = QStringLiteral("展馆开启完毕");
const QString kCloseLine = QStringLiteral("一键闭馆");
const QString kWakeFailedLine = QStringLiteral("网络唤醒智能终端失败");
const QString kWakeAbortedLine = QStringLiteral("网络唤醒发送中止");
const QRegularExpression kStuckCardLine(
    QStringLiteral("网络唤醒发送中止：网卡(\\S+)已(\\d+)秒未能发出数据包（(.*)），(\\d+)个网络唤醒未发送"));
const QRegularExpression kLinkLostLine(QStringLiteral("网络唤醒发送中止：网卡(\\S+)连接已断开，(\\d+)个网络唤醒未发送"));
const QRegularExpression kWatchEndLine(QStringLiteral("启动.*后仍有(\\d+)条开馆指令或网络唤醒未送达"));
const QRegularExpression kOpeningCutLine(QStringLiteral("收到闭馆指令，开馆中止：(\\d+)行开馆指令、(\\d+)个网络唤醒不再发送"));

// When the panel acts, counted from the burst's first packet.
constexpr qint64 kDatagramIntoBurstMs = 2000;
constexpr qint64 kCloseIntoBurstMs = 3000;
// A datagram is carried out, and a close taken, within these.
constexpr qint64 kCarriedOutMs = 500;
constexpr qint64 kTakenMs = 1000;
// A burst is over once the card has been quiet this long.
constexpr qint64 kQuietMs = 3000;
// The card takes about 12 s for a whole burst; one that took much less was not paced.
constexpr qint64 kPacedBurstMs = 8000;
// Packets of a burst cut 3 s in: what went by then and what the kernel held, far from them all.
constexpr int kCutBurstAtMost = 800;
// Beside a stuck uplink: terminals without an address; when the hall's card has woken every
// terminal of the start's opening (5 s in) and of an operator's opening; the start's watch.
constexpr int kUnaddressed = 40;
constexpr qint64 kStartWokenByMs = 15000;
constexpr qint64 kOperatorOpeningAtMs = 50000;
constexpr qint64 kOperatorWokenWithinMs = 10000;
constexpr int kStartWatchSeconds = 90;
// A card whose link goes in the burst: the hall's terminals and those beyond the second card, on a
// network of its own; when its link goes, counted from its burst's first packet, and for how long.
// At least so many of its terminals are woken by then, counted from the start.
constexpr int kHallTerminals = 200;
constexpr int kFarTerminals = 300;
const QString kFarHostAddress = QStringLiteral("10.78.0.1");
const QString kFarPanelAddress = QStringLiteral("10.78.3.254");
const QString kFarCard = QStringLiteral("eth1");
constexpr qint64 kLinkLostIntoBurstMs = 2000;
constexpr qint64 kLinkLostForMs = 3000;
constexpr int kFarWokenAtLeast = 270;
constexpr qint64 kFarWokenByMs = 40000;
// hall0 and slw0: their networks, and when slw0's link, address or whole card come back.
const QString kHallCard = QStringLiteral("hall0");
const QString kSlowCard = QStringLiteral("slw0");
const QString kHallNetwork = QStringLiteral("10.77.0.1/16");
const QString kSlowNetwork = QStringLiteral("10.78.0.1/23");
const QString kSlowCatcherAddress = QStringLiteral("10.78.1.254/23");
constexpr qint64 kAddressBackAfterLinkMs = 20000;
constexpr qint64 kCardBackAfterMs = 5000;
constexpr qint64 kSlowWokenByMs = 70000;
// From the loss until the packets have gone again: one line for the loss, one for the return and
// one per packet sent, far from the lines of a host that writes per terminal and look.
constexpr int kLinesMeanwhileBelow = 300;
constexpr qint64 kResentWithinMs = 15000;

QString terminalAddress(int i)
{
    return QStringLiteral("10.77.%1.%2").arg(i / 250).arg(2 + i % 250);
}

QString terminalMac(int i)
{
    return QStringLiteral("02:00:00:77:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
}

QString unaddressedMac(int i)
{
    return QStringLiteral("02:00:00:99:00:%1").arg(i, 2, 16, QLatin1Char('0'));
}

// Without an address, named U0, U1, ...
QString unaddressedRow(int i)
{
    return QStringLiteral("insert into T_Terminal(terminal_name, mac, ipv4_adress, ipv4) values('U%1', '%2', '', 0)")
        .arg(i)
        .arg(unaddressedMac(i));
}

QString terminalRow(const QString& name, const QString& mac, const QString& address)
{
    return QStringLiteral("insert into T_Terminal(terminal_name, mac, ipv4_adress, ipv4) values('%1', '%2', '%3', %4)")
        .arg(name, mac, address)
        .arg(QHostAddress(address).toIPv4Address());
}

QString terminalRow(int i)
{
    return terminalRow(QStringLiteral("T%1").arg(i), terminalMac(i), terminalAddress(i));
}

// Beyond the second card, named F0, F1, ...
QString farAddress(int i)
{
    return QStringLiteral("10.78.%1.%2").arg(i / 250).arg(2 + i % 250);
}

QString farMac(int i)
{
    return QStringLiteral("02:00:00:78:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
}

bool runInPc(const HallNetwork& network, int pc, const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("nsenter"), network.inPc(pc, program, arguments));
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << process.readAll();
    return ok;
}

// What a scenario got wrong, one line each, with its figures.
class Faults
{
public:
    void expect(bool ok, const QString& what)
    {
        if (!ok)
            lines << what;
    }

    QStringList lines;
};

// One host with its hall: the host's PC with its paced card, the panel's PC that catches every
// Wake-on-LAN packet, and a device on the host's own PC that its operation sends to.
struct Scene
{
    enum Panel { DatagramInBurst, CloseInBurst, StuckUplink, LinkLostInBurst, AddressLostInBurst, CardRemovedInBurst };

    // slw0 beside hall0, each network with a catcher of its own.
    bool slowCard() const { return panel == AddressLostInBurst || panel == CardRemovedInBurst; }

    Scene(const QString& sceneName, Panel what) : name(sceneName), panel(what) {}

    QString name;
    Panel panel;
    int hostPc = -1;
    int panelPc = -1;
    std::unique_ptr<QuorvanePc> host;
    std::unique_ptr<TimedLog> log;
    std::unique_ptr<DatagramDevice> local;
    QUdpSocket catcher;
    QList<QByteArray> packets;
    QList<qint64> times;
    // When the panel sent what it sends, and how many packets were in then.
    qint64 datagramAt = -1;
    qint64 closeAt = -1;
    qint64 reopenAt = -1;
    int caughtAtDatagram = -1;
    int caughtAtClose = -1;
    int caughtAtReopen = -1;
    // When the program was started; when the second card's first packet came, and when its link
    // went (with how many of its packets were in then) and came back.
    qint64 startedAt = -1;
    qint64 farBurstAt = -1;
    qint64 linkLostAt = -1;
    qint64 linkBackAt = -1;
    int farCaughtAtLinkLoss = -1;
    // slw0's scenes: its network's catcher and what it caught; when slw0 came back on its network
    // (its address, or the card made again).
    QString slowLan;
    QUdpSocket slowCatcher;
    QList<QByteArray> slowPackets;
    QList<qint64> slowTimes;
    qint64 backOnNetworkAt = -1;

    qint64 quietFor(qint64 now) const { return times.isEmpty() ? 0 : now - times.last(); }
};

}  // namespace

class TestHostWakeBurst : public QObject
{
    Q_OBJECT
private:
    HallNetwork m_network;
    QElapsedTimer m_clock;
    QTimer m_driver;
    std::vector<std::unique_ptr<Scene>> m_scenes;
    QSet<QByteArray> m_expected;
    // The packets of the terminals beyond the second card, and of the hall's beside them.
    QSet<QByteArray> m_far;
    QSet<QByteArray> m_hallBesideFar;

    Scene& scene(Scene::Panel panel)
    {
        for (auto& scene : m_scenes) {
            if (scene->panel == panel)
                return *scene;
        }
        Q_UNREACHABLE();
    }

    bool sendFromPanel(Scene& scene, const QByteArray& datagram)
    {
        bool sent = false;
        const bool inside = m_network.insidePc(scene.panelPc, [&] {
            QUdpSocket socket;
            sent = socket.writeDatagram(datagram, QHostAddress(kHostAddress), kCommandPort) == datagram.size();
        });
        return inside && sent;
    }

    void takeCaught(Scene& scene)
    {
        while (scene.catcher.hasPendingDatagrams()) {
            const QByteArray packet = scene.catcher.receiveDatagram().data();
            const qint64 now = m_clock.elapsed();
            if (scene.farBurstAt < 0 && m_far.contains(packet))
                scene.farBurstAt = now;
            scene.packets << packet;
            scene.times << now;
        }
        while (scene.slowCard() && scene.slowCatcher.hasPendingDatagrams()) {
            const QByteArray packet = scene.slowCatcher.receiveDatagram().data();
            const qint64 now = m_clock.elapsed();
            if (scene.farBurstAt < 0 && m_far.contains(packet))
                scene.farBurstAt = now;
            scene.slowPackets << packet;
            scene.slowTimes << now;
        }
    }

    int farCaught(const Scene& scene) const
    {
        int caught = 0;
        for (const QByteArray& packet : scene.packets)
            caught += m_far.contains(packet) ? 1 : 0;
        return caught;
    }

    // The second card's link goes 2 s into its burst and comes back 3 s later: its far end goes
    // down and up, as a cable pulled out at the switch and put back.
    void driveLinkLoss(Scene& scene, qint64 now)
    {
        if (scene.farBurstAt < 0)
            return;
        if (scene.linkLostAt < 0 && now >= scene.farBurstAt + kLinkLostIntoBurstMs) {
            scene.farCaughtAtLinkLoss = farCaught(scene);
            scene.linkLostAt = now;
            if (!m_network.setCardCarrier(scene.hostPc, 1, false))
                qWarning() << "the second card's link did not go";
        }
        if (scene.linkLostAt >= 0 && scene.linkBackAt < 0 && now >= scene.linkLostAt + kLinkLostForMs) {
            scene.linkBackAt = now;
            if (!m_network.setCardCarrier(scene.hostPc, 1, true))
                qWarning() << "the second card's link did not come back";
        }
    }

    // slw0 loses its link and its address 2 s into its burst, gets its link back 3 s later and its
    // address 20 s after that; or it is removed 2 s into its burst and made again under its name
    // 5 s later, with its address and its pace.
    void driveSlowCard(Scene& scene, qint64 now)
    {
        if (scene.farBurstAt < 0)
            return;
        if (scene.linkLostAt < 0 && now >= scene.farBurstAt + kLinkLostIntoBurstMs) {
            scene.farCaughtAtLinkLoss = scene.slowPackets.size();
            scene.linkLostAt = now;
            const bool lost = scene.panel == Scene::AddressLostInBurst
                                  ? m_network.setCardCarrier(scene.hostPc, 1, false)
                                        && runInPc(m_network, scene.hostPc, QStringLiteral("ip"),
                                                   {"address", "del", kSlowNetwork, "dev", kSlowCard})
                                  : runInPc(m_network, scene.hostPc, QStringLiteral("ip"), {"link", "del", kSlowCard});
            if (!lost)
                qWarning() << scene.name << "slw0 was not lost";
        }
        if (scene.panel == Scene::AddressLostInBurst) {
            if (scene.linkLostAt >= 0 && scene.linkBackAt < 0 && now >= scene.linkLostAt + kLinkLostForMs) {
                scene.linkBackAt = now;
                if (!m_network.setCardCarrier(scene.hostPc, 1, true))
                    qWarning() << scene.name << "slw0's link did not come back";
            }
            if (scene.linkBackAt >= 0 && scene.backOnNetworkAt < 0 && now >= scene.linkBackAt + kAddressBackAfterLinkMs) {
                scene.backOnNetworkAt = now;
                if (!runInPc(m_network, scene.hostPc, QStringLiteral("ip"), {"address", "add", kSlowNetwork, "dev", kSlowCard}))
                    qWarning() << scene.name << "slw0's address did not come back";
            }
        } else if (scene.linkLostAt >= 0 && scene.backOnNetworkAt < 0 && now >= scene.linkLostAt + kCardBackAfterMs) {
            scene.backOnNetworkAt = now;
            if (!makeSlowCard(scene, QStringLiteral("qvwakeslw")))
                qWarning() << scene.name << "slw0 was not made again";
        }
    }

    // slw0 in the host's PC, on the slow network's LAN, with its address and its pace; its far
    // end in this namespace under `outside`.
    bool makeSlowCard(const Scene& scene, const QString& outside)
    {
        const QString pid = m_network.netnsPath(scene.hostPc).section(QLatin1Char('/'), 2, 2);
        QProcess add;
        add.start(QStringLiteral("ip"), {"link", "add", outside, "type", "veth", "peer", "name", kSlowCard, "netns", pid});
        QProcess join;
        const bool added = add.waitForFinished(30000) && add.exitCode() == 0;
        if (added)
            join.start(QStringLiteral("ip"), {"link", "set", outside, "master", scene.slowLan, "up"});
        return added && join.waitForFinished(30000) && join.exitCode() == 0
               && runInPc(m_network, scene.hostPc, QStringLiteral("ip"), {"address", "add", kSlowNetwork, "dev", kSlowCard})
               && runInPc(m_network, scene.hostPc, QStringLiteral("ip"), {"link", "set", kSlowCard, "up"})
               && runInPc(m_network, scene.hostPc, QStringLiteral("tc"),
                          {"qdisc", "add", "dev", kSlowCard, "root", "tbf", "rate", "32kbit", "burst", "1600", "limit",
                           "400000"});
    }

    // The panel's part: a datagram or a close into the burst; once the close is taken and the
    // card has gone quiet, an opening. What was caught meanwhile is taken in first, so that a
    // test held up for a moment does not find the card quiet when it was not.
    void drive()
    {
        for (auto& owned : m_scenes)
            takeCaught(*owned);
        const qint64 now = m_clock.elapsed();
        for (auto& owned : m_scenes) {
            Scene& scene = *owned;
            if (scene.panel == Scene::StuckUplink && scene.reopenAt < 0 && now >= kOperatorOpeningAtMs) {
                scene.caughtAtReopen = scene.packets.size();
                scene.reopenAt = now;
                if (!sendFromPanel(scene, QByteArrayLiteral("OPKG0101##")))
                    qWarning() << "the operator's opening did not go";
            }
            if (scene.panel == Scene::LinkLostInBurst) {
                driveLinkLoss(scene, now);
                continue;
            }
            if (scene.slowCard()) {
                driveSlowCard(scene, now);
                continue;
            }
            if (scene.times.isEmpty() || scene.panel == Scene::StuckUplink)
                continue;
            const qint64 burst = scene.times.first();
            if (scene.panel == Scene::DatagramInBurst && scene.datagramAt < 0 && now >= burst + kDatagramIntoBurstMs) {
                scene.caughtAtDatagram = scene.packets.size();
                scene.datagramAt = now;
                if (!sendFromPanel(scene, QByteArrayLiteral("FORW0000##")))
                    qWarning() << "the panel's datagram did not go";
            }
            if (scene.panel != Scene::CloseInBurst)
                continue;
            if (scene.closeAt < 0 && now >= burst + kCloseIntoBurstMs) {
                scene.caughtAtClose = scene.packets.size();
                scene.closeAt = now;
                if (!sendFromPanel(scene, QByteArrayLiteral("OPBG0101##")))
                    qWarning() << "the panel's close did not go";
            }
            if (scene.closeAt >= 0 && scene.reopenAt < 0 && scene.log->firstAt(kCloseLine) >= 0
                && scene.quietFor(now) >= kQuietMs) {
                scene.caughtAtReopen = scene.packets.size();
                scene.reopenAt = now;
                if (!sendFromPanel(scene, QByteArrayLiteral("OPKG0101##")))
                    qWarning() << "the panel's opening did not go";
            }
        }
    }

    // The packets caught in [from, to) by position; each terminal's once, and none other.
    void expectEveryTerminalOnce(Faults& faults, const Scene& scene, int from, int to, const QString& what)
    {
        const QList<QByteArray> caught = scene.packets.mid(from, to - from);
        const QSet<QByteArray> distinct(caught.cbegin(), caught.cend());
        faults.expect(caught.size() == kTerminals,
                      QStringLiteral("%1: %2 packets caught, %3 expected").arg(what).arg(caught.size()).arg(kTerminals));
        faults.expect(distinct == m_expected,
                      QStringLiteral("%1: %2 terminals woken, %3 packets of no terminal")
                          .arg(what)
                          .arg((distinct & m_expected).size())
                          .arg((distinct - m_expected).size()));
    }

    void report(const Scene& scene, const Faults& faults)
    {
        if (faults.lines.isEmpty())
            return;
        qWarning().noquote() << scene.name << QStringLiteral("printed (the packets' lines left out):\n")
                                                  + scene.host->output()
                                                        .split(QLatin1Char('\n'))
                                                        .filter(QRegularExpression(QStringLiteral("^(?!网络唤醒智能终端 |向)")))
                                                        .join(QLatin1Char('\n'));
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_network.create(QString(), &error), qPrintable(error));
        for (int i = 0; i < kTerminals; ++i)
            m_expected.insert(wakePacket(terminalMac(i)));
        QVERIFY(m_expected.size() == kTerminals);
        for (int i = 0; i < kFarTerminals; ++i)
            m_far.insert(wakePacket(farMac(i)));
        for (int i = 0; i < kHallTerminals; ++i)
            m_hallBesideFar.insert(wakePacket(terminalMac(i)));
        QVERIFY(m_far.size() == kFarTerminals && m_hallBesideFar.size() == kHallTerminals);
        QStringList rows = {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0), QStringLiteral("delete from T_Forward"),
                            QStringLiteral("delete from T_Terminal"),
                            // The operation FORW0000## sends to the device on the host's own PC.
                            QStringLiteral("insert into T_Forward(sn, forward_name, function_number, udp_address, udp_port, "
                                           "forward_cmd) values(1, 'panel', %1, '127.0.0.1', %2, '%3')")
                                .arg(0x10)
                                .arg(kLocalPort)
                                .arg(QString::fromLatin1(kDone)),
                            QStringLiteral("begin")};
        for (int i = 0; i < kTerminals; ++i)
            rows << terminalRow(i);
        rows << QStringLiteral("commit");

        m_scenes.push_back(std::make_unique<Scene>(QStringLiteral("a datagram in the burst"), Scene::DatagramInBurst));
        m_scenes.push_back(std::make_unique<Scene>(QStringLiteral("a close in the burst"), Scene::CloseInBurst));
        m_scenes.push_back(std::make_unique<Scene>(QStringLiteral("beside a stuck uplink"), Scene::StuckUplink));
        m_scenes.push_back(std::make_unique<Scene>(QStringLiteral("a card's link lost in the burst"), Scene::LinkLostInBurst));
        m_scenes.push_back(std::make_unique<Scene>(QStringLiteral("slw0 back without its address"), Scene::AddressLostInBurst));
        m_scenes.push_back(std::make_unique<Scene>(QStringLiteral("slw0 removed and made again"), Scene::CardRemovedInBurst));
        // The terminals without an address first: their packets meet the stuck card before any other goes.
        QStringList stuckRows = rows.mid(0, rows.indexOf(QStringLiteral("begin")) + 1);
        for (int i = 0; i < kUnaddressed; ++i)
            stuckRows << unaddressedRow(i);
        stuckRows += rows.mid(rows.indexOf(QStringLiteral("begin")) + 1);
        QStringList linkRows = rows.mid(0, rows.indexOf(QStringLiteral("begin")) + 1);
        for (int i = 0; i < kHallTerminals; ++i)
            linkRows << terminalRow(i);
        for (int i = 0; i < kFarTerminals; ++i)
            linkRows << terminalRow(QStringLiteral("F%1").arg(i), farMac(i), farAddress(i));
        linkRows << QStringLiteral("commit");
        int index = 0;
        for (auto& owned : m_scenes) {
            Scene& scene = *owned;
            const QString lan = QStringLiteral("qvwake%1").arg(index++);
            QVERIFY2(m_network.addLan(lan, &error), qPrintable(error));
            if (scene.panel == Scene::StuckUplink) {
                const QString uplink = QStringLiteral("qvwakeup");
                QVERIFY2(m_network.addLan(uplink, &error), qPrintable(error));
                scene.hostPc = m_network.addPcWithCards({{QStringLiteral("upl0"), uplink, {QStringLiteral("10.99.0.1/24")}},
                                                         {QStringLiteral("eth0"), lan, {kHostAddress + QStringLiteral("/22")}}},
                                                        &error);
                QVERIFY2(scene.hostPc >= 0, qPrintable(error));
                // Up, with its link, and takes a packet every couple of minutes: its queue and then
                // the sending socket's buffer fill, and stay full.
                QVERIFY(runInPc(m_network, scene.hostPc, QStringLiteral("tc"),
                                {"qdisc", "add", "dev", "upl0", "root", "tbf", "rate", "8bit", "burst", "1600", "limit",
                                 "400000"}));
            } else if (scene.slowCard()) {
                scene.slowLan = QStringLiteral("qvwakeslw%1").arg(index);
                QVERIFY2(m_network.addLan(scene.slowLan, &error), qPrintable(error));
                scene.hostPc = m_network.addPcWithCards({{kHallCard, lan, {kHallNetwork}}, {kSlowCard, scene.slowLan, {kSlowNetwork}}},
                                                        &error);
                QVERIFY2(scene.hostPc >= 0, qPrintable(error));
                QVERIFY(runInPc(m_network, scene.hostPc, QStringLiteral("tc"),
                                {"qdisc", "add", "dev", kSlowCard, "root", "tbf", "rate", "32kbit", "burst", "1600", "limit",
                                 "400000"}));
                const int slowCatcherPc = m_network.addPcWithCards(
                    {{QStringLiteral("eth0"), scene.slowLan, {kSlowCatcherAddress}}}, &error);
                QVERIFY2(slowCatcherPc >= 0, qPrintable(error));
                bool bound = false;
                QVERIFY(m_network.insidePc(slowCatcherPc, [&] {
                    bound = scene.slowCatcher.bind(QHostAddress::AnyIPv4, kWakeOnLanPort);
                }));
                QVERIFY(bound);
                const int bytes = 8 << 20;
                QVERIFY(::setsockopt(int(scene.slowCatcher.socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &bytes,
                                     sizeof bytes)
                        == 0);
                connect(&scene.slowCatcher, &QUdpSocket::readyRead, this, [this, &scene] { takeCaught(scene); });
            } else if (scene.panel == Scene::LinkLostInBurst) {
                const QString far = QStringLiteral("qvwakefar");
                QVERIFY2(m_network.addLan(far, &error), qPrintable(error));
                scene.hostPc = m_network.addPcWithCards({{QStringLiteral("eth0"), lan, {kHostAddress + QStringLiteral("/22")}},
                                                         {kFarCard, far, {kFarHostAddress + QStringLiteral("/22")}}},
                                                        &error);
                QVERIFY2(scene.hostPc >= 0, qPrintable(error));
                // About 28 packets a second, 11 s for the burst; the hall's card is not paced.
                QVERIFY(runInPc(m_network, scene.hostPc, QStringLiteral("tc"),
                                {"qdisc", "add", "dev", kFarCard, "root", "tbf", "rate", "32kbit", "burst", "1600", "limit",
                                 "400000"}));
            } else {
                scene.hostPc = m_network.addPcWithCards(
                    {{QStringLiteral("eth0"), lan, {kHostAddress + QStringLiteral("/22")}}}, &error);
                QVERIFY2(scene.hostPc >= 0, qPrintable(error));
            }
            // Beside a card whose link goes, the panel's PC is on both networks and catches both.
            // Beside hall0 the panel is on hall0's /16, where its broadcast reaches.
            QVector<PcCard> panelCards = {
                {QStringLiteral("eth0"), lan, {kPanelAddress + (scene.slowCard() ? QStringLiteral("/16") : QStringLiteral("/22"))}}};
            if (scene.panel == Scene::LinkLostInBurst)
                panelCards.append({QStringLiteral("eth1"), QStringLiteral("qvwakefar"), {kFarPanelAddress + QStringLiteral("/22")}});
            scene.panelPc = m_network.addPcWithCards(panelCards, &error);
            QVERIFY2(scene.panelPc >= 0, qPrintable(error));
            // About 87 packets a second. The queue holds more than the socket's send buffer, so
            // the card drops nothing: the sender meets a full buffer instead.
            if (scene.panel == Scene::DatagramInBurst || scene.panel == Scene::CloseInBurst)
                QVERIFY(runInPc(m_network, scene.hostPc, QStringLiteral("tc"),
                            {"qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "100kbit", "burst", "1600", "limit",
                             "400000"}));

            bool bound = false;
            QVERIFY(m_network.insidePc(scene.panelPc,
                                       [&] { bound = scene.catcher.bind(QHostAddress::AnyIPv4, kWakeOnLanPort); }));
            QVERIFY(bound);
            // Room for every packet of two bursts at once: none is lost here.
            const int bytes = 8 << 20;
            QVERIFY(::setsockopt(int(scene.catcher.socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes)
                    == 0);
            connect(&scene.catcher, &QUdpSocket::readyRead, this, [this, &scene] { takeCaught(scene); });
            scene.local = std::make_unique<DatagramDevice>(kLocalPort, m_clock, &m_network, scene.hostPc);
            QVERIFY(scene.local->isBound());

            scene.host = std::make_unique<QuorvanePc>(scene.name);
            QVERIFY2(scene.host->install(m_network, scene.hostPc, &error), qPrintable(error));
            const QStringList& sceneRows = scene.panel == Scene::StuckUplink                         ? stuckRows
                                           : scene.panel == Scene::LinkLostInBurst || scene.slowCard() ? linkRows
                                                                                                       : rows;
            QVERIFY2(scene.host->sql(sceneRows, &error), qPrintable(error));
            if (scene.panel == Scene::StuckUplink)
                scene.host->setEnvironment(QStringLiteral("QV_START_WATCH_SECONDS"), QString::number(kStartWatchSeconds));
            QVERIFY2(scene.host->startBus(&error), qPrintable(error));
        }

        m_clock.start();
        for (auto& scene : m_scenes) {
            scene->startedAt = m_clock.elapsed();
            QVERIFY2(scene->host->start(&error), qPrintable(error));
            scene->log = std::make_unique<TimedLog>(*scene->host, m_clock);
        }
        connect(&m_driver, &QTimer::timeout, this, [this] { drive(); });
        m_driver.start(10);
    }

    void cleanupTestCase()
    {
        m_driver.stop();
        for (auto& scene : m_scenes)
            QVERIFY2(scene->host->stop(), qPrintable(scene->name + QStringLiteral(" did not end cleanly")));
    }

    void aDatagramDuringTheBurstIsCarriedOutAtOnce()
    {
        Scene& scene = this->scene(Scene::DatagramInBurst);
        QVERIFY2(QTest::qWaitFor([&] { return scene.datagramAt >= 0; }, 90000), qPrintable(scene.host->output()));
        const bool done = QTest::qWaitFor([&] { return !scene.local->data.isEmpty(); }, 30000);

        Faults faults;
        faults.expect(scene.caughtAtDatagram < kTerminals,
                      QStringLiteral("the burst was over before the datagram went (%1 packets)").arg(scene.caughtAtDatagram));
        faults.expect(done && scene.local->data == QList<QByteArray>{kDone},
                      QStringLiteral("the operation sent %1 datagrams").arg(scene.local->data.size()));
        if (done) {
            const qint64 after = scene.local->times.first() - scene.datagramAt;
            faults.expect(after <= kCarriedOutMs,
                          QStringLiteral("the operation was carried out %1 ms after its datagram, %2 packets into the burst; "
                                         "expected within %3 ms")
                              .arg(after)
                              .arg(scene.caughtAtDatagram)
                              .arg(kCarriedOutMs));
        }
        qInfo().noquote() << QStringLiteral("burst from %1 ms; the datagram at %2 ms with %3 packets in; carried out at %4 ms")
                                 .arg(scene.times.value(0, -1))
                                 .arg(scene.datagramAt)
                                 .arg(scene.caughtAtDatagram)
                                 .arg(scene.local->times.value(0, -1));
        report(scene, faults);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    void theBurstWakesEveryTerminalOnce()
    {
        Scene& scene = this->scene(Scene::DatagramInBurst);
        QVERIFY2(QTest::qWaitFor(
                     [&] { return scene.packets.size() >= kTerminals && scene.quietFor(m_clock.elapsed()) >= kQuietMs; },
                     120000),
                 qPrintable(QStringLiteral("%1 packets caught").arg(scene.packets.size())));

        Faults faults;
        expectEveryTerminalOnce(faults, scene, 0, scene.packets.size(), QStringLiteral("the burst"));
        const qint64 took = scene.times.last() - scene.times.first();
        faults.expect(took >= kPacedBurstMs, QStringLiteral("the burst took %1 ms: the card was not paced").arg(took));
        faults.expect(scene.log->count(kWakeFailedLine) == 0,
                      QStringLiteral("%1 packets failed").arg(scene.log->count(kWakeFailedLine)));
        faults.expect(scene.log->count(kWakeAbortedLine) == 0, QStringLiteral("the burst was given up"));
        faults.expect(scene.log->count(kOpenedLine) == 1,
                      QStringLiteral("the opening's end logged %1 times").arg(scene.log->count(kOpenedLine)));
        qInfo().noquote() << QStringLiteral("%1 packets from %2 to %3 ms")
                                 .arg(scene.packets.size())
                                 .arg(scene.times.first())
                                 .arg(scene.times.last());
        report(scene, faults);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    void aCloseDuringTheBurstEndsIt()
    {
        Scene& scene = this->scene(Scene::CloseInBurst);
        QVERIFY2(QTest::qWaitFor([&] { return scene.closeAt >= 0; }, 90000), qPrintable(scene.host->output()));
        const bool taken = QTest::qWaitFor([&] { return scene.log->firstAt(kCloseLine, scene.closeAt) >= 0; }, 30000);
        // The burst, cut or not, is over once the card is quiet.
        const bool over = QTest::qWaitFor([&] { return scene.reopenAt >= 0; }, 60000);

        Faults faults;
        faults.expect(scene.caughtAtClose < kTerminals,
                      QStringLiteral("the burst was over before the close went (%1 packets)").arg(scene.caughtAtClose));
        const qint64 takenAfter = scene.log->firstAt(kCloseLine, scene.closeAt) - scene.closeAt;
        faults.expect(taken && takenAfter <= kTakenMs,
                      QStringLiteral("the close was taken %1 ms after it went, %2 packets into the burst; expected within %3 ms")
                          .arg(taken ? takenAfter : -1)
                          .arg(scene.caughtAtClose)
                          .arg(kTakenMs));
        faults.expect(over, QStringLiteral("the card was never quiet after the close"));

        // Only what the kernel held went after the close; the rest is counted in one line.
        const QList<QByteArray> burst = scene.packets.mid(0, over ? scene.caughtAtReopen : scene.packets.size());
        const QSet<QByteArray> distinct(burst.cbegin(), burst.cend());
        faults.expect(distinct.size() == burst.size() && (distinct - m_expected).isEmpty(),
                      QStringLiteral("%1 packets caught, of %2 terminals").arg(burst.size()).arg(distinct.size()));
        faults.expect(burst.size() <= kCutBurstAtMost,
                      QStringLiteral("%1 packets went, %2 of them after the close; expected at most %3")
                          .arg(burst.size())
                          .arg(burst.size() - scene.caughtAtClose)
                          .arg(kCutBurstAtMost));
        const QStringList cut = scene.log->matching(kOpeningCutLine);
        faults.expect(cut.size() == 1, QStringLiteral("the cut opening logged %1 times").arg(cut.size()));
        if (cut.size() == 1) {
            const QRegularExpressionMatch match = kOpeningCutLine.match(cut.first());
            faults.expect(match.captured(1).toInt() == 0,
                          QStringLiteral("%1 rows of an empty list not sent").arg(match.captured(1)));
            faults.expect(match.captured(2).toInt() + burst.size() == kTerminals,
                          QStringLiteral("%1 packets told not sent, %2 caught").arg(match.captured(2)).arg(burst.size()));
        }
        qInfo().noquote() << QStringLiteral("burst from %1 ms; the close at %2 ms with %3 packets in, taken at %4 ms; "
                                            "%5 packets by %6 ms")
                                 .arg(scene.times.value(0, -1))
                                 .arg(scene.closeAt)
                                 .arg(scene.caughtAtClose)
                                 .arg(scene.log->firstAt(kCloseLine, scene.closeAt))
                                 .arg(burst.size())
                                 .arg(scene.times.value(burst.size() - 1, -1));
        report(scene, faults);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    void anOpeningAfterTheCloseWakesEveryTerminal()
    {
        Scene& scene = this->scene(Scene::CloseInBurst);
        QVERIFY2(QTest::qWaitFor([&] { return scene.reopenAt >= 0; }, 120000), qPrintable(scene.host->output()));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return scene.packets.size() - scene.caughtAtReopen >= kTerminals
                                && scene.quietFor(m_clock.elapsed()) >= kQuietMs;
                     },
                     120000),
                 qPrintable(QStringLiteral("%1 packets caught after the opening").arg(scene.packets.size() - scene.caughtAtReopen)));

        Faults faults;
        expectEveryTerminalOnce(faults, scene, scene.caughtAtReopen, scene.packets.size(),
                                QStringLiteral("the opening after the close"));
        faults.expect(scene.log->firstAt(kOpenedLine, scene.reopenAt) >= 0,
                      QStringLiteral("the opening after the close never ended"));
        qInfo().noquote() << QStringLiteral("the opening at %1 ms; %2 packets from %3 to %4 ms")
                                 .arg(scene.reopenAt)
                                 .arg(scene.packets.size() - scene.caughtAtReopen)
                                 .arg(scene.times.value(scene.caughtAtReopen, -1))
                                 .arg(scene.times.last());
        report(scene, faults);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    // The hall's card wakes every terminal, at the start and at an operator's opening, whatever
    // the stuck uplink beside it holds; the stuck card is named, and so, at the end of the start's
    // watch, is what of the start's opening it held.
    void aStuckUplinkCostsOnlyItsOwnPackets()
    {
        Scene& scene = this->scene(Scene::StuckUplink);
        const auto hallWoken = [&](qint64 from, qint64 to) {
            QSet<QByteArray> woken;
            for (int i = 0; i < scene.packets.size(); ++i) {
                if (scene.times.at(i) >= from && scene.times.at(i) <= to && m_expected.contains(scene.packets.at(i)))
                    woken.insert(scene.packets.at(i));
            }
            return woken.size();
        };
        QVERIFY2(QTest::qWaitFor([&] { return scene.reopenAt >= 0; }, 90000), qPrintable(scene.host->output()));
        const int atStart = hallWoken(0, kStartWokenByMs);
        const qint64 reopenAt = scene.reopenAt;
        (void)QTest::qWaitFor([&] { return hallWoken(reopenAt, reopenAt + kOperatorWokenWithinMs) == kTerminals; },
                        int(kOperatorWokenWithinMs + 2000));
        const int atOpening = hallWoken(reopenAt, reopenAt + kOperatorWokenWithinMs);
        // The start's watch ends; what it names comes with it.
        (void)QTest::qWaitFor([&] { return !scene.log->matching(kWatchEndLine).isEmpty(); },
                        int(qMax<qint64>(kStartWatchSeconds * 1000 + 20000 - m_clock.elapsed(), 1000)));

        Faults faults;
        faults.expect(atStart == kTerminals,
                      QStringLiteral("the start's opening woke %1 of %2 hall terminals by %3 ms")
                          .arg(atStart)
                          .arg(kTerminals)
                          .arg(kStartWokenByMs));
        faults.expect(atOpening == kTerminals,
                      QStringLiteral("the operator's opening at %1 ms woke %2 of %3 hall terminals within %4 ms")
                          .arg(reopenAt)
                          .arg(atOpening)
                          .arg(kTerminals)
                          .arg(kOperatorWokenWithinMs));
        const QStringList stuck = scene.log->matching(kStuckCardLine);
        faults.expect(!stuck.isEmpty(), QStringLiteral("no line names the stuck card"));
        for (const QString& line : stuck) {
            const QRegularExpressionMatch match = kStuckCardLine.match(line);
            faults.expect(match.captured(1) == QLatin1String("upl0") && match.captured(4).toInt() > 0,
                          QStringLiteral("a stuck card's line: %1").arg(line));
        }
        faults.expect(scene.log->count(kWakeAbortedLine) == stuck.size(),
                      QStringLiteral("%1 lines of a burst given up, %2 of them naming a card")
                          .arg(scene.log->count(kWakeAbortedLine))
                          .arg(stuck.size()));
        const QStringList watchEnd = scene.log->matching(kWatchEndLine);
        faults.expect(watchEnd.size() == 1, QStringLiteral("the start's watch ended with %1 lines").arg(watchEnd.size()));
        if (watchEnd.size() == 1) {
            faults.expect(watchEnd.first().contains(QStringLiteral("终端U")),
                          QStringLiteral("the end of the watch names no packet the uplink held: %1").arg(watchEnd.first()));
            faults.expect(!watchEnd.first().contains(QStringLiteral("终端T")),
                          QStringLiteral("the end of the watch names a hall terminal: %1").arg(watchEnd.first().left(2000)));
        }
        qInfo().noquote() << QStringLiteral("%1 hall terminals woken by %2 ms, %3 within %4 ms of the opening at %5 ms; %6")
                                 .arg(atStart)
                                 .arg(kStartWokenByMs)
                                 .arg(atOpening)
                                 .arg(kOperatorWokenWithinMs)
                                 .arg(reopenAt)
                                 .arg((stuck + watchEnd).join(QStringLiteral("; ")).left(3000));
        report(scene, faults);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    // The packets a card had not written when its link went wait for the link and go once it is
    // back; the line says how many, and the hall's card beside it wakes its own terminals once.
    void aCardThatLosesItsLinkSendsTheRestWhenBack()
    {
        Scene& scene = this->scene(Scene::LinkLostInBurst);
        QVERIFY2(QTest::qWaitFor([&] { return scene.linkBackAt >= 0; }, 90000),
                 qPrintable(QStringLiteral("the second card's burst from %1 ms, %2 of its packets caught; ")
                                .arg(scene.farBurstAt)
                                .arg(farCaught(scene))
                            + scene.host->output().right(3000)));
        // Past the bound, and a while after it for a packet that comes twice.
        const qint64 wokenBy = scene.startedAt + kFarWokenByMs;
        const qint64 left = wokenBy + kQuietMs - m_clock.elapsed();
        if (left > 0)
            QTest::qWait(int(left));
        takeCaught(scene);

        QSet<QByteArray> farWoken;
        QSet<QByteArray> farEver;
        QSet<QByteArray> hallWoken;
        int farPackets = 0;
        int hallPackets = 0;
        int others = 0;
        int beforeBack = 0;
        int afterBack = 0;
        qint64 lastFarAt = -1;
        for (int i = 0; i < scene.packets.size(); ++i) {
            const QByteArray& packet = scene.packets.at(i);
            const qint64 at = scene.times.at(i);
            if (m_far.contains(packet)) {
                ++farPackets;
                farEver.insert(packet);
                lastFarAt = at;
                if (at <= wokenBy)
                    farWoken.insert(packet);
                if (at < scene.linkBackAt)
                    ++beforeBack;
                else
                    ++afterBack;
            } else if (m_hallBesideFar.contains(packet)) {
                ++hallPackets;
                hallWoken.insert(packet);
            } else {
                ++others;
            }
        }

        Faults faults;
        faults.expect(scene.farCaughtAtLinkLoss < kFarTerminals,
                      QStringLiteral("the second card's burst was over before its link went (%1 packets)")
                          .arg(scene.farCaughtAtLinkLoss));
        faults.expect(farWoken.size() >= kFarWokenAtLeast,
                      QStringLiteral("%1 of %2 terminals beyond the second card woken within %3 ms of the start, expected "
                                     "at least %4: %5 of their packets before its link came back, %6 after")
                          .arg(farWoken.size())
                          .arg(kFarTerminals)
                          .arg(kFarWokenByMs)
                          .arg(kFarWokenAtLeast)
                          .arg(beforeBack)
                          .arg(afterBack));
        faults.expect(farPackets == farEver.size(),
                      QStringLiteral("%1 packets beyond the second card for %2 terminals").arg(farPackets).arg(farEver.size()));
        faults.expect(hallPackets == kHallTerminals && hallWoken == m_hallBesideFar,
                      QStringLiteral("%1 packets on the hall's card for %2 of its %3 terminals")
                          .arg(hallPackets)
                          .arg(hallWoken.size())
                          .arg(kHallTerminals));
        faults.expect(others == 0, QStringLiteral("%1 packets of no terminal").arg(others));
        const QStringList lost = scene.log->matching(kLinkLostLine);
        faults.expect(!lost.isEmpty(), QStringLiteral("no line names the card whose link went"));
        int notSent = 0;
        for (const QString& line : lost) {
            const QRegularExpressionMatch match = kLinkLostLine.match(line);
            faults.expect(match.captured(1) == kFarCard && match.captured(2).toInt() > 0,
                          QStringLiteral("a lost link's line: %1").arg(line));
            notSent += match.captured(2).toInt();
        }
        // What it did not write and what came before the link was back: all but what the kernel held.
        if (!lost.isEmpty())
            faults.expect(notSent + beforeBack >= kFarWokenAtLeast && notSent + beforeBack <= kFarTerminals,
                          QStringLiteral("%1 packets told not sent and %2 caught before the link came back, of %3")
                              .arg(notSent)
                              .arg(beforeBack)
                              .arg(kFarTerminals));
        qInfo().noquote() << QStringLiteral("started at %1 ms; the second card's burst from %2 ms, its link gone at %3 ms "
                                            "with %4 packets in, back at %5 ms; %6 terminals beyond it woken by %7 ms (%8 "
                                            "packets before the link was back, %9 after, the last at %10 ms); %11 on the "
                                            "hall's card; %12")
                                 .arg(scene.startedAt)
                                 .arg(scene.farBurstAt)
                                 .arg(scene.linkLostAt)
                                 .arg(scene.farCaughtAtLinkLoss)
                                 .arg(scene.linkBackAt)
                                 .arg(farWoken.size())
                                 .arg(wokenBy)
                                 .arg(beforeBack)
                                 .arg(afterBack)
                                 .arg(lastFarAt)
                                 .arg(hallWoken.size())
                                 .arg(lost.isEmpty() ? QStringLiteral("no line of the lost link") : lost.join(QStringLiteral("; ")));
        report(scene, faults);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }

    // slw0 back with its link 3 s after losing it with its address, and with its address 20 s
    // after that: what it did not write waits for its address, on its own network only.
    void aCardBackWithoutItsAddressKeepsItsPackets()
    {
        expectHeldForTheSlowCard(Scene::AddressLostInBurst, kLinkLostLine);
    }

    // slw0 removed 2 s into its burst and made again under its name 5 s later, under a new number:
    // what it did not write goes out of the new card, on its own network only.
    void aCardRemovedAndMadeAgainGetsItsPackets()
    {
        expectHeldForTheSlowCard(Scene::CardRemovedInBurst,
                                 QRegularExpression(QStringLiteral("网络唤醒发送中止：网卡(\\S+)已不存在，(\\d+)个网络唤醒未发送")));
    }

private:
    // Nothing of slw0's terminals reached hall0's network nor of hall0's slw0's; at least 270 of
    // slw0's 300 were woken within 70 s of the start, none twice, and hall0's 200 once each; the
    // loss is one line naming slw0, its return one line, and the host wrote fewer than 300 lines
    // from the loss until the packets had gone again.
    void expectHeldForTheSlowCard(Scene::Panel panel, const QRegularExpression& lossLine)
    {
        Scene& scene = this->scene(panel);
        QVERIFY2(QTest::qWaitFor([&] { return scene.backOnNetworkAt >= 0; }, 90000),
                 qPrintable(QStringLiteral("slw0's burst from %1 ms, %2 of its packets caught; ")
                                .arg(scene.farBurstAt)
                                .arg(scene.slowPackets.size())
                            + scene.host->output().right(3000)));
        const qint64 wokenBy = scene.startedAt + kSlowWokenByMs;
        const qint64 resentBy = scene.backOnNetworkAt + kResentWithinMs;
        const qint64 left = qMax(wokenBy, resentBy) + kQuietMs - m_clock.elapsed();
        if (left > 0)
            QTest::qWait(int(left));
        takeCaught(scene);
        scene.log->read();

        QSet<QByteArray> slowWoken;
        QSet<QByteArray> slowEver;
        int slowOwn = 0;
        int slowOthers = 0;
        int afterBack = 0;
        for (int i = 0; i < scene.slowPackets.size(); ++i) {
            const QByteArray& packet = scene.slowPackets.at(i);
            if (!m_far.contains(packet)) {
                ++slowOthers;
                continue;
            }
            ++slowOwn;
            slowEver.insert(packet);
            if (scene.slowTimes.at(i) <= wokenBy)
                slowWoken.insert(packet);
            if (scene.slowTimes.at(i) >= scene.backOnNetworkAt)
                ++afterBack;
        }
        QSet<QByteArray> hallWoken;
        int hallOwn = 0;
        int hallOthers = 0;
        for (const QByteArray& packet : qAsConst(scene.packets)) {
            if (m_hallBesideFar.contains(packet)) {
                ++hallOwn;
                hallWoken.insert(packet);
            } else {
                ++hallOthers;
            }
        }
        int linesMeanwhile = 0;
        for (int i = 0; i < scene.log->lines.size(); ++i) {
            const qint64 at = scene.log->times.at(i);
            linesMeanwhile += at >= scene.linkLostAt && at < resentBy ? 1 : 0;
        }

        Faults faults;
        faults.expect(scene.farCaughtAtLinkLoss < kFarTerminals,
                      QStringLiteral("slw0's burst was over before it was lost (%1 packets)").arg(scene.farCaughtAtLinkLoss));
        faults.expect(hallOthers == 0, QStringLiteral("%1 packets on hall0's network were not hall0's terminals'").arg(hallOthers));
        faults.expect(slowOthers == 0, QStringLiteral("%1 packets on slw0's network were not slw0's terminals'").arg(slowOthers));
        faults.expect(slowWoken.size() >= kFarWokenAtLeast,
                      QStringLiteral("%1 of slw0's %2 terminals woken within %3 ms of the start, expected at least %4 "
                                     "(%5 of their packets once slw0 was back on its network)")
                          .arg(slowWoken.size())
                          .arg(kFarTerminals)
                          .arg(kSlowWokenByMs)
                          .arg(kFarWokenAtLeast)
                          .arg(afterBack));
        faults.expect(slowOwn == slowEver.size(),
                      QStringLiteral("%1 packets on slw0's network for %2 terminals").arg(slowOwn).arg(slowEver.size()));
        faults.expect(hallOwn == kHallTerminals && hallWoken == m_hallBesideFar,
                      QStringLiteral("%1 packets on hall0's network for %2 of its %3 terminals")
                          .arg(hallOwn)
                          .arg(hallWoken.size())
                          .arg(kHallTerminals));
        faults.expect(linesMeanwhile < kLinesMeanwhileBelow,
                      QStringLiteral("%1 lines from the loss until %2 ms after slw0 was back on its network")
                          .arg(linesMeanwhile)
                          .arg(kResentWithinMs));
        const QStringList lost = scene.log->matching(lossLine);
        faults.expect(lost.size() == 1 && lossLine.match(lost.value(0)).captured(1) == kSlowCard,
                      QStringLiteral("the loss told as: %1").arg(lost.join(QStringLiteral("; "))));
        const int back = scene.log->count(QStringLiteral("网卡slw0重新连通"));
        faults.expect(back == 1, QStringLiteral("slw0's return told %1 times").arg(back));
        const int newNetwork = scene.log->count(QStringLiteral("有网卡的网段新连通"));
        faults.expect(newNetwork == 0, QStringLiteral("%1 lines of a network new to a packet").arg(newNetwork));
        qInfo().noquote() << QStringLiteral("started at %1 ms; slw0's burst from %2 ms, lost at %3 ms with %4 packets in, "
                                            "its link back at %5 ms, back on its network at %6 ms; %7 of its terminals "
                                            "woken by %8 ms (%9 packets after it was back); %10 lines meanwhile; %11")
                                 .arg(scene.startedAt)
                                 .arg(scene.farBurstAt)
                                 .arg(scene.linkLostAt)
                                 .arg(scene.farCaughtAtLinkLoss)
                                 .arg(scene.linkBackAt)
                                 .arg(scene.backOnNetworkAt)
                                 .arg(slowWoken.size())
                                 .arg(wokenBy)
                                 .arg(afterBack)
                                 .arg(linesMeanwhile)
                                 .arg(lost.join(QStringLiteral("; ")));
        report(scene, faults);
        QVERIFY2(faults.lines.isEmpty(), qPrintable(faults.lines.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestHostWakeBurst)
#include "tst_host_wake_burst.moc"
