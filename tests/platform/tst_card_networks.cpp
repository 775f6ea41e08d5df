// Where each terminal's Wake-on-LAN goes, for lists of cards
// as halls have them: other prefixes than /24, an uplink beside the hall's card in either order,
// a card still down, terminals without an address or across a router, /31 and /32. Then the
// cards of this namespace as the system reports them (addresses given without a broadcast).
#include "cardnetworks.h"
#include "run_command.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

namespace {

// "upl0 10.99.0.1/24 up; hall0 10.77.0.1/24 down": the cards in the system's order, each network
// with its card's index (1 for the first card named). A last word "routed" marks the card the
// routes choose for a network that several cards hold.
CardNetworks cards(const QString& text)
{
    // Networks in the order they are written, which stands for the system's order of cards.
    QVector<CardNetwork> networks;
    // Card names in the order first seen; a name's position plus one is its index.
    QStringList names;
    // Empty parts are skipped, so an empty text gives no networks at all (the "no card at all"
    // row). Each part needs at least a name, an address with a slash and a state, or at() fails.
    for (const QString& part : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Splitting on spaces and skipping empty words lets the space after each semicolon pass.
        const QStringList words = part.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList address = words.at(1).split(QLatin1Char('/'));
        // A name seen again keeps its first index, so two addresses on one card share that card's
        // index.
        if (!names.contains(words.at(0)))
            names << words.at(0);
        // For "upl0 ...; hall0 ..." the indexes are 1 and 2. Any state but "up" counts as down.
        // Only a fourth word exactly "routed" sets the routes' mark.
        networks.append({words.at(0), int(names.indexOf(words.at(0))) + 1, QHostAddress(address.at(0)).toIPv4Address(),
                         address.at(1).toInt(), words.at(2) == QLatin1String("up"),
                         words.size() > 3 && words.at(3) == QLatin1String("routed")});
    }
    // Builds the tested object straight from the list, with no system reading.
    return CardNetworks(networks);
}

// An empty text stands for a terminal with no known address and becomes 0, which wakeTargets takes
// as "address unknown".
quint32 ip(const QString& text)
{
    // QHostAddress gives the address in host order as a 32-bit number.
    return text.isEmpty() ? 0 : QHostAddress(text).toIPv4Address();
}

// "10.77.0.255 hall0, 255.255.255.255 p2p"
QString targetsText(const QVector<WakeTarget>& targets)
{
    // One "address card" entry per target, in the order wakeTargets returns them.
    QStringList parts;
    for (const WakeTarget& target : targets)
        parts << QHostAddress(target.address).toString() + QLatin1Char(' ') + target.card;
    // No targets join to an empty string, the expected text of the "none" rows.
    return parts.join(QStringLiteral(", "));
}

}  // namespace

// Checks which broadcast address and which card each Wake-on-LAN packet goes to. It uses lists
// written out by hand and cards made in a private network namespace.
class TestCardNetworks : public QObject
{
    Q_OBJECT
private slots:
    void wakeTargets_data()
    {
        QTest::addColumn<QString>("cards");
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QString>("expected");

        // The same two networks in both orders show that card order alone does not pick the target
        // when the terminal's network is known.
        const QString uplinkFirst = QStringLiteral("upl0 10.99.0.1/24 up; hall0 10.77.0.1/24 up");
        const QString hallFirst = QStringLiteral("hall0 10.77.0.1/24 up; upl0 10.99.0.1/24 up");
        // hall0 keeps its address while down.
        const QString hallDown = QStringLiteral("upl0 10.99.0.1/24 up; hall0 10.77.0.1/24 down");
        QTest::newRow("/24: the last byte 255") << "eth0 198.51.100.2/24 up" << "198.51.100.11" << "198.51.100.255 eth0";
        QTest::newRow("/24: the host itself") << "eth0 198.51.100.2/24 up" << "198.51.100.2" << "198.51.100.255 eth0";
        QTest::newRow("/16, in the host's /24") << "hall0 10.77.0.1/16 up" << "10.77.0.2" << "10.77.255.255 hall0";
        QTest::newRow("/16, out of the host's /24") << "hall0 10.77.0.1/16 up" << "10.77.1.2" << "10.77.255.255 hall0";
        QTest::newRow("/23") << "eth0 192.168.0.10/23 up" << "192.168.1.20" << "192.168.1.255 eth0";
        QTest::newRow("/22") << "eth0 172.16.4.1/22 up" << "172.16.7.9" << "172.16.7.255 eth0";
        QTest::newRow("/30") << "eth0 10.1.1.1/30 up" << "10.1.1.2" << "10.1.1.3 eth0";
        // A /31 holds just two hosts and no broadcast, so the packet goes to all ones out of that
        // card.
        QTest::newRow("/31 has no broadcast: all ones out of its card")
            << "eth0 198.51.100.2/24 up; p2p 10.66.0.0/31 up" << "10.66.0.1" << "255.255.255.255 p2p";
        QTest::newRow("uplink first, hall terminal") << uplinkFirst << "10.77.0.2" << "10.77.0.255 hall0";
        QTest::newRow("hall first, hall terminal") << hallFirst << "10.77.0.2" << "10.77.0.255 hall0";
        QTest::newRow("uplink first, uplink terminal") << uplinkFirst << "10.99.0.7" << "10.99.0.255 upl0";
        // With no address, each live card gets its own network's broadcast, in card order.
        QTest::newRow("no address: every live card, in order")
            << uplinkFirst << "" << "10.99.0.255 upl0, 10.77.0.255 hall0";
        // A terminal on none of the networks also goes out on every live card, here in hallFirst's
        // order.
        QTest::newRow("across a router: every live card") << hallFirst << "10.88.0.5" << "10.77.0.255 hall0, 10.99.0.255 upl0";
        QTest::newRow("across a router, a /32 card too")
            << "eth0 10.77.0.1/24 up; wg0 10.8.0.2/32 up" << "10.88.0.5" << "10.77.0.255 eth0, 255.255.255.255 wg0";
        // A known terminal whose card is down gets no target. There is no fallback to other cards.
        QTest::newRow("the terminal's card down: none") << hallDown << "10.77.0.2" << "";
        QTest::newRow("no address, a card down: the live ones") << hallDown << "" << "10.99.0.255 upl0";
        QTest::newRow("no live card") << "hall0 10.77.0.1/24 down" << "" << "";
        QTest::newRow("no card at all") << "" << "10.77.0.2" << "";
        // Both the /8 and the /24 hold 10.77.0.5. The /24 wins as the longer prefix.
        QTest::newRow("the longest prefix, as routes choose")
            << "upl0 10.0.0.1/8 up; hall0 10.77.0.1/24 up" << "10.77.0.5" << "10.77.0.255 hall0";
        // The longest match decides even when it is down: the /8 uplink is not used instead.
        QTest::newRow("the longest prefix, its card down")
            << "upl0 10.0.0.1/8 up; hall0 10.77.0.1/24 down" << "10.77.0.5" << "";
        // Two addresses of one network on one card yield a single target.
        QTest::newRow("two addresses of one network on one card: once")
            << "eth0 10.77.0.1/24 up; eth0 10.77.0.2/24 up" << "10.77.0.9" << "10.77.0.255 eth0";
        // Without a routed mark, the first card holding the network is used.
        QTest::newRow("one network on two cards, no route told: out of the first")
            << "a0 10.77.0.1/24 up; b0 10.77.0.2/24 up" << "10.77.0.9" << "10.77.0.255 a0";
        QTest::newRow("one network on two cards: out of the routes' card")
            << "a0 10.77.0.1/24 up; b0 10.77.0.2/24 up routed" << "10.77.0.9" << "10.77.0.255 b0";
        // The routes' card being down passes the network to the other live card holding it.
        QTest::newRow("one network on two cards, the routes' card down: the other")
            << "a0 10.77.0.1/24 up; b0 10.77.0.2/24 down routed" << "10.77.0.9" << "10.77.0.255 a0";
        QTest::newRow("one network on two cards, a /16 and its broadcast")
            << "eth0 10.77.0.1/16 up routed; wlan0 10.77.9.9/16 up" << "10.77.1.2" << "10.77.255.255 eth0";
        // With no address, a network held by two cards is sent once, out of its routed card.
        QTest::newRow("no address, one network on two cards beside an uplink: once per network")
            << "upl0 10.99.0.1/24 up; a0 10.77.0.1/24 up; b0 10.77.0.2/24 up routed" << ""
            << "10.99.0.255 upl0, 10.77.0.255 b0";
        QTest::newRow("across a router, one network on two cards: once per network")
            << "a0 10.77.0.1/24 up routed; b0 10.77.0.2/24 up; upl0 10.99.0.1/24 up" << "10.88.0.5"
            << "10.77.0.255 a0, 10.99.0.255 upl0";
        // Different networks of equal prefix length are each sent, not merged.
        QTest::newRow("the same prefix length on two networks: each")
            << "a0 10.77.0.1/24 up; b0 10.78.0.1/24 up" << "" << "10.77.0.255 a0, 10.78.0.255 b0";
    }

    void wakeTargets()
    {
        QFETCH(QString, cards);
        QFETCH(QString, terminal);
        QFETCH(QString, expected);
        // The local QString named cards hides the namespace helper, so the leading :: is needed to
        // call the parser.
        QCOMPARE(targetsText(::cards(cards).wakeTargets(ip(terminal))), expected);
    }

    // Each target names its card's index, which the packet is sent out of.
    void targetsCarryTheirCardsIndex()
    {
        // Address 0 means no address, so both live cards are targets, with indexes 1 and 2 from
        // cards().
        const QVector<WakeTarget> targets = cards(QStringLiteral("upl0 10.99.0.1/24 up; hall0 10.77.0.1/24 up")).wakeTargets(0);
        QCOMPARE(targets.size(), 2);
        QCOMPARE(targets.at(0).interfaceIndex, 1);
        QCOMPARE(targets.at(1).interfaceIndex, 2);
    }

    // The system's own report, in a private namespace: a /16 given without a broadcast, a card
    // made later coming later, a card down with its address kept, loopback left out.
    void theSystemsCards()
    {
        // Making and deleting cards is only done where loopback is the sole card, as in a
        // namespace made for the test.
        if (!onlyLoopback())
            QSKIP("needs a private network namespace (tests/netns-run.sh)");
        // veth cards come in pairs. Each peer is brought up too, since a veth card has no carrier
        // while its peer is down.
        QVERIFY(runCommand({"ip", "link", "add", "upl0", "type", "veth", "peer", "name", "uplp"}));
        QVERIFY(runCommand({"ip", "link", "add", "hall0", "type", "veth", "peer", "name", "hallp"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.99.0.1/24", "dev", "upl0"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.77.0.1/16", "dev", "hall0"}));
        for (const char* card : {"upl0", "uplp", "hall0", "hallp"})
            QVERIFY(runCommand({"ip", "link", "set", card, "up"}));
        // Carrier comes after "link set up" returns, so the test waits until hall0 reports
        // running.
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("hall0")).flags() & QNetworkInterface::IsRunning);

        CardNetworks now = CardNetworks::current();
        QCOMPARE(targetsText(now.wakeTargets(ip(QStringLiteral("10.77.1.2")))), QStringLiteral("10.77.255.255 hall0"));
        // upl0 was made first and comes first. Loopback is not a target.
        QCOMPARE(targetsText(now.wakeTargets(0)), QStringLiteral("10.99.0.255 upl0, 10.77.255.255 hall0"));
        // The index in a target is the system's own index for the card.
        QCOMPARE(now.wakeTargets(0).at(1).interfaceIndex, QNetworkInterface::interfaceIndexFromName(QStringLiteral("hall0")));
        // networksOf returns pointers to the networks that hold the address; hall0 must be among
        // them and first.
        QCOMPARE(now.networksOf(ip(QStringLiteral("10.77.1.2"))).first()->card, QStringLiteral("hall0"));
        QCOMPARE(now.networksOf(ip(QStringLiteral("10.77.1.2"))).first()->live, true);

        // The hall's card down: its address stays, the card is not live.
        QVERIFY(runCommand({"ip", "link", "set", "hall0", "down"}));
        // A reading is a snapshot; a new one is needed to see the card go down.
        now = CardNetworks::current();
        QCOMPARE(targetsText(now.wakeTargets(ip(QStringLiteral("10.77.1.2")))), QString());
        QCOMPARE(now.networksOf(ip(QStringLiteral("10.77.1.2"))).first()->live, false);
        // upl0 is still up, so a live network remains.
        QCOMPARE(now.hasLiveNetwork(), true);
        QVERIFY(runCommand({"ip", "link", "delete", "upl0"}));
        QVERIFY(runCommand({"ip", "link", "delete", "hall0"}));
        // With both test cards gone only loopback is left, and loopback does not count as live.
        QCOMPARE(CardNetworks::current().hasLiveNetwork(), false);
    }

    // Two cards of this namespace on one network: the card the kernel's routes use for it is the
    // one, and it follows the routes when they change.
    void twoCardsOnOneNetworkFollowTheRoutes()
    {
        if (!onlyLoopback())
            QSKIP("needs a private network namespace (tests/netns-run.sh)");
        QVERIFY(runCommand({"ip", "link", "add", "wired0", "type", "veth", "peer", "name", "wiredp"}));
        QVERIFY(runCommand({"ip", "link", "add", "wifi0", "type", "veth", "peer", "name", "wifip"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.55.0.1/24", "dev", "wired0"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.55.0.2/24", "dev", "wifi0"}));
        for (const char* card : {"wired0", "wiredp", "wifi0", "wifip"})
            QVERIFY(runCommand({"ip", "link", "set", card, "up"}));
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("wired0")).flags() & QNetworkInterface::IsRunning);
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("wifi0")).flags() & QNetworkInterface::IsRunning);

        // Two rounds, each swapping the winner. Round 0 gives the winner's route metric 100, so
        // the other card's metric-0 route wins. Round 1 gives the new winner 200, so the card at
        // 100 wins back.
        for (int round = 0; round < 2; ++round) {
            const QString routed = routeCard(QStringLiteral("10.55.0.9"));
            // `ip route get` must name one of the two cards, or the setup failed.
            QVERIFY(routed == QLatin1String("wired0") || routed == QLatin1String("wifi0"));
            const CardNetworks now = CardNetworks::current();
            // A fresh reading must follow the current route, both in the card's name and in its
            // index.
            QCOMPARE(targetsText(now.wakeTargets(ip(QStringLiteral("10.55.0.9")))), QStringLiteral("10.55.0.255 ") + routed);
            QCOMPARE(now.wakeTargets(ip(QStringLiteral("10.55.0.9"))).first().interfaceIndex,
                     QNetworkInterface::interfaceIndexFromName(routed));
            // Even with no address, the shared network is sent only once, out of the routed card.
            QCOMPARE(targetsText(now.wakeTargets(0)), QStringLiteral("10.55.0.255 ") + routed);
            // The other card takes over: the chosen one's route gets a worse metric.
            const QString source = routed == QLatin1String("wired0") ? QStringLiteral("10.55.0.1") : QStringLiteral("10.55.0.2");
            QVERIFY(runCommand({"ip", "route", "del", "10.55.0.0/24", "dev", routed}));
            QVERIFY(runCommand({"ip", "route", "add", "10.55.0.0/24", "dev", routed, "src", source, "metric",
                         QString::number(100 * (round + 1))}));
            // Proves the metric change moved the route before the next round relies on it.
            QVERIFY(routeCard(QStringLiteral("10.55.0.9")) != routed);
        }
        QVERIFY(runCommand({"ip", "link", "delete", "wired0"}));
        QVERIFY(runCommand({"ip", "link", "delete", "wifi0"}));
    }

    // A reading asks the kernel about many addresses, one after the other, through one socket
    // that lives as long as the reading: each answer is its own address's, though questions
    // alternate between cards, and nothing is left open after.
    void aReadingAsksItsRoutesThroughOneSocket()
    {
        if (!onlyLoopback())
            QSKIP("needs a private network namespace (tests/netns-run.sh)");
        QVERIFY(runCommand({"ip", "link", "add", "upl0", "type", "veth", "peer", "name", "uplp"}));
        QVERIFY(runCommand({"ip", "link", "add", "hall0", "type", "veth", "peer", "name", "hallp"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.99.0.1/24", "dev", "upl0"}));
        QVERIFY(runCommand({"ip", "address", "add", "10.77.0.1/24", "dev", "hall0"}));
        for (const char* card : {"upl0", "uplp", "hall0", "hallp"})
            QVERIFY(runCommand({"ip", "link", "set", card, "up"}));
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("hall0")).flags() & QNetworkInterface::IsRunning);
        QTRY_VERIFY(QNetworkInterface::interfaceFromName(QStringLiteral("upl0")).flags() & QNetworkInterface::IsRunning);
        // The default route sends 10.66.x.9 addresses out of upl0.
        QVERIFY(runCommand({"ip", "route", "add", "default", "via", "10.99.0.2"}));
        QVERIFY(runCommand({"ip", "route", "add", "10.88.0.0/24", "via", "10.77.0.254"}));
        const int hall = QNetworkInterface::interfaceIndexFromName(QStringLiteral("hall0"));
        const int uplink = QNetworkInterface::interfaceIndexFromName(QStringLiteral("upl0"));

        // Netlink sockets already open are excluded, so only the ones the reading opens are
        // counted.
        const QSet<QString> before = netlinkSockets();
        {
            const CardNetworks now = CardNetworks::current();
            QSet<QString> held;
            for (int i = 1; i <= 200; ++i) {
                const bool behindRouter = i % 2 == 0;
                const quint32 address = ip(behindRouter ? QStringLiteral("10.88.0.%1").arg(i / 2)
                                                        : QStringLiteral("10.66.%1.9").arg(i));
                // routeCard answers with the interface index of the card the kernel's route uses.
                QCOMPARE(now.routeCard(address), behindRouter ? hall : uplink);
                // Every netlink socket that has appeared at any point accumulates, so a socket
                // opened and closed between questions would also be caught.
                held.unite(netlinkSockets() - before);
                // Exactly one socket means all 200 questions shared it.
                QCOMPARE(held.size(), 1);
            }
            // A copy asks through the same one.
            const CardNetworks copy = now;
            QCOMPARE(copy.routeCard(ip(QStringLiteral("10.88.0.200"))), hall);
            // The copy adds no socket of its own.
            QCOMPARE(netlinkSockets() - before, held);
        }
        // Leaving the scope destroys the reading and its copy, and their socket must be closed.
        QCOMPARE(netlinkSockets() - before, QSet<QString>());
        QVERIFY(runCommand({"ip", "link", "delete", "upl0"}));
        QVERIFY(runCommand({"ip", "link", "delete", "hall0"}));
    }

private:
    // The netlink sockets this process holds open, as "socket:[inode]".
    static QSet<QString> netlinkSockets()
    {
        // An unreadable table yields an empty set.
        QSet<QString> netlink;
        QFile table(QStringLiteral("/proc/self/net/netlink"));
        if (!table.open(QIODevice::ReadOnly))
            return netlink;
        QSet<QString> inodes;
        // The last column is the socket's inode.
        for (const QByteArray& line : table.readAll().split('\n').mid(1)) {
            const QList<QByteArray> words = line.simplified().split(' ');
            // The blank line after the last row has no words and is skipped.
            if (words.size() > 1)
                inodes.insert(QString::fromLatin1(words.last()));
        }
        const QDir fds(QStringLiteral("/proc/self/fd"));
        // QDir::System is needed: descriptor links such as "socket:[n]" point nowhere and are
        // listed only as system entries.
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString name = readLink(fds.filePath(fd));
            // mid strips the 8-character "socket:[" and the closing bracket, leaving the inode to
            // look up.
            if (name.startsWith(QLatin1String("socket:[")) && inodes.contains(name.mid(8, name.size() - 9)))
                netlink.insert(name);
        }
        return netlink;
    }

    static QString readLink(const QString& path)
    {
        char buffer[256];
        // readlink writes no terminating NUL; its returned length bounds the string.
        const ssize_t size = ::readlink(path.toLocal8Bit().constData(), buffer, sizeof buffer - 1);
        // A failed readlink gives an empty name, which matches no socket.
        return size < 0 ? QString() : QString::fromLatin1(buffer, int(size));
    }

    // The card `ip route get` names for the address.
    static QString routeCard(const QString& address)
    {
        QProcess process;
        process.start(QStringLiteral("ip"), {QStringLiteral("route"), QStringLiteral("get"), address});
        // A command still running after 30 seconds yields an empty name.
        if (!process.waitForFinished(30000))
            return QString();
        const QStringList words = QString::fromLocal8Bit(process.readAll()).simplified().split(QLatin1Char(' '));
        const int at = int(words.indexOf(QStringLiteral("dev")));
        // The card is the word after "dev"; output without one yields an empty name.
        return at >= 0 && at + 1 < words.size() ? words.at(at + 1) : QString();
    }

    // Only loopback: a namespace of this test's own, where cards may be made.
    static bool onlyLoopback()
    {
        // Any card that is not loopback means a shared namespace, where the tests must not make
        // cards.
        for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
            if (!(nic.flags() & QNetworkInterface::IsLoopBack))
                return false;
        }
        return true;
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestCardNetworks)
#include "tst_card_networks.moc"
