// The start's opening is one request at each device, side by side in real time: the real program in
// host mode, each host on a PC of its own with a hall LAN of its own (10.77.0.0/24) and, where a
// scene needs them, the hall's router to 10.88.0.0/24 and an uplink with the default route (a PC
// that forwards nothing). Every connection the device takes is kept with its bytes and its time.
//
// - Three TCP rows to a device that does not answer yet: one across the router, which drops all
//   of it until 50 s after the list; one on the hall's own network without an address until 20 s
//   after the list (its address lookups fail, the kernel answers "unreachable" in 3 s); one whose
//   port refuses until 8 s after the list. Each gets the three rows once, in order, once it
//   answers; nothing of the list is dropped, and the watch has nothing left when it ends.
// - A device across the router warming up, an operator's opening that delivers its command once
//   the device answers, then the route to the device's network moving to the uplink and back: the
//   start's command goes no more, neither out of the uplink nor afresh out of the hall's card, and
//   the host says why. The device refuses, and the opening comes within the start's first connect
//   limit or while its command is tried the second time, or after it failed twice; or the device
//   is silent, and the opening waits behind the start's connect.
// - Beside them, the everyday start: a device that answers gets the three rows at once.
#include "packet_drop.h"
#include "routed_opening_fixture.h"
#include "timed_log.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

using routedopening::CardCapture;
using routedopening::kDeviceTcpPort;
using routedopening::kFarNetwork;
using routedopening::kHallHost;
using routedopening::kHostMode;
using routedopening::kLateMs;
using routedopening::kLocalDevicePort;
using routedopening::kNoLongerWaiting;
using routedopening::kQuietMs;
using routedopening::kSameTurnMs;
using routedopening::kSettleMs;
using routedopening::kUndelivered;
using routedopening::kUplinkGateway;
using routedopening::QuorvanePc;

const QString kHallLanDevice = routedopening::kHallDevice;
const QString kRoutedDevice = routedopening::kFarDevice;
// How long each host's start watch runs: past every step of every scene.
constexpr int kWatchSeconds = 110;
// What a step lets go arrives within this of it (a connect tried again 2 s after a refusal or an
// unreachable answer, one without an answer started afresh every 10 s, three connections; generous
// for load).
constexpr qint64 kStepLetsGoMs = 10000;
// Every scene is over well before this: the longest watches 110 s.
constexpr int kAllDoneMs = 180000;
constexpr quint16 kOperatorPort = 6123;
const QByteArray kOperatorOpening = QByteArrayLiteral("OPKG0101##");

const QString kSent = QStringLiteral("发送指令关所有电源成功！");
const QString kFailed = QStringLiteral("发送指令关所有电源失败！");
// Every line that drops commands a device was to get ends so, whatever its reason.
const QString kDropped = QStringLiteral("不再发送");
// The start's going again for a device, out of the card its route now leads out of.
const QString kGoesAgain = QStringLiteral("此前经路由发出的");
const QString kConnectGivenUp = QStringLiteral("不再经路由等待连接");
const QString kNotAgain = QStringLiteral("已有发往该设备的新指令，不再再次发送");

// The start's command to the routed device ends for an operator's opening; said once the device answers.
const QString kStartCommandSuperseded = QStringLiteral("设备%1:%2有新的指令，此前未发出的1条指令不再发送")
                                            .arg(routedopening::kFarDevice)
                                            .arg(routedopening::kDeviceTcpPort);

QString startCommand(const QString& address)
{
    return QStringLiteral("开馆指令TCP %1:%2").arg(address).arg(kDeviceTcpPort);
}

// What the test does to a scene, this long after the list went (its first datagram arrived).
struct Step
{
    enum Action {
        // The router forwards to the device again.
        RouterPasses,
        // The device's card gets its address.
        DeviceAddress,
        // The device's port listens.
        DeviceListens,
        // An operator's opening, to the host's UDP 6123.
        Opening,
        // The host's route to the router's network goes, and the default route out of the uplink
        // leads there; and comes back.
        RouteAway,
        RouteBack,
    };
    Action action;
    qint64 afterListMs;
};

struct Plan
{
    QString name;
    // The device lies behind the hall's router, else on the hall's LAN.
    bool routed = false;
    // Its card has its address from the start (a device on the hall's LAN).
    bool addressed = true;
    // Its port listens from the start; else it refuses until Step::DeviceListens.
    bool listening = true;
    // The router drops everything to the device until Step::RouterPasses.
    bool routerDrops = false;
    // upl0 first, with the default route through the uplink's gateway.
    bool uplink = false;
    // The open-hall list's TCP rows to the device, one command each, in this order.
    QList<QByteArray> rows;
    QVector<Step> steps;
    // What the device gets, a connection each, in this order; all of it within kStepLetsGoMs of
    // this step (-1: of the list).
    QList<QByteArray> arrives;
    int arrivesAfter = -1;
    // Logged once each, and never.
    QStringList once;
    QStringList absent;
    // The watch ends with nothing undelivered, and says nothing.
    bool watchEndsSilent = false;
};

const QList<QByteArray> kThreeRows = {QByteArrayLiteral("ROW-1"), QByteArrayLiteral("ROW-2"), QByteArrayLiteral("ROW-3")};
const QByteArray kDeviceOn = QByteArrayLiteral("DEVICE-ON");

QVector<Plan> plans()
{
    QVector<Plan> all;
    const auto threeRows = [](const QString& name) {
        Plan plan;
        plan.name = name;
        plan.rows = kThreeRows;
        plan.arrives = kThreeRows;
        plan.absent = QStringList{kDropped};
        plan.watchEndsSilent = true;
        return plan;
    };
    // The everyday start: the rows at once, in order.
    all.append(threeRows(QStringLiteral("three rows to a device that answers")));
    {
        // Its first connect's limit ends with nothing; the second, with fresh connects every 10 s,
        // reaches it.
        Plan plan = threeRows(QStringLiteral("three rows to a device across the router, back 50 s after the list"));
        plan.routed = true;
        plan.routerDrops = true;
        plan.steps = {{Step::RouterPasses, 50000}};
        plan.arrivesAfter = 0;
        all.append(plan);
    }
    {
        // Its network comes up late: each connect's lookup fails in 3 s, and is tried again.
        Plan plan = threeRows(
            QStringLiteral("three rows to a device on the hall's network without an address until 20 s after the list"));
        plan.addressed = false;
        plan.steps = {{Step::DeviceAddress, 20000}};
        plan.arrivesAfter = 0;
        all.append(plan);
    }
    {
        // Restarting: its port refuses at once, and is tried again.
        Plan plan = threeRows(QStringLiteral("three rows to a device refusing until 8 s after the list"));
        plan.listening = false;
        plan.steps = {{Step::DeviceListens, 8000}};
        plan.arrivesAfter = 0;
        all.append(plan);
    }
    // The device answers nothing while it warms up (refusing: its port closed; else the router
    // drops what goes to it), then comes up (DeviceListens, RouterPasses), each step after the
    // list as given.
    const auto warmingUp = [](const QString& name, bool refusing, const QVector<Step>& steps, int arrivesAfter) {
        Plan plan;
        plan.name = name;
        plan.routed = true;
        plan.listening = !refusing;
        plan.routerDrops = !refusing;
        plan.uplink = true;
        plan.rows = {kDeviceOn};
        plan.steps = steps;
        plan.arrives = {kDeviceOn};
        plan.arrivesAfter = arrivesAfter;
        plan.once = QStringList{kNotAgain + startCommand(kRoutedDevice)};
        plan.absent = QStringList{kGoesAgain, kConnectGivenUp};
        return plan;
    };
    {
        // A refusal is a failure of the start's request there, though its connect goes on: the
        // operator's opening ends it at once, and its own command reaches the device once it
        // listens.
        Plan plan = warmingUp(QStringLiteral("a routed device refusing until 40 s, an operator's opening at 20 s, its "
                                             "route away at 48 s and back at 55 s"),
                              true,
                              {{Step::Opening, 20000},
                               {Step::DeviceListens, 40000},
                               {Step::RouteAway, 48000},
                               {Step::RouteBack, 55000}},
                              1);
        plan.once << kStartCommandSuperseded;
        all.append(plan);
    }
    {
        // The same while the start's command is tried the second time, after its first limit.
        Plan plan = warmingUp(QStringLiteral("a routed device refusing until 45 s, an operator's opening at 36 s, its "
                                             "route away at 52 s and back at 58 s"),
                              true,
                              {{Step::Opening, 36000},
                               {Step::DeviceListens, 45000},
                               {Step::RouteAway, 52000},
                               {Step::RouteBack, 58000}},
                              1);
        plan.once << kStartCommandSuperseded;
        all.append(plan);
    }
    {
        // A silent device: the start's connect has heard nothing for a round, so the device does
        // not answer; the operator's opening ends the start's command as it is given, and the
        // opening's reaches the device once it is back.
        Plan plan = warmingUp(QStringLiteral("a routed device silent until 40 s, an operator's opening at 20 s, its "
                                             "route away at 48 s and back at 55 s"),
                              false,
                              {{Step::Opening, 20000},
                               {Step::RouterPasses, 40000},
                               {Step::RouteAway, 48000},
                               {Step::RouteBack, 55000}},
                              1);
        plan.once << kStartCommandSuperseded;
        all.append(plan);
    }
    // The start's command failed twice and ended; the operator's opening delivers at once.
    all.append(warmingUp(QStringLiteral("a routed device refusing until 70 s, an operator's opening at 72 s, its route "
                                        "away at 83 s and back at 88 s"),
                         true,
                         {{Step::DeviceListens, 70000},
                          {Step::Opening, 72000},
                          {Step::RouteAway, 83000},
                          {Step::RouteBack, 88000}},
                         1));
    return all;
}

struct Scene
{
    Plan plan;
    int index = 0;
    int pc = -1;
    // Where the device listens, and the card where the SYNs to it are caught: the router's hall
    // card, or the device's own.
    int devicePc = -1;
    int routerPc = -1;
    QString deviceAddress;
    std::unique_ptr<DatagramDevice> listMarker;
    std::unique_ptr<TcpDevice> device;
    std::unique_ptr<CardCapture> towardsDevice;
    std::shared_ptr<CardCapture> uplinkCard;
    std::unique_ptr<QuorvanePc> host;
    std::unique_ptr<TimedLog> log;
    qint64 startAt = -1;
    qint64 hostModeSeenAt = -1;
    int nextStep = 0;
    QVector<qint64> stepFrom;
    QVector<qint64> stepBy;
    QStringList faults;

    QString lan(char which) const { return QStringLiteral("qvs%1%2").arg(index).arg(QLatin1Char(which)); }
    qint64 listAt() const { return listMarker->times.value(0, -1); }
};

class StartRequests : public routedopening::Stage<Scene>
{
public:
    ~StartRequests() override { stopAll(); }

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
        const QString farLan = plan.routed ? scene.lan('f') : QString();
        const QString uplinkLan = plan.uplink ? scene.lan('u') : QString();
        if (!addLans({hallLan, farLan, uplinkLan}, error))
            return false;

        scene.pc = addHostPc(uplinkLan, {{QStringLiteral("hall0"), hallLan, {kHallHost}, true}}, error);
        if (scene.pc < 0)
            return false;

        if (plan.routed) {
            scene.routerPc = addRouter(hallLan, farLan, error);
            if (scene.routerPc < 0)
                return false;
            if (!routeToFarNetwork(scene.pc))
                return fail(error, QStringLiteral("no router"));
            if (plan.routerDrops
                && !packetdrop::nft(m_network, scene.routerPc,
                                    "add table inet qvdown\n"
                                    "add chain inet qvdown through { type filter hook forward priority 0; policy accept; }\n"
                                    "add rule inet qvdown through ip daddr "
                                        + kRoutedDevice.toLatin1() + " drop\n"))
                return fail(error, QStringLiteral("the router cannot drop"));
            scene.devicePc = addFarPc(farLan, error);
            if (scene.devicePc < 0)
                return false;
            scene.deviceAddress = kRoutedDevice;
            scene.towardsDevice = std::make_unique<CardCapture>(m_network, scene.routerPc, QStringLiteral("r0"), m_clock);
        } else {
            const QStringList addresses = plan.addressed ? QStringList{kHallLanDevice + "/24"} : QStringList();
            scene.devicePc = m_network.addPcWithCards({{QStringLiteral("eth0"), hallLan, addresses, true}}, error);
            if (scene.devicePc < 0)
                return false;
            scene.deviceAddress = kHallLanDevice;
            scene.towardsDevice = std::make_unique<CardCapture>(m_network, scene.devicePc, QStringLiteral("eth0"), m_clock);
        }
        if (!scene.towardsDevice->isOpen())
            return fail(error, QStringLiteral("no capture towards the device"));
        if (plan.listening && !listen(scene))
            return fail(error, QStringLiteral("the device cannot listen"));
        if (plan.uplink) {
            if (addGatewayPc(uplinkLan, kUplinkGateway, &scene.uplinkCard, error) < 0)
                return false;
            if (!scene.uplinkCard->isOpen())
                return fail(error, QStringLiteral("no capture on the uplink's gateway"));
        }

        scene.listMarker = std::make_unique<DatagramDevice>(kLocalDevicePort, m_clock, &m_network, scene.pc);
        if (!scene.listMarker->isBound())
            return fail(error, QStringLiteral("the device on the PC cannot listen"));
        scene.host = std::make_unique<QuorvanePc>(plan.name);
        if (!scene.host->install(m_network, scene.pc, error))
            return false;
        scene.host->setEnvironment(QStringLiteral("QV_START_WATCH_SECONDS"), QString::number(kWatchSeconds));
        // The datagram to the PC itself first: it marks when the list went.
        QStringList rows = {QuorvanePc::setting(QStringLiteral("IS_SLAVE_MODEL"), 0),
                            QStringLiteral("insert into T_Forward(forward_name, function_number, udp_address, udp_port, "
                                           "forward_cmd) values('local', %1, '127.0.0.1', %2, 'OPEN-LOCAL')")
                                .arg(0x10 | 0x20)
                                .arg(kLocalDevicePort)};
        for (int i = 0; i < plan.rows.size(); ++i)
            rows << QStringLiteral("insert into T_Forward(forward_name, function_number, tcp_address, tcp_port, forward_cmd) "
                                   "values('device %1', %2, '%3', %4, '%5')")
                        .arg(i + 1)
                        .arg(0x08 | 0x20)
                        .arg(scene.deviceAddress)
                        .arg(kDeviceTcpPort)
                        .arg(QString::fromLatin1(plan.rows.at(i)));
        if (!scene.host->sql(rows, error))
            return false;
        return scene.host->startBus(error);
    }

    bool listen(Scene& scene)
    {
        scene.device = std::make_unique<TcpDevice>(kDeviceTcpPort, m_clock, &m_network, scene.devicePc);
        return scene.device->isListening();
    }

    void advance(Scene& scene) override
    {
        if (scene.hostModeSeenAt < 0 && scene.host->output().contains(kHostMode))
            scene.hostModeSeenAt = m_clock.elapsed();
        if (scene.listAt() < 0 || scene.nextStep >= scene.plan.steps.size())
            return;
        const Step& step = scene.plan.steps.at(scene.nextStep);
        if (m_clock.elapsed() < scene.listAt() + step.afterListMs)
            return;
        stepStarts(scene);
        bool ok = false;
        switch (step.action) {
        case Step::RouterPasses:
            ok = packetdrop::nft(m_network, scene.routerPc, "delete table inet qvdown\n");
            break;
        case Step::DeviceAddress:
            ok = inPc(scene.devicePc, {"ip", "address", "add", kHallLanDevice + "/24", "dev", "eth0"});
            break;
        case Step::DeviceListens:
            ok = listen(scene);
            break;
        case Step::Opening: {
            bool sent = false;
            ok = m_network.insidePc(scene.pc, [&] {
                QUdpSocket socket;
                sent = socket.writeDatagram(kOperatorOpening, QHostAddress::LocalHost, kOperatorPort)
                       == kOperatorOpening.size();
            }) && sent;
            break;
        }
        case Step::RouteAway:
            ok = inPc(scene.pc, {"ip", "route", "del", kFarNetwork});
            break;
        case Step::RouteBack:
            ok = routeToFarNetwork(scene.pc);
            break;
        }
        stepEnds(scene, ok);
    }

    QList<qint64> arrivals(const Scene& scene) const
    {
        return scene.device ? scene.device->receivedAt() : QList<qint64>();
    }

    // Every step taken, the watch over, and quiet since the last arrival or step.
    bool isDone(const Scene& scene) const override
    {
        if (scene.listAt() < 0 || scene.hostModeSeenAt < 0 || scene.nextStep < scene.plan.steps.size())
            return false;
        const qint64 now = m_clock.elapsed();
        if (now < scene.hostModeSeenAt + kWatchSeconds * 1000 + kLateMs)
            return false;
        qint64 last = scene.stepBy.value(scene.stepBy.size() - 1, scene.listAt());
        for (qint64 at : arrivals(scene))
            last = qMax(last, at);
        return now - last > kQuietMs;
    }

    static QString relative(const Scene& scene, const QList<qint64>& times) { return relativeTo(scene.listAt(), times); }

    // The figures of a run, in ms after the list went.
    QString summary(Scene& scene) const override
    {
        QStringList parts = {QStringLiteral("the list at %1 ms after the start").arg(scene.listAt() - scene.startAt),
                             QStringLiteral("steps at %1").arg(relative(scene, QList<qint64>(scene.stepFrom.begin(), scene.stepFrom.end())))};
        QStringList got;
        if (scene.device) {
            const QList<QByteArray> bytes = scene.device->received();
            const QList<qint64> at = scene.device->receivedAt();
            for (int i = 0; i < bytes.size(); ++i)
                got << QStringLiteral("%1 at %2").arg(QString::fromLatin1(bytes.at(i))).arg(at.at(i) - scene.listAt());
        }
        parts << QStringLiteral("the device got [%1]").arg(got.join(QStringLiteral(", ")));
        parts << QStringLiteral("SYNs towards it at %1").arg(relative(scene, scene.towardsDevice->synsTo(scene.deviceAddress)));
        if (scene.uplinkCard)
            parts << QStringLiteral("SYNs to it on the uplink at %1").arg(relative(scene, scene.uplinkCard->synsTo(scene.deviceAddress)));
        TimedLog& log = *scene.log;
        log.read();
        QStringList lines;
        QList<qint64> failedAt;
        for (int i = 0; i < log.lines.size(); ++i) {
            if (log.lines.at(i).contains(QStringLiteral("不再")))
                lines << QStringLiteral("%1 ms: %2").arg(log.times.at(i) - scene.listAt()).arg(log.lines.at(i).trimmed());
            if (log.lines.at(i).contains(kFailed))
                failedAt << log.times.at(i);
        }
        parts << QStringLiteral("%1 sent lines").arg(log.count(kSent));
        parts << QStringLiteral("failed lines at %1").arg(relative(scene, failedAt));
        parts << QStringLiteral("lines: [%1]").arg(lines.join(QStringLiteral(" | ")));
        return parts.join(QStringLiteral("; "));
    }

    QStringList faultsOf(Scene& scene) const override
    {
        QStringList faults = scene.faults;
        const auto expect = routedopening::faultNoter(faults);
        const Plan& plan = scene.plan;
        const qint64 list = scene.listAt();
        expect(list >= 0, QStringLiteral("the list never went"));
        if (list < 0)
            return faults;
        expect(list >= scene.startAt + kSettleMs && list <= scene.hostModeSeenAt + kSettleMs + kLateMs,
               QStringLiteral("the list went %1 ms after the start").arg(list - scene.startAt));

        // What the device got: each command once, in order, a connection each, when it could.
        const QList<QByteArray> got = scene.device ? scene.device->received() : QList<QByteArray>();
        const QList<qint64> at = arrivals(scene);
        QStringList texts;
        for (const QByteArray& bytes : got)
            texts << QString::fromLatin1(bytes);
        QStringList wanted;
        for (const QByteArray& bytes : plan.arrives)
            wanted << QString::fromLatin1(bytes);
        expect(got == plan.arrives, QStringLiteral("the device got [%1] at %2 ms, expected [%3]")
                                         .arg(texts.join(QStringLiteral(", ")), relative(scene, at),
                                              wanted.join(QStringLiteral(", "))));
        const qint64 from = plan.arrivesAfter < 0 ? list - kSameTurnMs : scene.stepFrom.value(plan.arrivesAfter, -1);
        const qint64 by = plan.arrivesAfter < 0 ? list + kStepLetsGoMs
                                                : scene.stepBy.value(plan.arrivesAfter, -1) + kStepLetsGoMs;
        for (qint64 time : at) {
            expect(from >= 0 && time >= from && time <= by,
                   QStringLiteral("an arrival at %1 ms, expected %2 to %3 ms")
                       .arg(time - list)
                       .arg(from - list)
                       .arg(by - list));
        }
        expect(scene.host->count(kSent) == plan.arrives.size(),
               QStringLiteral("%1 commands logged as sent, %2 arrived").arg(scene.host->count(kSent)).arg(got.size()));
        if (scene.uplinkCard) {
            const QList<qint64> syns = scene.uplinkCard->synsTo(scene.deviceAddress);
            expect(syns.isEmpty(), QStringLiteral("SYNs to the device out of the uplink at %1 ms").arg(relative(scene, syns)));
        }

        const QString log = scene.host->output();
        for (const QString& line : plan.once)
            expect(log.count(line) == 1, QStringLiteral("'%1' logged %2 times").arg(line).arg(log.count(line)));
        for (const QString& line : plan.absent) {
            QStringList lines;
            for (const QString& logged : log.split(QLatin1Char('\n'))) {
                if (logged.contains(line))
                    lines << logged.trimmed();
            }
            expect(lines.isEmpty(), QStringLiteral("logged: ") + lines.join(QStringLiteral(" / ")));
        }
        if (plan.watchEndsSilent) {
            const QRegularExpression endOfWatch(kUndelivered + QStringLiteral(".*") + kNoLongerWaiting);
            expect(!endOfWatch.match(log).hasMatch(), QStringLiteral("the end of the watch named something undelivered"));
        }
        return faults;
    }
};

}  // namespace

class TestHostStartRequests : public QObject
{
    Q_OBJECT
private:
    StartRequests m_hall;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_hall.build(plans(), &error), qPrintable(error));
    }

    void eachDeviceGetsItsCommandsOnce()
    {
        const QStringList faults = m_hall.run(kAllDoneMs);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        QString output;
        QVERIFY2(m_hall.stopAll(&output), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestHostStartRequests)
#include "tst_host_start_requests.moc"
