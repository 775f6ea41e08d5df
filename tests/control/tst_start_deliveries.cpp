// Where each command and packet of the start's opening goes as the PC's cards stand, what is
// held or may go once more, and when it becomes due as the cards change.
#include "captured_log.h"
#include "startdeliveries.h"

#include <QHash>
#include <QHostAddress>
#include <QtTest>

namespace {

using Kind = StartDeliveries::Kind;
using Way = StartDeliveries::Way;
using Move = TcpAttempt::RouteCheck;

quint32 ip(const QString& text)
{
    return text.isEmpty() ? 0 : QHostAddress(text).toIPv4Address();
}

// "hall0 10.77.0.1/24 up, upl0 10.99.0.1/24 down": cards in this order; "slw0 - up": a card
// without an address; "route 10.88.0.0/24 hall0": a route out of a card (the kernel keeps the
// routes of a card without its link).
CardNetworks cards(const QString& text)
{
    QVector<CardNetwork> networks;
    QVector<CardNetwork> bare;
    QVector<CardRoute> routes;
    QHash<QString, int> indexes;
    // "hall0#9": the card hall0 under the number 9 (replugged); else numbered as they come.
    const auto indexOf = [&indexes](const QString& card) {
        const int hash = card.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            return card.mid(hash + 1).toInt();
        return indexes.contains(card) ? indexes.value(card) : *indexes.insert(card, indexes.size() + 1);
    };
    const auto nameOf = [](const QString& card) { return card.left(card.indexOf(QLatin1Char('#'))); };
    for (const QString& part : text.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
        const QStringList words = part.split(QLatin1Char(' '));
        if (words.at(0) == QLatin1String("route")) {
            const QStringList network = words.at(1).split(QLatin1Char('/'));
            routes.append({ip(network.at(0)), network.at(1).toInt(), indexOf(words.at(2))});
            continue;
        }
        const bool up = words.at(2) == QLatin1String("up");
        if (words.at(1) == QLatin1String("-")) {
            bare.append({nameOf(words.at(0)), indexOf(words.at(0)), 0, 32, up});
            continue;
        }
        const QStringList address = words.at(1).split(QLatin1Char('/'));
        networks.append({nameOf(words.at(0)), indexOf(words.at(0)), ip(address.at(0)), address.at(1).toInt(), up});
    }
    // Each network of a card has its route out of it, as the kernel gives it.
    for (const CardNetwork& network : qAsConst(networks))
        routes.append({network.address, network.prefixLength, network.interfaceIndex});
    return CardNetworks(networks, routes, bare);
}

// "10.78.1.255 slw0#2, 10.77.255.255 hall0#1": where packets go, out of which card by its name and number.
QString targetsText(const QVector<WakeTarget>& targets)
{
    QStringList parts;
    for (const WakeTarget& target : targets)
        parts << QStringLiteral("%1 %2#%3").arg(QHostAddress(target.address).toString(), target.card).arg(target.interfaceIndex);
    return parts.join(QStringLiteral(", "));
}

StartDeliveries::Item item(Kind kind, const QString& destination)
{
    StartDeliveries::Item item;
    item.kind = kind;
    item.address = destination;
    item.port = 46000;
    item.payloads = {QByteArrayLiteral("ON")};
    item.name = QStringLiteral("PC2");
    item.mac = QStringLiteral("02:00:00:00:00:02");
    item.destination = ip(destination);
    return item;
}

const QString kHallUp = QStringLiteral("hall0 10.77.0.1/24 up");
const QString kHallDown = QStringLiteral("hall0 10.77.0.1/24 down");
const QString kUplink = QStringLiteral("upl0 10.99.0.1/24 up, route 0.0.0.0/0 upl0");
const QString kRouter = QStringLiteral("route 10.88.0.0/24 hall0");

}  // namespace

Q_DECLARE_METATYPE(StartDeliveries::Kind)
Q_DECLARE_METATYPE(StartDeliveries::Way)

class TestStartDeliveries : public QObject
{
    Q_OBJECT
private slots:
    void oneItem_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("firstCards");  // as the first going sends it
        QTest::addColumn<Way>("firstWay");
        QTest::addColumn<bool>("delivered");      // what its send tells
        QTest::addColumn<QString>("laterCards");  // as the watch looks again
        QTest::addColumn<bool>("due");
        QTest::addColumn<Way>("laterWay");        // Hold: nothing goes
        QTest::addColumn<bool>("leftAtEnd");

        const QString both = kUplink + QStringLiteral(", ") + kHallUp;
        const QString uplinkHallDown = kUplink + QStringLiteral(", ") + kHallDown;
        const QString hallAndRouter = kHallUp + QStringLiteral(", ") + kRouter;
        QTest::newRow("UDP, its card up") << Kind::Udp << "10.77.0.9" << kHallUp << Way::Network << true << kHallUp
                                          << false << Way::Hold << false;
        QTest::newRow("UDP, its card down, then up")
            << Kind::Udp << "10.77.0.9" << uplinkHallDown << Way::Hold << false << both << true << Way::Network << false;
        QTest::newRow("UDP, its card still down")
            << Kind::Udp << "10.77.0.9" << uplinkHallDown << Way::Hold << false << uplinkHallDown << false << Way::Hold
            << true;
        QTest::newRow("TCP, its card down: never sent meanwhile")
            << Kind::Tcp << "10.77.0.9" << uplinkHallDown << Way::Hold << false << both << true << Way::Network << false;
        QTest::newRow("UDP in no network, then its card has its address")
            << Kind::Udp << "10.77.0.9" << kUplink << Way::Routes << true << both << true << Way::Network << false;
        QTest::newRow("UDP in no network, its network comes with its card down")
            << Kind::Udp << "10.77.0.9" << kUplink << Way::Routes << true << uplinkHallDown << false << Way::Hold << true;
        QTest::newRow("TCP by the routes, delivered")
            << Kind::Tcp << "10.77.0.9" << kUplink << Way::Routes << true << both << false << Way::Hold << false;
        QTest::newRow("TCP by the routes, not delivered")
            << Kind::Tcp << "10.77.0.9" << kUplink << Way::Routes << false << both << true << Way::Network << false;
        QTest::newRow("UDP across a router: watched to the end")
            << Kind::Udp << "10.88.0.9" << hallAndRouter << Way::Routes << true << hallAndRouter << false << Way::Hold
            << true;
        QTest::newRow("UDP across a router whose card has no link, then has it")
            << Kind::Udp << "10.88.0.9" << kHallDown + QStringLiteral(", ") + kRouter << Way::Hold << false
            << hallAndRouter << true << Way::Routes << true;
        QTest::newRow("TCP across a router, first out of the uplink, then the hall's card")
            << Kind::Tcp << "10.88.0.9" << kUplink << Way::Routes << false << both + QStringLiteral(", ") + kRouter
            << true << Way::Routes << true;
        QTest::newRow("TCP across a router, delivered out of the uplink")
            << Kind::Tcp << "10.88.0.9" << kUplink << Way::Routes << true << both + QStringLiteral(", ") + kRouter
            << false << Way::Hold << false;
        QTest::newRow("UDP with no route, and none comes")
            << Kind::Udp << "10.99.9.9" << kHallUp << Way::Hold << false << kHallUp << false << Way::Hold << true;
        QTest::newRow("UDP with no route, then a default route")
            << Kind::Udp << "10.99.9.9" << kHallUp << Way::Hold << false << both << true << Way::Routes << true;
        QTest::newRow("UDP to this PC") << Kind::Udp << "127.0.0.1" << QString() << Way::Local << true << kHallUp
                                        << false << Way::Hold << false;
        QTest::newRow("UDP to the PC's own address on a card that is down")
            << Kind::Udp << "10.77.0.1" << kHallDown << Way::Local << true << kHallUp << false << Way::Hold << false;
        QTest::newRow("UDP to the broadcast of a card that is down")
            << Kind::Udp << "10.77.0.255" << uplinkHallDown << Way::Hold << false << both << true << Way::Network << false;
        QTest::newRow("a terminal, its card up")
            << Kind::Wake << "10.77.0.2" << both << Way::Network << true << both << false << Way::Hold << false;
        QTest::newRow("a terminal, its card down, then up")
            << Kind::Wake << "10.77.0.2" << uplinkHallDown << Way::Hold << false << both << true << Way::Network << false;
        QTest::newRow("a terminal, its card down, then up without its address: held for its own network")
            << Kind::Wake << "10.77.0.2" << uplinkHallDown << Way::Hold << false
            << kUplink + QStringLiteral(", hall0 - up") << false << Way::Hold << true;
        QTest::newRow("a terminal in no network, its card gets its address")
            << Kind::Wake << "10.77.0.2" << kUplink << Way::Broadcast << true << both << true << Way::Broadcast << true;
        QTest::newRow("a terminal in no network and no card up")
            << Kind::Wake << "10.77.0.2" << QString() << Way::Hold << false << kUplink << true << Way::Broadcast << true;
        QTest::newRow("a terminal across a router: every network up, no route followed")
            << Kind::Wake << "10.88.0.2" << hallAndRouter << Way::Broadcast << true << hallAndRouter << false
            << Way::Hold << true;
        QTest::newRow("a terminal without an address, another network comes")
            << Kind::Wake << "" << kUplink << Way::Broadcast << true << both << true << Way::Broadcast << true;
        QTest::newRow("a terminal without an address, the same networks: not again")
            << Kind::Wake << "" << kUplink << Way::Broadcast << true << kUplink << false << Way::Hold << true;
        QTest::newRow("a terminal without an address, no card up")
            << Kind::Wake << "" << kHallDown << Way::Hold << false << kHallUp << true << Way::Broadcast << true;
    }

    void oneItem()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, destination);
        QFETCH(QString, firstCards);
        QFETCH(Way, firstWay);
        QFETCH(bool, delivered);
        QFETCH(QString, laterCards);
        QFETCH(bool, due);
        QFETCH(Way, laterWay);
        QFETCH(bool, leftAtEnd);

        StartDeliveries deliveries;
        QVERIFY(deliveries.hasLeft());
        int index = -1;
        QCOMPARE(deliveries.offer(item(kind, destination), cards(firstCards), &index), firstWay);
        QCOMPARE(index >= 0, firstWay != Way::Hold);
        if (firstWay != Way::Hold) {
            // A terminal's packet goes to the networks that are up, and they count as gone.
            if (kind == Kind::Wake)
                QVERIFY(!deliveries.wakeTargets(index, cards(firstCards)).isEmpty());
            // Still under way: something is left until its outcome is in.
            QVERIFY(deliveries.hasLeft());
            deliveries.sent(index, delivered);
        }
        // Nothing goes from the watch before the first going is over.
        QVERIFY(!deliveries.isDue(cards(laterCards)));
        QVERIFY(!deliveries.nextDue(cards(laterCards)));
        deliveries.firstGoingDone();

        QCOMPARE(deliveries.isDue(cards(laterCards)), due);
        const std::optional<StartDeliveries::Due> next = deliveries.nextDue(cards(laterCards));
        QCOMPARE(next ? next->way : Way::Hold, laterWay);
        if (next) {
            QCOMPARE(next->item.destination, ip(destination));
            // A terminal's packet goes to the networks it has not gone to yet.
            if (kind == Kind::Wake)
                QVERIFY(!deliveries.wakeTargets(next->index, cards(laterCards)).isEmpty());
            deliveries.sent(next->index, false);
            // Sent once: never again, whatever comes.
            QVERIFY(!deliveries.nextDue(cards(laterCards)));
        }
        QCOMPARE(deliveries.hasLeft(), leftAtEnd);
    }

    // What is held goes in the opening's order, each once, without waiting for the one before to
    // end (a silent device must not hold up the rest); each counts as it ends, in any order. A
    // close or the end of the watch drops whatever is still held, and an outcome that comes after
    // it changes nothing.
    void heldItemsGoInOrderUntilDropped()
    {
        const CardNetworks down = cards(kUplink + QStringLiteral(", ") + kHallDown);
        const CardNetworks up = cards(kUplink + QStringLiteral(", ") + kHallUp);
        for (const bool byClose : {true, false}) {
            StartDeliveries deliveries;
            int index = -1;
            QCOMPARE(deliveries.offer(item(Kind::Tcp, QStringLiteral("10.77.0.9")), down, &index), Way::Hold);
            QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("10.77.0.8")), down, &index), Way::Hold);
            QCOMPARE(deliveries.offer(item(Kind::Wake, QStringLiteral("10.77.0.2")), down, &index), Way::Hold);
            deliveries.firstGoingDone();
            QList<Kind> order;
            QList<int> indexes;
            for (int i = 0; i < 2; ++i) {
                const std::optional<StartDeliveries::Due> next = deliveries.nextDue(up);
                QVERIFY(next);
                order << next->item.kind;
                indexes << next->index;
            }
            QCOMPARE(order, (QList<Kind>{Kind::Tcp, Kind::Udp}));
            // The UDP command ends first; the TCP one is still under way.
            deliveries.sent(indexes.at(1), true);
            QVERIFY(deliveries.hasLeft());
            if (byClose)
                deliveries.drop();
            else
                deliveries.expire(up);
            deliveries.sent(indexes.at(0), false);
            QVERIFY(!deliveries.hasLeft());
            QVERIFY(!deliveries.isDue(up));
            QVERIFY(!deliveries.nextDue(up));
            // A close after the end offers nothing new either.
            QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("10.77.0.9")), up, &index), Way::Hold);
            QCOMPARE(index, -1);
            QVERIFY(!deliveries.hasLeft());
        }
    }

    // A routed UDP command that went out while its network had no card up goes once more when
    // that network comes; its second outcome ends it. Another item's outcome never ends it.
    void outcomesCountForTheirOwnItem()
    {
        const CardNetworks uplinkOnly = cards(kUplink);
        const CardNetworks both = cards(kUplink + QStringLiteral(", ") + kHallUp);
        StartDeliveries deliveries;
        int routed = -1;
        int local = -1;
        QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("10.77.0.9")), uplinkOnly, &routed), Way::Routes);
        QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("127.0.0.1")), uplinkOnly, &local), Way::Local);
        QVERIFY(routed != local);
        deliveries.sent(local, true);
        deliveries.sent(local, true);
        deliveries.firstGoingDone();
        QVERIFY(deliveries.hasLeft());
        QVERIFY(!deliveries.nextDue(uplinkOnly));
        deliveries.sent(routed, true);
        const std::optional<StartDeliveries::Due> again = deliveries.nextDue(both);
        QVERIFY(again);
        QCOMPARE(again->index, routed);
        QVERIFY(deliveries.hasLeft());
        deliveries.sent(again->index, true);
        QVERIFY(!deliveries.hasLeft());
    }

    // A command across a router goes at most once out of each card, a card known by its name and
    // its number: as the routes come to lead out of a card it has not gone out of, it goes there
    // too; the route moving away and back sends nothing further. A TCP command that did not
    // connect goes afresh at each move, also out of a card it went out of before, and says so once
    // per card; one that connected and was written is done. Each step is the cards as the watch
    // finds them; `goes` says whether something goes then.
    void atMostOnceOutOfEachCard_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("delivered");  // what each send tells
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<bool>>("goes");
        // The lines that say it goes once more: one per card it goes out of for the first time.
        QTest::addColumn<int>("againLines");

        const QString viaHall = kUplink + QStringLiteral(", ") + kHallUp + QStringLiteral(", ") + kRouter;
        const QString viaUplink = kUplink + QStringLiteral(", ") + kHallUp;
        const QString viaWlan = viaUplink + QStringLiteral(", wlan0 10.66.0.1/24 up, route 10.88.0.0/24 wlan0");
        const QString hallWithoutLink = kUplink + QStringLiteral(", ") + kHallDown + QStringLiteral(", ") + kRouter;
        // A tunnel takes every route before the hall's card is up; the hall's route is more specific.
        const QString tunnel = QStringLiteral(", tun0 10.55.0.1/24 up, route 0.0.0.0/1 tun0, route 128.0.0.0/1 tun0");
        const QString uplinkHallOff = kUplink + QStringLiteral(", ") + kHallDown;
        const QString viaTunnel = uplinkHallOff + tunnel;
        const QString viaHallBesideTunnel = viaHall + tunnel;
        // The hall's card pulled out and plugged in again: the system gives it a new number.
        const QString viaHallReplugged = kUplink + QStringLiteral(", hall0#9 10.77.0.1/24 up, route 10.88.0.0/24 hall0#9");
        // The hall's card renamed: the same number.
        const QString viaHallRenamed = kUplink + QStringLiteral(", hallx#2 10.77.0.1/24 up, route 10.88.0.0/24 hallx#2");
        QTest::newRow("UDP, the route away and back")
            << Kind::Udp << true << QStringList{viaHall, viaUplink, viaHall} << QList<bool>{false, true, false} << 1;
        QTest::newRow("UDP, the route away and back twice")
            << Kind::Udp << true << QStringList{viaHall, viaUplink, viaHall, viaUplink, viaHall}
            << QList<bool>{false, true, false, false, false} << 1;
        QTest::newRow("UDP, two moves onto new cards")
            << Kind::Udp << true << QStringList{viaHall, viaUplink, viaWlan} << QList<bool>{false, true, true} << 2;
        QTest::newRow("UDP, onto new cards and back to each")
            << Kind::Udp << true << QStringList{viaHall, viaUplink, viaWlan, viaUplink, viaHall, viaWlan}
            << QList<bool>{false, true, true, false, false, false} << 2;
        QTest::newRow("UDP, out of the uplink, a tunnel, then the hall's card")
            << Kind::Udp << true << QStringList{uplinkHallOff, viaTunnel, viaHallBesideTunnel}
            << QList<bool>{false, true, true} << 2;
        QTest::newRow("UDP, its card loses its link and gets it back")
            << Kind::Udp << true << QStringList{viaHall, hallWithoutLink, viaHall} << QList<bool>{false, false, false} << 0;
        QTest::newRow("UDP, its card replugged under a new number")
            << Kind::Udp << true << QStringList{viaHall, viaHallReplugged} << QList<bool>{false, false} << 0;
        QTest::newRow("UDP, the route away and back to its card replugged")
            << Kind::Udp << true << QStringList{viaHall, viaUplink, viaHallReplugged} << QList<bool>{false, true, false} << 1;
        QTest::newRow("UDP, its card renamed")
            << Kind::Udp << true << QStringList{viaHall, viaHallRenamed} << QList<bool>{false, false} << 0;
        QTest::newRow("UDP, the route away and back to its card renamed")
            << Kind::Udp << true << QStringList{viaHall, viaUplink, viaHallRenamed} << QList<bool>{false, true, false} << 1;
        QTest::newRow("TCP that did not connect, the route away and back")
            << Kind::Tcp << false << QStringList{viaHall, viaUplink, viaHall} << QList<bool>{false, true, true} << 1;
        QTest::newRow("TCP that did not connect, the route away and back twice")
            << Kind::Tcp << false << QStringList{viaHall, viaUplink, viaHall, viaUplink, viaHall}
            << QList<bool>{false, true, true, true, true} << 1;
        QTest::newRow("TCP that did not connect, two moves onto new cards")
            << Kind::Tcp << false << QStringList{viaUplink, viaHall, viaWlan} << QList<bool>{false, true, true} << 2;
        QTest::newRow("TCP that did not connect, out of the uplink, a tunnel, then the hall's card")
            << Kind::Tcp << false << QStringList{uplinkHallOff, viaTunnel, viaHallBesideTunnel}
            << QList<bool>{false, true, true} << 2;
        QTest::newRow("TCP that did not connect, its card loses its link and gets it back")
            << Kind::Tcp << false << QStringList{viaHall, hallWithoutLink, viaHall} << QList<bool>{false, false, false} << 0;
        QTest::newRow("TCP that did not connect, its card replugged under a new number")
            << Kind::Tcp << false << QStringList{viaHall, viaHallReplugged} << QList<bool>{false, true} << 0;
        QTest::newRow("TCP that did not connect, its card renamed")
            << Kind::Tcp << false << QStringList{viaHall, viaHallRenamed} << QList<bool>{false, false} << 0;
        QTest::newRow("TCP that connected, the route moves")
            << Kind::Tcp << true << QStringList{viaHall, viaUplink, viaWlan} << QList<bool>{false, false, false} << 0;
    }

    void atMostOnceOutOfEachCard()
    {
        QFETCH(Kind, kind);
        QFETCH(bool, delivered);
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, goes);
        QFETCH(int, againLines);

        CapturedLog log;
        StartDeliveries deliveries;
        int index = -1;
        QCOMPARE(deliveries.offer(item(kind, QStringLiteral("10.88.0.9")), cards(steps.first()), &index), Way::Routes);
        deliveries.sent(index, delivered);
        deliveries.firstGoingDone();
        for (int i = 1; i < steps.size(); ++i) {
            const CardNetworks now = cards(steps.at(i));
            QCOMPARE(deliveries.isDue(now), goes.at(i));
            const std::optional<StartDeliveries::Due> next = deliveries.nextDue(now);
            QCOMPARE(bool(next), goes.at(i));
            if (!next)
                continue;
            QCOMPARE(next->way, Way::Routes);
            // Its connect waits while the routes lead out of the card it went out of.
            if (kind == Kind::Tcp)
                QCOMPARE(deliveries.routeMoved(next->index, now), Move::Stay);
            deliveries.sent(next->index, delivered);
        }
        QCOMPARE(log.holding(QStringLiteral("此前经路由发出的")).size(), againLines);
    }

    // A TCP device named by a host name is resolved first, then judged by its address. A name that
    // does not resolve waits, and is tried again once the networks that are up have changed.
    void aNamedDeviceIsResolvedAsItGoes()
    {
        const CardNetworks hallDown = cards(kHallDown);
        const CardNetworks hallUp = cards(kHallUp);
        StartDeliveries deliveries;
        StartDeliveries::Item named = item(Kind::Tcp, QString());
        named.address = QStringLiteral("projector.hall");
        QVERIFY(named.isNamed());
        int index = -1;
        QCOMPARE(deliveries.offer(named, hallDown, &index), Way::Resolve);
        QCOMPARE(deliveries.resolved(index, 0, hallDown), Way::Hold);
        deliveries.firstGoingDone();
        QVERIFY(!deliveries.isDue(hallDown));
        QVERIFY(deliveries.isDue(hallUp));
        const std::optional<StartDeliveries::Due> again = deliveries.nextDue(hallUp);
        QVERIFY(again);
        QCOMPARE(again->way, Way::Resolve);
        QCOMPARE(deliveries.resolved(again->index, ip(QStringLiteral("10.77.0.9")), hallUp), Way::Network);
        deliveries.sent(again->index, true);
        QVERIFY(!deliveries.hasLeft());
    }

    // A name that does not resolve is tried again every 30 s though the cards stay as they are,
    // and as soon as the networks that are up change; each failure starts the 30 s anew.
    void aNameIsTriedAgainEveryThirtySeconds()
    {
        qint64 now = 1000000;
        StartDeliveries deliveries([&now] { return now; });
        const CardNetworks hallUp = cards(kHallUp);
        StartDeliveries::Item named = item(Kind::Tcp, QString());
        named.address = QStringLiteral("projector.hall");
        int index = -1;
        QCOMPARE(deliveries.offer(named, hallUp, &index), Way::Resolve);
        QCOMPARE(deliveries.resolved(index, 0, hallUp), Way::Hold);
        deliveries.firstGoingDone();
        now += StartDeliveries::kNameRetryMs - 1;
        QVERIFY(!deliveries.isDue(hallUp));
        QVERIFY(!deliveries.nextDue(hallUp));
        now += 1;
        QVERIFY(deliveries.isDue(hallUp));
        std::optional<StartDeliveries::Due> again = deliveries.nextDue(hallUp);
        QVERIFY(again);
        QCOMPARE(again->way, Way::Resolve);
        // Asked once at a time.
        QVERIFY(!deliveries.isDue(hallUp));
        now += 5000;
        QCOMPARE(deliveries.resolved(again->index, 0, hallUp), Way::Hold);
        now += StartDeliveries::kNameRetryMs - 1;
        QVERIFY(!deliveries.isDue(hallUp));
        // Another network comes: at once.
        const CardNetworks both = cards(kUplink + QStringLiteral(", ") + kHallUp);
        QVERIFY(deliveries.isDue(both));
        again = deliveries.nextDue(both);
        QVERIFY(again);
        QCOMPARE(deliveries.resolved(again->index, ip(QStringLiteral("10.77.0.9")), both), Way::Network);
        deliveries.sent(again->index, true);
        QVERIFY(!deliveries.hasLeft());
    }

    // A routed connect still waiting starts afresh in its place once the routes lead out of another
    // card that is up, not while they lead out of the same one or out of one without its link;
    // also when they lead back to a card it went out of before. Its going out of a new card is
    // said once. Once it has failed it goes again as the routes move, as any command that did not
    // get through.
    void aRoutedConnectStartsAfreshWhenTheRouteMoves()
    {
        const CardNetworks viaUplink = cards(kUplink);
        const CardNetworks viaHall = cards(kUplink + QStringLiteral(", ") + kHallUp + QStringLiteral(", ") + kRouter);
        CapturedLog log;
        StartDeliveries deliveries;
        int index = -1;
        QCOMPARE(deliveries.offer(item(Kind::Tcp, QStringLiteral("10.88.0.9")), viaUplink, &index), Way::Routes);
        deliveries.firstGoingDone();
        QCOMPARE(deliveries.routeMoved(index, viaUplink), Move::Stay);
        QCOMPARE(deliveries.routeMoved(index, cards(kUplink + QStringLiteral(", ") + kHallDown + QStringLiteral(", ") + kRouter)), Move::Stay);
        QCOMPARE(deliveries.routeMoved(index, viaHall), Move::Afresh);
        QCOMPARE(deliveries.routeMoved(index, viaHall), Move::Stay);
        QCOMPARE(deliveries.routeMoved(index, viaUplink), Move::Afresh);
        QCOMPARE(deliveries.routeMoved(index, viaHall), Move::Afresh);
        QCOMPARE(log.holding(QStringLiteral("此前经路由发出的")).size(), 1);
        // Still the one command under way: nothing of it is due meanwhile.
        QVERIFY(!deliveries.isDue(viaUplink));
        deliveries.sent(index, false);
        QVERIFY(!deliveries.isDue(viaHall));
        QVERIFY(deliveries.isDue(viaUplink));
        const std::optional<StartDeliveries::Due> again = deliveries.nextDue(viaUplink);
        QVERIFY(again);
        QCOMPARE(again->index, index);
        deliveries.sent(again->index, true);
        QVERIFY(!deliveries.hasLeft());
        // A UDP command's send is never started afresh.
        StartDeliveries udp;
        QCOMPARE(udp.offer(item(Kind::Udp, QStringLiteral("10.88.0.9")), viaUplink, &index), Way::Routes);
        QCOMPARE(udp.routeMoved(index, viaHall), Move::Stay);
    }

    // A later request for the device (its number above the start's) has the device's later word.
    // While one of its commands is with the sender, the start's command waits wherever it is held:
    // going again, held for its card, about to go the first time, about to be handed over. Once
    // every later one ended undelivered it goes as its routes let it. Once one was delivered, it
    // ends with one line when it would have gone, and the end names it no more. A UDP command
    // written into a card without its link was not delivered. The start's own request, and
    // requests for another device, change nothing.
    void aLaterRequestHasTheDevicesLaterWord_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("TCP") << Kind::Tcp;
        QTest::newRow("UDP") << Kind::Udp;
    }

    void aLaterRequestHasTheDevicesLaterWord()
    {
        QFETCH(Kind, kind);
        const bool tcp = kind == Kind::Tcp;
        const CardNetworks viaUplink = cards(kUplink);
        const CardNetworks viaHall = cards(kUplink + QStringLiteral(", ") + kHallUp + QStringLiteral(", ") + kRouter);
        const CardNetworks hallDown = cards(kUplink + QStringLiteral(", ") + kHallDown + QStringLiteral(", ") + kRouter);
        CardNetworks now = viaHall;
        StartDeliveries deliveries({}, [&now] { return now; });
        const QString device = QStringLiteral("10.88.0.9");
        StartDeliveries::Item command = item(kind, device);
        command.request = 7;

        // Going again: it waits for the later request, and goes once that ended undelivered.
        int index = -1;
        QCOMPARE(deliveries.offer(command, viaUplink, &index), Way::Routes);
        deliveries.firstGoingDone();
        deliveries.sent(index, false);
        deliveries.requestHandedOver(tcp, device, 46000, 7);
        deliveries.requestHandedOver(tcp, device, 46001, 9);
        deliveries.requestHandedOver(!tcp, device, 46000, 9);
        QVERIFY(deliveries.isDue(viaHall));
        deliveries.requestHandedOver(tcp, QStringLiteral(" 10.88.0.9 "), 46000, 9);
        QVERIFY(!deliveries.isDue(viaHall));
        QVERIFY(!deliveries.nextDue(viaHall));
        deliveries.requestEnded(tcp, device, 46000, 9, false);
        QVERIFY(deliveries.isDue(viaHall));
        std::optional<StartDeliveries::Due> due = deliveries.nextDue(viaHall);
        QVERIFY(due);
        QVERIFY(deliveries.admit(due->index));
        deliveries.sent(due->index, false);

        deliveries.sent(due->index, false);
        QVERIFY(!deliveries.isDue(viaHall));

        // A routed connect under way whose route moves while a later one is with the sender gives
        // way to it rather than starting afresh.
        if (tcp) {
            StartDeliveries routed({}, [&now] { return now; });
            QCOMPARE(routed.offer(command, viaUplink, &index), Way::Routes);
            routed.requestHandedOver(tcp, device, 46000, 9);
            QCOMPARE(routed.routeMoved(index, viaHall), Move::GiveWay);
            routed.requestEnded(tcp, device, 46000, 9, false);
            QCOMPARE(routed.routeMoved(index, viaHall), Move::Afresh);
        }

        // About to be handed over: a later one handed over meanwhile holds it back, and it goes
        // once that ended; one delivered meanwhile ends it. A datagram written while its card
        // had no link did not arrive.
        CapturedLog log;
        StartDeliveries handing({}, [&now] { return now; });
        QCOMPARE(handing.offer(command, hallDown, &index), Way::Hold);
        handing.firstGoingDone();
        due = handing.nextDue(viaHall);
        QVERIFY(due);
        handing.requestHandedOver(tcp, device, 46000, 11);
        QVERIFY(!handing.admit(due->index));
        QCOMPARE(log.holding(QStringLiteral("发往该设备的新指令尚未发送完毕")).size(), 1);
        QVERIFY(!handing.isDue(viaHall));
        handing.requestEnded(tcp, device, 46000, 11, false);
        QVERIFY(handing.isDue(viaHall));
        due = handing.nextDue(viaHall);
        QVERIFY(due);
        QCOMPARE(log.holding(QStringLiteral("发往该设备的新指令未能送达")).size(), 1);
        handing.requestHandedOver(tcp, device, 46000, 12);
        now = tcp ? viaHall : hallDown;
        handing.requestEnded(tcp, device, 46000, 12, true);
        QCOMPARE(handing.admit(due->index), !tcp);
        if (!tcp)
            handing.sent(due->index, true);
        QCOMPARE(log.holding(QStringLiteral("已有发往该设备的新指令，不再发送")).size(), tcp ? 1 : 0);
        QVERIFY(!handing.isDue(viaHall));
        // A datagram that went out by the routes is still watched for a move of its route.
        QCOMPARE(handing.hasLeft(), !tcp);
        QVERIFY(handing.expire(viaHall).isEmpty());

        // Held for its card, whose link comes while a later one is with the sender: the watch's
        // look says once that it waits for that; it goes once that ended undelivered.
        StartDeliveries waiting({}, [&now] { return now; });
        QCOMPARE(waiting.offer(command, hallDown, &index), Way::Hold);
        waiting.firstGoingDone();
        waiting.requestHandedOver(tcp, device, 46000, 9);
        CapturedLog waitLog;
        for (int look = 0; look < 3; ++look) {
            waiting.noteCards(viaHall);
            QVERIFY(!waiting.isDue(viaHall));
        }
        QCOMPARE(waitLog.holding(QStringLiteral("发往该设备的新指令尚未发送完毕")).size(), 1);
        waiting.requestEnded(tcp, device, 46000, 9, false);
        QVERIFY(waiting.isDue(viaHall));
        QVERIFY(waiting.nextDue(viaHall));
        QCOMPARE(waitLog.holding(QStringLiteral("发往该设备的新指令未能送达，发送启动开馆时暂缓的")).size(), 1);

        // Held for its card: a later one delivered ends it as its card comes, with one line.
        StartDeliveries held({}, [&now] { return now; });
        now = viaHall;
        QCOMPARE(held.offer(command, hallDown, &index), Way::Hold);
        held.firstGoingDone();
        held.requestHandedOver(tcp, device, 46000, 9);
        held.requestEnded(tcp, device, 46000, 9, true);
        CapturedLog heldLog;
        QVERIFY(!held.isDue(hallDown));
        QVERIFY(held.isDue(viaHall));
        QVERIFY(!held.nextDue(viaHall));
        QCOMPARE(heldLog.holding(QStringLiteral("已有发往该设备的新指令")),
                 QStringList{QStringLiteral("已有发往该设备的新指令，不再发送") + command.describe()});
        QVERIFY(held.expire(viaHall).isEmpty());

        // The first going, with a later request still with the sender: held, and it goes once
        // that ended undelivered.
        StartDeliveries first({}, [&now] { return now; });
        first.requestHandedOver(tcp, device, 46000, 9);
        QCOMPARE(first.offer(command, viaHall, &index), Way::Hold);
        first.firstGoingDone();
        QVERIFY(!first.isDue(viaHall));
        first.requestEnded(tcp, device, 46000, 9, false);
        QVERIFY(first.isDue(viaHall));
        due = first.nextDue(viaHall);
        QVERIFY(due);
        QCOMPARE(due->way, Way::Routes);
        QVERIFY(first.admit(due->index));
    }

    // The end of the watch names only what was not delivered, each with why; a routed command
    // names the cards it was tried out of.
    void theEndNamesWhatWasNotDelivered()
    {
        const CardNetworks now = cards(kUplink + QStringLiteral(", ") + kHallDown + QStringLiteral(", ") + kRouter);
        StartDeliveries deliveries;
        int index = -1;
        QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("10.99.0.9")), now, &index), Way::Network);
        deliveries.sent(index, true);
        QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("10.66.0.9")), now, &index), Way::Routes);
        deliveries.sent(index, true);
        QCOMPARE(deliveries.offer(item(Kind::Tcp, QStringLiteral("10.66.0.8")), now, &index), Way::Routes);
        deliveries.sent(index, false);
        QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("10.77.0.9")), now, &index), Way::Hold);
        QCOMPARE(deliveries.offer(item(Kind::Udp, QStringLiteral("10.88.0.9")), now, &index), Way::Hold);
        deliveries.firstGoingDone();
        QVERIFY(deliveries.hasLeft());
        QCOMPARE(deliveries.expire(now),
                 (QStringList{QStringLiteral("开馆指令TCP 10.66.0.8:46000（经网卡upl0发送未成功）"),
                              QStringLiteral("开馆指令UDP 10.77.0.9:46000（所在网段的网卡hall0未连通）"),
                              QStringLiteral("开馆指令UDP 10.88.0.9:46000（路由所经网卡hall0未连通）")}));
        QVERIFY(!deliveries.hasLeft());
        QVERIFY(deliveries.expire(now).isEmpty());

        // Tried out of the uplink, then the hall's card, and started afresh out of the uplink as the
        // route moved back: under way when the watch ends.
        const CardNetworks viaUplink = cards(kUplink + QStringLiteral(", ") + kHallUp);
        const CardNetworks viaHall = cards(kUplink + QStringLiteral(", ") + kHallUp + QStringLiteral(", ") + kRouter);
        StartDeliveries routed;
        QCOMPARE(routed.offer(item(Kind::Tcp, QStringLiteral("10.88.0.8")), viaUplink, &index), Way::Routes);
        routed.sent(index, false);
        routed.firstGoingDone();
        std::optional<StartDeliveries::Due> again = routed.nextDue(viaHall);
        QVERIFY(again);
        QCOMPARE(routed.routeMoved(again->index, viaUplink), Move::Afresh);
        QCOMPARE(routed.expire(viaUplink),
                 QStringList{QStringLiteral("开馆指令TCP 10.88.0.8:46000（经网卡upl0/hall0发送未成功）")});
    }

    // A terminal's packet that a stuck card did not take goes once more out of that card only
    // once the card has been seen without its link and is up again; the other networks are not
    // sent to again. Not back by the end of the watch: it is named, though another card took it.
    void aStuckCardsPacketWaitsForTheCardToComeBack()
    {
        const CardNetworks upBoth = cards(kHallUp + QStringLiteral(", ") + kUplink);
        const CardNetworks uplinkDown = cards(kHallUp + QStringLiteral(", upl0 10.99.0.1/24 down"));
        StartDeliveries deliveries;
        int unaddressed = -1;
        int inUplink = -1;
        QCOMPARE(deliveries.offer(item(Kind::Wake, QString()), upBoth, &unaddressed), Way::Broadcast);
        QCOMPARE(deliveries.wakeTargets(unaddressed, upBoth).size(), 2);
        QCOMPARE(deliveries.offer(item(Kind::Wake, QStringLiteral("10.99.0.7")), upBoth, &inUplink), Way::Network);
        const QVector<WakeTarget> uplink = deliveries.wakeTargets(inUplink, upBoth);
        QCOMPARE(uplink.size(), 1);
        deliveries.wakeSent(unaddressed, false, uplink);
        deliveries.wakeSent(inUplink, false, uplink);
        deliveries.firstGoingDone();
        // Up all along: still stuck, nothing to send. Asking changes nothing: only the watch's
        // look notes the card down.
        QVERIFY(!deliveries.isDue(upBoth));
        QVERIFY(!deliveries.isDue(uplinkDown));
        QVERIFY(!deliveries.isDue(upBoth));
        deliveries.noteCards(uplinkDown);
        QVERIFY(!deliveries.isDue(uplinkDown));
        QVERIFY(deliveries.isDue(upBoth));
        for (int expected : {unaddressed, inUplink}) {
            const std::optional<StartDeliveries::Due> due = deliveries.nextDue(upBoth);
            QVERIFY(due);
            QCOMPARE(due->index, expected);
            QCOMPARE(deliveries.wakeTargets(due->index, upBoth), uplink);
            deliveries.wakeSent(due->index, true, {});
        }
        deliveries.noteCards(uplinkDown);
        QVERIFY(!deliveries.isDue(uplinkDown));
        QVERIFY(!deliveries.isDue(upBoth));
        QVERIFY(!deliveries.nextDue(upBoth));
        QVERIFY(deliveries.expire(upBoth).isEmpty());

        StartDeliveries stuck;
        QCOMPARE(stuck.offer(item(Kind::Wake, QString()), upBoth, &unaddressed), Way::Broadcast);
        stuck.wakeSent(unaddressed, false, {stuck.wakeTargets(unaddressed, upBoth).last()});
        stuck.firstGoingDone();
        QCOMPARE(stuck.expire(upBoth),
                 QStringList{QStringLiteral("终端PC2的网络唤醒（MAC: 02:00:00:00:00:02）（网卡upl0未能发出数据包）")});
    }

    // A card that had lost its link did not take a terminal's packet: its loss was seen as it
    // happened, so the packet goes once more out of it as soon as it is up, with no other look
    // needed; it is not sent twice.
    void aPacketACardLostItsLinkForGoesWhenTheCardIsBack()
    {
        const CardNetworks upBoth = cards(kHallUp + QStringLiteral(", ") + kUplink);
        StartDeliveries deliveries;
        int inUplink = -1;
        QCOMPARE(deliveries.offer(item(Kind::Wake, QStringLiteral("10.99.0.7")), upBoth, &inUplink), Way::Network);
        const QVector<WakeTarget> uplink = deliveries.wakeTargets(inUplink, upBoth);
        deliveries.wakeSent(inUplink, false, {}, uplink);
        deliveries.firstGoingDone();
        QVERIFY(deliveries.isDue(upBoth));
        const std::optional<StartDeliveries::Due> due = deliveries.nextDue(upBoth);
        QVERIFY(due);
        QCOMPARE(deliveries.wakeTargets(due->index, upBoth), uplink);
        deliveries.wakeSent(due->index, true, {});
        QVERIFY(!deliveries.isDue(upBoth));
        QVERIFY(deliveries.expire(upBoth).isEmpty());
    }

    // A packet a card did not take (its link went, or the card went away) is held for that card,
    // known by its name or its number, and for the network it was to go to: it goes out of that
    // card once it is back with its link and an address on that network, under a new number or
    // a new name too, and never to another network, whatever the terminal's address. A terminal
    // in no network still gets each network that comes. Each step is the cards as the watch finds
    // them, with where the packet then goes ("": nothing is due, and nothing is said).
    void aHeldPacketGoesOnlyOutOfItsCardOntoItsNetwork_data()
    {
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("goes");

        // As the first going found them: hall0 is card 1, slw0 card 2.
        const QString hall = QStringLiteral("hall0 10.77.0.1/16 up");
        const QString back = hall + QStringLiteral(", slw0 10.78.0.1/23 up");
        const QString bareNoLink = hall + QStringLiteral(", slw0 - down");
        const QString bare = hall + QStringLiteral(", slw0 - up");
        const QString noLink = hall + QStringLiteral(", slw0 10.78.0.1/23 down");
        const QString renumbered = hall + QStringLiteral(", slw0#9 10.78.0.1/23 up");
        const QString renamedNoLink = hall + QStringLiteral(", slwx#2 10.78.0.1/23 down");
        const QString renamed = hall + QStringLiteral(", slwx#2 10.78.0.1/23 up");
        const QString otherNetwork = hall + QStringLiteral(", slw0 10.79.0.1/24 up");
        const QString wlan = QStringLiteral(", wlan0#5 10.66.0.1/24 up");
        const QString toSlw = QStringLiteral("10.78.1.255 slw0#2");
        const QString toWlan = QStringLiteral("10.66.0.255 wlan0#5");
        QTest::newRow("in its card's network: its address gone with its link, the link back, then the address")
            << "10.78.0.7" << QStringList{bareNoLink, bare, bare, back, back} << QStringList{"", "", "", toSlw, ""};
        QTest::newRow("in its card's network: its link back with its address kept")
            << "10.78.0.7" << QStringList{noLink, back, back} << QStringList{"", toSlw, ""};
        QTest::newRow("in its card's network: the card gone, then back under a new number")
            << "10.78.0.7" << QStringList{hall, renumbered, renumbered} << QStringList{"", "10.78.1.255 slw0#9", ""};
        QTest::newRow("in its card's network: the card renamed while without its link")
            << "10.78.0.7" << QStringList{renamedNoLink, renamed, renamed} << QStringList{"", "10.78.1.255 slwx#2", ""};
        QTest::newRow("in its card's network: the card back on another network, a new network beside")
            << "10.78.0.7" << QStringList{otherNetwork, otherNetwork + wlan} << QStringList{"", ""};
        QTest::newRow("without an address: its card back without its address, then a new network, then its own")
            << "" << QStringList{bare, bare + wlan, back + wlan, back + wlan} << QStringList{"", toWlan, toSlw, ""};
        QTest::newRow("across a router: its card gone, a new network, its card back under a new number")
            << "10.88.0.5" << QStringList{hall, hall + wlan, renumbered + wlan} << QStringList{"", toWlan, "10.78.1.255 slw0#9"};
    }

    void aHeldPacketGoesOnlyOutOfItsCardOntoItsNetwork()
    {
        QFETCH(QString, terminal);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, goes);

        const CardNetworks first = cards(QStringLiteral("hall0 10.77.0.1/16 up, slw0 10.78.0.1/23 up"));
        StartDeliveries deliveries;
        int index = -1;
        QVERIFY(deliveries.offer(item(Kind::Wake, terminal), first, &index) != Way::Hold);
        QVector<WakeTarget> lost;
        for (const WakeTarget& target : deliveries.wakeTargets(index, first)) {
            if (target.card == QLatin1String("slw0"))
                lost << target;
        }
        QCOMPARE(lost.size(), 1);
        deliveries.wakeSent(index, false, {}, lost);
        deliveries.firstGoingDone();
        for (int i = 0; i < steps.size(); ++i) {
            const CardNetworks now = cards(steps.at(i));
            const bool due = !goes.at(i).isEmpty();
            CapturedLog log;
            // The watch looks four times a second.
            for (int look = 0; look < 4; ++look) {
                deliveries.noteCards(now);
                QCOMPARE(deliveries.isDue(now), due);
            }
            const std::optional<StartDeliveries::Due> next = deliveries.nextDue(now);
            QCOMPARE(bool(next), due);
            if (next) {
                QCOMPARE(next->index, index);
                QCOMPARE(targetsText(deliveries.wakeTargets(next->index, now)), goes.at(i));
                QVERIFY(!deliveries.nextDue(now));
                deliveries.wakeSent(next->index, true, {});
            }
            QCOMPARE(log.taken().size(), due ? 1 : 0);
        }
    }

    // Terminals held for one card: while it is back without its address nothing is due and
    // nothing is said; its return is one line, however many go once more, and they go out of it
    // only. A close drops what is still held.
    void aCardsReturnIsOneLine()
    {
        constexpr int kTerminals = 50;
        const CardNetworks first = cards(QStringLiteral("hall0 10.77.0.1/16 up, slw0 10.78.0.1/23 up"));
        StartDeliveries deliveries;
        int index = -1;
        for (int i = 0; i < kTerminals; ++i) {
            QCOMPARE(deliveries.offer(item(Kind::Wake, QStringLiteral("10.78.0.%1").arg(i + 2)), first, &index),
                     Way::Network);
            deliveries.wakeSent(index, false, {}, deliveries.wakeTargets(index, first));
        }
        QCOMPARE(deliveries.offer(item(Kind::Wake, QStringLiteral("10.77.0.2")), first, &index), Way::Network);
        deliveries.wakeSent(index, true, {});
        deliveries.firstGoingDone();

        CapturedLog log;
        const CardNetworks bare = cards(QStringLiteral("hall0 10.77.0.1/16 up, slw0 - up"));
        for (int look = 0; look < 40; ++look) {
            QVERIFY(!deliveries.isDue(bare));
            QVERIFY(!deliveries.nextDue(bare));
        }
        QCOMPARE(log.taken(), QStringList());
        const CardNetworks back = cards(QStringLiteral("hall0 10.77.0.1/16 up, slw0#7 10.78.0.1/23 up"));
        QVector<int> due;
        while (const std::optional<StartDeliveries::Due> next = deliveries.nextDue(back))
            due << next->index;
        QCOMPARE(due.size(), kTerminals);
        QCOMPARE(log.taken(),
                 QStringList{QStringLiteral("网卡slw0重新连通，再次发送此前该网卡未能发出的%1个网络唤醒").arg(kTerminals)});
        // One goes out of the card and the card loses its link again: the rest wait for it anew.
        QCOMPARE(targetsText(deliveries.wakeTargets(due.first(), back)), QStringLiteral("10.78.1.255 slw0#7"));
        deliveries.wakeSent(due.first(), true, {});
        for (int i = 1; i < due.size(); ++i) {
            const QVector<WakeTarget> targets = deliveries.wakeTargets(due.at(i), back);
            QCOMPARE(targetsText(targets), QStringLiteral("10.78.1.255 slw0#7"));
            deliveries.wakeSent(due.at(i), false, {}, targets);
        }
        const CardNetworks down = cards(QStringLiteral("hall0 10.77.0.1/16 up, slw0#7 10.78.0.1/23 down"));
        deliveries.noteCards(down);
        QVERIFY(!deliveries.isDue(down));
        QVERIFY(deliveries.isDue(back));
        CapturedLog closing;
        deliveries.drop();
        QCOMPARE(closing.taken(),
                 QStringList{QStringLiteral("收到闭馆指令，启动开馆中暂缓的%1条开馆指令和网络唤醒不再发送").arg(kTerminals - 1)});
    }

    // One delivery is queued at a time, until the server thread takes it.
    void oneDeliveryQueuedAtATime()
    {
        StartDeliveries deliveries;
        QVERIFY(deliveries.claimDelivery());
        QVERIFY(!deliveries.claimDelivery());
        deliveries.deliveryStarted();
        QVERIFY(deliveries.claimDelivery());
    }
};

QTEST_GUILESS_MAIN(TestStartDeliveries)
#include "tst_start_deliveries.moc"
