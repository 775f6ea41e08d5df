// The start's opening across the hall's router, to a device known by its host name and to
// terminals without an address or behind the router, hosts side by side in real time
// (routed_opening_fixture.h): the everyday start, the hall's card without its link until after
// the first going at a minute, destinations that never get a route, and a name whose resolver
// comes up after the PC while the cards stay as they are.
#include "routed_opening_fixture.h"

#include <QtTest>

using namespace routedopening;

namespace {

// Every scene is over well before this: the longest watches 90 s.
constexpr int kAllDoneMs = 180000;

QVector<Plan> plans()
{
    QVector<Plan> all;
    {
        // The everyday path: each command and packet once, 5 s in, in the list's order; the watch
        // ends with nothing left.
        Plan plan;
        plan.name = QStringLiteral("the hall's card up from the start");
        plan.allDevices(When::FirstGoing);
        plan.wakes(kHallCatcher, plan.terminalNames(), When::FirstGoing);
        plan.absent = QStringList{kWaiting, kGaveUp, kNotSent, kCardDown};
        plan.todaysOrder = true;
        all.append(plan);
    }
    {
        // The route to the router's network stays, marked linkdown, while the card has no link:
        // the serial command goes at a minute, every network command and packet once its link
        // comes.
        Plan plan;
        plan.name = QStringLiteral("the hall's link at 75 s");
        plan.hall = HallCard::NoCarrier;
        plan.latest = true;
        plan.watchSeconds = 90;
        plan.steps = {{Step::HallLinkUp, 75000, kGaveUp}};
        plan.allDevices(When::AfterStep);
        plan.wakes(kHallCatcher, plan.terminalNames(), When::AfterStep);
        plan.once = QStringList{kWaiting, kGaveUp};
        plan.absent = QStringList{kNotSent, kCardDown};
        all.append(plan);
    }
    {
        // A TCP and a UDP command to an address no route leads to, and a TCP command to a name
        // that never resolves: held, and named when the watch ends; the rest goes as every day.
        Plan plan;
        plan.name = QStringLiteral("destinations that never get a route");
        plan.router = false;
        plan.nowhere = true;
        plan.allDevices(When::FirstGoing);
        plan.wakes(kHallCatcher, plan.terminalNames(), When::FirstGoing);
        plan.absent = QStringList{kWaiting, kGaveUp, kNotSent, kCardDown};
        plan.undelivered = QStringList{QStringLiteral("开馆指令TCP ") + kNowhere + QStringLiteral(":46001"),
                                       QStringLiteral("开馆指令UDP ") + kNowhere + QStringLiteral(":46000"), kUnknownName};
        all.append(plan);
    }
    {
        // The hall's resolver answers only from 40 s on: the named device's command goes once,
        // within 35 s of it (the name is asked again every 30 s), the rest as every day.
        Plan plan;
        plan.name = QStringLiteral("the resolver up at 40 s");
        plan.lateName = true;
        plan.watchSeconds = 90;
        plan.steps = {{Step::ResolverUp, 40000, kOpened, 35000}};
        plan.allDevices(When::FirstGoing);
        plan.arrivals[kNamedTcp] = {When::AfterStep};
        plan.wakes(kHallCatcher, plan.terminalNames(), When::FirstGoing);
        plan.absent = QStringList{kWaiting, kGaveUp, kNotSent, kCardDown};
        all.append(plan);
    }
    return all;
}

}  // namespace

class TestHostRoutedOpening : public QObject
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

    void eachCommandAndPacketOnce()
    {
        const QStringList faults = m_hall.run(kAllDoneMs);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        QString output;
        QVERIFY2(m_hall.stopAll(&output), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestHostRoutedOpening)
#include "tst_host_routed_opening.moc"
