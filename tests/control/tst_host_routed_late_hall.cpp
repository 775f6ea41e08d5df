// The start's opening with an uplink up first and the hall's card coming late, hosts side by side
// in real time (routed_opening_fixture.h): the device behind the hall's router, the device known
// by its host name and the hall's device each get their commands once, on the hall's side, as the
// card comes; nothing meant for the hall goes out of the uplink; a terminal without an address or
// behind the router gets its packet once on the uplink with the first going and once on the
// hall's network as it comes; a tunnel that takes every route before the hall's card comes does
// not keep the device behind the router from getting its commands out of the hall's card. Then,
// with the hall's card up from the start, the route to the router's network moving away to the
// uplink and back, or flapping: the device behind the router gets each command once; its UDP
// command goes out of the uplink once, and never again; a TCP command that has not connected
// goes afresh out of the hall's card when the route comes back, and to a silent device says so
// once per card however often the route flaps. The hall's card switched off,
// renamed and switched on again with its route is the same card: nothing goes out of it again.
#include "routed_opening_fixture.h"

#include <QtTest>

using namespace routedopening;

namespace {

// Every scene is over well before this: the longest watches 80 s.
constexpr int kAllDoneMs = 150000;

Plan uplinkFirst(const QString& name, HallCard hall, const Step& step)
{
    Plan plan;
    plan.name = name;
    plan.hall = hall;
    plan.uplink = true;
    plan.steps = {step};
    plan.allDevices(When::AfterStep);
    plan.wakes(kUplinkCatcher, {kUnaddressed, kFarTerminal}, When::FirstGoing);
    plan.wakes(kHallCatcher, plan.terminalNames(), When::AfterStep);
    plan.absent = QStringList{kWaiting, kGaveUp, kNotSent, kCardDown};
    return plan;
}

QVector<Plan> plans()
{
    QVector<Plan> all;
    // The routes to the hall's LAN and behind its router stay, marked linkdown, while the card has
    // no link: nothing of the hall's goes before it comes.
    all.append(uplinkFirst(QStringLiteral("an uplink first, the hall's link at 20 s"), HallCard::NoCarrier,
                           {Step::HallLinkUp, 20000, kOpened}));
    {
        // Switched off, the card keeps its address but loses its routes: the hall's device and
        // the named one wait for it; the device behind the router is reached by the default
        // route out of the uplink, where its UDP command goes and its TCP connect waits until
        // the card is on and its route back: then both go there.
        Plan plan = uplinkFirst(QStringLiteral("an uplink first, the hall's card switched on at 8 s"),
                                HallCard::SwitchedOff, {Step::HallCardOn, 8000, kOpened});
        plan.expect({kUplinkUdpToFar}, When::FirstGoing);
        plan.firstSyn[kUplinkCatcher] = When::FirstGoing;
        all.append(plan);
    }
    {
        // A remote-maintenance tunnel takes 0.0.0.0/1 and 128.0.0.0/1 at 9 s, while the hall's
        // switch still boots: the commands to the device behind the router go out of the uplink,
        // then out of the tunnel (neither reaches it), then out of the hall's card once it is on
        // with its route, where each arrives once. The terminals' packets reach each network as
        // it comes.
        Plan plan;
        plan.name = QStringLiteral("an uplink first, a tunnel at 9 s, the hall's card switched on at 16 s");
        plan.hall = HallCard::SwitchedOff;
        plan.uplink = true;
        plan.tunnel = true;
        plan.steps = {{Step::TunnelUp, 9000, kOpened}, {Step::HallCardOn, 16000, kOpened}};
        plan.allDevices(When(1));
        plan.expect({kUplinkUdpToFar}, When::FirstGoing);
        plan.expect({kTunnelUdpToFar}, When(0));
        plan.firstSyn[kUplinkCatcher] = When::FirstGoing;
        plan.firstSyn[kTunnelCatcher] = When(0);
        plan.wakes(kUplinkCatcher, {kUnaddressed, kFarTerminal}, When::FirstGoing);
        plan.wakes(kTunnelCatcher, {kUnaddressed, kFarTerminal}, When(0));
        plan.wakes(kHallCatcher, plan.terminalNames(), When(1));
        plan.absent = QStringList{kWaiting, kGaveUp, kNotSent, kCardDown};
        all.append(plan);
    }
    all.append(uplinkFirst(QStringLiteral("an uplink first, the hall's link at 8 s"), HallCard::NoCarrier,
                           {Step::HallLinkUp, 8000, kOpened}));

    // The default route out of the uplink takes over while the route through the hall's router is
    // gone: the UDP command to the device behind it goes out of the uplink once, at the first move
    // only.
    const auto movingRoute = [](const QString& name, const QVector<Step>& steps) {
        Plan plan;
        plan.name = name;
        plan.uplink = true;
        plan.steps = steps;
        plan.allDevices(When::FirstGoing);
        plan.wakes(kUplinkCatcher, {kUnaddressed, kFarTerminal}, When::FirstGoing);
        plan.wakes(kHallCatcher, plan.terminalNames(), When::FirstGoing);
        plan.expect({kUplinkUdpToFar}, When::AfterStep);
        plan.absent = QStringList{kWaiting, kGaveUp, kNotSent, kCardDown};
        return plan;
    };
    // A hall switch restarting twice, a network manager withdrawing and adding its routes.
    all.append(movingRoute(QStringLiteral("the route to the router's network away at 15 s and 32 s, back at 22 s and 39 s"),
                           {{Step::RouteWithdrawn, 15000, kOpened},
                            {Step::RouteAdded, 22000, kOpened},
                            {Step::RouteWithdrawn, 32000, kOpened},
                            {Step::RouteAdded, 39000, kOpened}}));
    {
        // A route flapping every 2 s for a minute: nothing goes at any move but the first.
        QVector<Step> steps;
        for (int i = 0; i < 30; ++i)
            steps.append({i % 2 == 0 ? Step::RouteWithdrawn : Step::RouteAdded, 10000 + i * 2000, kOpened});
        Plan plan =
            movingRoute(QStringLiteral("the route to the router's network flapping every 2 s from 10 s to 68 s"), steps);
        plan.watchSeconds = 80;
        all.append(plan);
        // The device behind the router silent throughout: its TCP command goes afresh at each
        // move, and says so once for the one card it had not gone out of; the end of the watch
        // names the cards it was tried out of.
        Plan silent = movingRoute(
            QStringLiteral("the route flapping every 2 s from 10 s to 68 s, the device behind the router silent"), steps);
        silent.watchSeconds = 80;
        silent.farDropsConnectsMs = 600000;
        silent.arrivals.remove(kFarTcp);
        silent.firstSyn[kUplinkCatcher] = When(0);
        silent.times = {{QStringLiteral("此前经路由发出的开馆指令TCP"), 1}, {QStringLiteral("此前经路由发出的开馆指令UDP"), 1}};
        silent.absent << QStringLiteral("不再经路由等待连接");
        silent.undelivered = QStringList{QStringLiteral("开馆指令TCP ") + kFarDevice + QStringLiteral(":46001")};
        silent.once << QStringLiteral("开馆指令TCP ") + kFarDevice + QStringLiteral(":46001（经网卡hall0/upl0发送未成功）");
        all.append(silent);
    }
    {
        // The device behind the router still boots and drops connects until 30 s; a switch restarts
        // meanwhile. The TCP command tried out of the hall's card, then out of the uplink while the
        // route is away, goes afresh out of the hall's card when it is back, with the hall card's
        // source address, and arrives once the device answers: by a minute.
        Plan plan = movingRoute(
            QStringLiteral("the device dropping connects until 30 s, its route away at 12 s and back at 16 s"),
            {{Step::RouteWithdrawn, 12000, kOpened}, {Step::RouteAdded, 16000, kOpened, 44000}});
        plan.farDropsConnectsMs = 30000;
        plan.arrivals[kFarTcp] = {When(1)};
        plan.firstSyn[kUplinkCatcher] = When(0);
        all.append(plan);
    }
    all.append(movingRoute(QStringLiteral("the hall's card without its address from 15 s to 25 s"),
                           {{Step::HallAddressLost, 15000, kOpened}, {Step::HallAddressBack, 25000, kOpened}}));
    {
        // Known by its number under its new name: the UDP command behind the router went out of
        // it and does not go again.
        Plan plan;
        plan.name = QStringLiteral("the hall's card off at 10 s, renamed and on again at 16 s");
        plan.steps = {{Step::HallCardOff, 10000, kOpened}, {Step::HallCardRenamedOn, 16000, kOpened}};
        plan.allDevices(When::FirstGoing);
        plan.wakes(kHallCatcher, plan.terminalNames(), When::FirstGoing);
        plan.absent = QStringList{kWaiting, kGaveUp, kNotSent, kCardDown};
        all.append(plan);
    }
    return all;
}

}  // namespace

class TestHostRoutedLateHall : public QObject
{
    Q_OBJECT
private:
    RoutedHall m_hall;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_hall.build(plans(), &error), qPrintable(error));
    }

    void eachCommandAndPacketOnceOnTheHallsSide()
    {
        const QStringList faults = m_hall.run(kAllDoneMs);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        QString output;
        QVERIFY2(m_hall.stopAll(&output), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestHostRoutedLateHall)
#include "tst_host_routed_late_hall.moc"
