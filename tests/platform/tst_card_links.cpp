// The cards as the kernel lists them to the calling thread's network namespace, with the bridge a
// card is a port of and its kind, and which card of a bridge wakes the PC. Real cards (a bridge
// with a MAC of its own, veth pairs) in the test's private namespace, whose /sys is the
// machine's: what is read must come from that namespace, as Qt's list does.
#include "cardlinks.h"
#include "local_card.h"

#include <QNetworkInterface>
#include <QScopeGuard>
#include <QtTest>

#include <future>
#include <thread>

#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

Q_DECLARE_METATYPE(QVector<CardLink>)

namespace {

const QString kBridgeMac = QStringLiteral("02:00:00:00:00:22");

enum Port { Physical, Veth, Tap, Bond, Macvlan, Macvtap, Vlan };

// A card of a made-up table: index, name, kind, master, whether it is up with its link.
CardLink card(int index, const char* name, Port port, int master = 0, bool live = true)
{
    static const QByteArray kinds[] = {QByteArray(), "veth", "tun", "bond", "macvlan", "macvtap", "vlan"};
    CardLink link;
    link.index = index;
    link.name = QString::fromLatin1(name);
    link.kind = kinds[port];
    link.master = master;
    link.flags = live ? unsigned(IFF_UP | IFF_RUNNING) : unsigned(IFF_UP);
    link.mac = QStringLiteral("02:00:00:00:00:%1").arg(index, 2, 10, QLatin1Char('0'));
    return link;
}

// The card as one made on (or, for a veth, linked to) the card of that index.
CardLink on(CardLink link, int lower)
{
    link.lower = lower;
    return link;
}

CardLink bridge(int index, const char* name = "br0")
{
    CardLink link = card(index, name, Physical);
    link.kind = "bridge";
    return link;
}

const CardLink* named(const QVector<CardLink>& cards, const QString& name)
{
    for (const CardLink& link : cards) {
        if (link.name == name)
            return &link;
    }
    return nullptr;
}

QSet<QString> texts(const QVector<QNetworkAddressEntry>& entries)
{
    QSet<QString> set;
    for (const QNetworkAddressEntry& entry : entries)
        set << entry.ip().toString();
    return set;
}

// Each address with its prefix, "198.51.100.5/24".
QSet<QString> withPrefixes(const QVector<QNetworkAddressEntry>& entries)
{
    QSet<QString> set;
    for (const QNetworkAddressEntry& entry : entries)
        set << entry.ip().toString() + QLatin1Char('/') + QString::number(entry.prefixLength());
    return set;
}

}  // namespace

class TestCardLinks : public QObject
{
    Q_OBJECT
private slots:
    // Which card wakes the PC when its address is on `holder`.
    void wakeCard_data()
    {
        QTest::addColumn<QVector<CardLink>>("cards");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("taken");
        QTest::newRow("a bridge with one port: the port")
            << QVector<CardLink>{card(2, "eth0", Physical, 3), bridge(3)} << "br0" << "eth0";
        QTest::newRow("a physical port listed after a machine's tap and a veth: the physical one")
            << QVector<CardLink>{bridge(3), card(4, "vnet0", Tap, 3), card(5, "veth0", Veth, 3),
                                 card(6, "eth0", Physical, 3)}
            << "br0" << "eth0";
        QTest::newRow("two physical ports: the first in the list")
            << QVector<CardLink>{bridge(2), card(3, "eth1", Physical, 2), card(4, "vnet0", Tap, 2),
                                 card(5, "eth0", Physical, 2)}
            << "br0" << "eth1";
        QTest::newRow("a physical port without its link: a virtual one that has it")
            << QVector<CardLink>{card(2, "eth0", Physical, 4, false), card(3, "vnet0", Tap, 4, false),
                                 bridge(4), card(5, "veth0", Veth, 4)}
            << "br0" << "veth0";
        QTest::newRow("no port with its link: the bridge's own")
            << QVector<CardLink>{card(2, "eth0", Physical, 3, false), bridge(3), card(4, "vnet0", Tap, 3, false)}
            << "br0" << "br0";
        QTest::newRow("no port: the bridge's own") << QVector<CardLink>{card(2, "eth0", Physical), bridge(3)}
                                                   << "br0" << "br0";
        QTest::newRow("a port of another bridge: the bridge's own")
            << QVector<CardLink>{bridge(2, "virbr0"), card(3, "eth0", Physical, 4), bridge(4, "br1")}
            << "virbr0" << "virbr0";
        CardLink noMac = card(3, "tun0", Physical, 2);
        noMac.mac.clear();
        QTest::newRow("a port without a MAC is passed over")
            << QVector<CardLink>{bridge(2), noMac, card(4, "veth0", Veth, 2)} << "br0" << "veth0";
        QTest::newRow("not a bridge: the card itself, its ports or not")
            << QVector<CardLink>{card(2, "eth0", Physical, 4), card(3, "eth1", Physical, 4), card(4, "bond0", Bond)}
            << "bond0" << "bond0";
        QTest::newRow("a card of no bridge: itself") << QVector<CardLink>{card(2, "eth0", Physical)} << "eth0"
                                                     << "eth0";

        // An address on a card made on another: the card beneath, down to the lowest.
        QTest::newRow("a macvlan over a card: the card")
            << QVector<CardLink>{card(2, "eth0", Physical), on(card(3, "mv0", Macvlan), 2)} << "mv0" << "eth0";
        QTest::newRow("a macvtap over a card: the card")
            << QVector<CardLink>{card(2, "eth0", Physical), on(card(3, "macvtap0", Macvtap), 2)} << "macvtap0"
            << "eth0";
        QTest::newRow("a VLAN with a MAC of its own: the card")
            << QVector<CardLink>{card(2, "eth0", Physical), on(card(3, "eth0.10", Vlan), 2)} << "eth0.10" << "eth0";
        QTest::newRow("a macvlan over a VLAN over a card, listed before them: the card")
            << QVector<CardLink>{on(card(2, "mv0", Macvlan), 4), card(3, "eth0", Physical),
                                 on(card(4, "eth0.10", Vlan), 3)}
            << "mv0" << "eth0";
        QTest::newRow("a macvlan over a card whose link is gone: the card still")
            << QVector<CardLink>{card(2, "eth0", Physical, 0, false), on(card(3, "mv0", Macvlan, 0, false), 2)}
            << "mv0" << "eth0";
        QTest::newRow("a macvlan over a bridge with a port: the port")
            << QVector<CardLink>{card(2, "eth0", Physical, 3), bridge(3), on(card(4, "mv0", Macvlan), 3)} << "mv0"
            << "eth0";
        QTest::newRow("a macvlan over a bridge without a live port: the bridge's own")
            << QVector<CardLink>{card(2, "eth0", Physical, 3, false), bridge(3), on(card(4, "mv0", Macvlan), 3)}
            << "mv0" << "br0";
        // Nothing beneath, or nothing to trust beneath: the card itself.
        QTest::newRow("a veth, linked to its peer: itself")
            << QVector<CardLink>{on(card(2, "veth0", Veth), 3), on(card(3, "veth0p", Veth), 2)} << "veth0" << "veth0";
        QTest::newRow("a tap: itself") << QVector<CardLink>{card(2, "tap0", Tap)} << "tap0" << "tap0";
        QTest::newRow("a macvlan whose card is not in the list: itself")
            << QVector<CardLink>{card(2, "eth0", Physical), on(card(3, "mv0", Macvlan), 7)} << "mv0" << "mv0";
        QTest::newRow("a macvlan without a card beneath: itself")
            << QVector<CardLink>{card(2, "eth0", Physical), card(3, "mv0", Macvlan)} << "mv0" << "mv0";
        CardLink macless = card(2, "bond0", Bond);
        macless.mac.clear();
        QTest::newRow("a VLAN over a card without a MAC: itself")
            << QVector<CardLink>{macless, on(card(3, "bond0.10", Vlan), 2)} << "bond0.10" << "bond0.10";
        QTest::newRow("a loop of VLANs: itself")
            << QVector<CardLink>{on(card(2, "vlan2", Vlan), 3), on(card(3, "vlan3", Vlan), 2)} << "vlan2" << "vlan2";
        QVector<CardLink> deep{card(1, "eth0", Physical)};
        for (int i = 2; i <= 9; ++i)
            deep << on(card(i, qPrintable(QStringLiteral("vlan%1").arg(i)), Vlan), i - 1);
        QTest::newRow("eight cards deep: the lowest") << deep << "vlan9" << "eth0";
        deep << on(card(10, "vlan10", Vlan), 9);
        QTest::newRow("deeper than the kernel stacks: itself") << deep << "vlan10" << "vlan10";
    }

    void wakeCard()
    {
        QFETCH(QVector<CardLink>, cards);
        QFETCH(QString, holder);
        QFETCH(QString, taken);
        const CardLink* held = named(cards, holder);
        QVERIFY(held);
        QCOMPARE(CardLinks::wakeCard(cards, *held).name, taken);
    }

    // The list agrees with Qt's, card by card and in its order, and tells what Qt does not: the
    // bridge a card is a port of and its kind. A card that is up without its link, one that is
    // down, and addresses of both families are among them.
    void readsWhatQtReadsAndMore()
    {
        QVERIFY(localcard::addBridge(QStringLiteral("br0"), kBridgeMac, QStringLiteral("203.0.113.2")));
        QVERIFY(localcard::add(QStringLiteral("eth0")));
        QVERIFY(localcard::setPortOf(QStringLiteral("eth0"), QStringLiteral("br0")));
        QVERIFY(localcard::add(QStringLiteral("eth1"), QStringLiteral("198.51.100.5")));
        QVERIFY(localcard::ip({"address", "add", "198.51.100.6/24", "dev", "eth1"}));
        QVERIFY(localcard::ip({"address", "add", "2001:db8::5/64", "dev", "eth1", "nodad"}));
        QVERIFY(localcard::add(QStringLiteral("eth2")));
        QVERIFY(localcard::setUp(QStringLiteral("eth2p"), false));
        QVERIFY(localcard::add(QStringLiteral("eth3")));
        QVERIFY(localcard::setUp(QStringLiteral("eth3"), false));
        const auto removeCards = qScopeGuard([] {
            for (const char* name : {"eth0", "eth1", "eth2", "eth3", "br0"})
                localcard::remove(QString::fromLatin1(name));
        });
        const auto live = [](const char* name) {
            const QVector<CardLink> now = CardLinks::read(AF_INET);
            const CardLink* card = named(now, QString::fromLatin1(name));
            return card && card->isLive();
        };
        // The kernel tells a carrier's change with a delay.
        QTRY_VERIFY_WITH_TIMEOUT(!live("eth2") && live("eth0") && live("br0"), 20000);

        const QVector<CardLink> cards = CardLinks::read(AF_INET);
        const QList<QNetworkInterface> qtCards = QNetworkInterface::allInterfaces();
        QCOMPARE(cards.size(), qtCards.size());
        for (int i = 0; i < cards.size(); ++i) {
            const CardLink& card = cards.at(i);
            const QNetworkInterface& qtCard = qtCards.at(i);
            // Qt counts a card without its link as not up, though the kernel's flag says it is:
            // only up and running together are compared.
            const auto line = [](int index, const QString& name, const QString& mac, bool isLive, bool loopback) {
                return QStringLiteral("%1 %2 %3%4%5")
                    .arg(index)
                    .arg(name, mac, isLive ? QStringLiteral(" live") : QString(),
                         loopback ? QStringLiteral(" loopback") : QString());
            };
            const auto flags = qtCard.flags();
            QCOMPARE(line(card.index, card.name, card.mac, card.isLive(), card.isLoopback()),
                     line(qtCard.index(), qtCard.name(), qtCard.hardwareAddress().toLower(),
                          (flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning)
                              && !(flags & QNetworkInterface::IsLoopBack),
                          flags & QNetworkInterface::IsLoopBack));
            QVector<QNetworkAddressEntry> qtAddresses;
            for (const QNetworkAddressEntry& entry : qtCard.addressEntries()) {
                if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                    qtAddresses << entry;
            }
            QCOMPARE(texts(card.addresses), texts(qtAddresses));
            QCOMPARE(withPrefixes(card.addresses), withPrefixes(qtAddresses));
        }

        const CardLink* br0 = named(cards, QStringLiteral("br0"));
        const CardLink* eth0 = named(cards, QStringLiteral("eth0"));
        const CardLink* eth1 = named(cards, QStringLiteral("eth1"));
        QVERIFY(br0 && eth0 && eth1);
        QCOMPARE(br0->kind, QByteArray("bridge"));
        QCOMPARE(br0->mac, kBridgeMac);
        QCOMPARE(eth0->kind, QByteArray("veth"));
        QCOMPARE(eth0->master, br0->index);
        QCOMPARE(eth1->master, 0);
        QCOMPARE(named(cards, QStringLiteral("lo"))->kind, QByteArray());
        QCOMPARE(texts(br0->addresses).contains(QStringLiteral("203.0.113.2")), true);
        QCOMPARE(&CardLinks::wakeCard(cards, *br0), eth0);
        QCOMPARE(texts(eth1->addresses),
                 (QSet<QString>{QStringLiteral("198.51.100.5"), QStringLiteral("198.51.100.6")}));
        // The other family, and both.
        for (const int family : {AF_INET6, AF_UNSPEC}) {
            const QVector<CardLink> more = CardLinks::read(family);
            const QSet<QString> held = texts(named(more, QStringLiteral("eth1"))->addresses);
            QVERIFY(held.contains(QStringLiteral("2001:db8::5")));
            QCOMPARE(held.contains(QStringLiteral("198.51.100.5")), family == AF_UNSPEC);
        }
    }

    // Real cards: an address on a card made on another (a macvlan or a macvtap, as a container or
    // virtual machine tool makes one) is woken through the card beneath, through a bridge's port
    // when that card is a bridge; a veth, whose link is its peer, through its own.
    void wakeCardOfRealCards_data()
    {
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("taken");
        QTest::newRow("a macvlan over a card: the card") << "mv0" << "hall0";
        QTest::newRow("a macvtap over a card: the card") << "mvt0" << "hall0";
        QTest::newRow("a macvlan over a bridge over a card: the card") << "mv1" << "hall1";
        QTest::newRow("a bridge with a port up: the port") << "br1" << "hall1";
        QTest::newRow("a veth alone: its own") << "hall2" << "hall2";
    }

    void wakeCardOfRealCards()
    {
        QFETCH(QString, holder);
        QFETCH(QString, taken);
        const auto removeCards = qScopeGuard([] {
            for (const char* name : {"mv0", "mvt0", "mv1", "hall0", "hall1", "hall2", "br1"})
                localcard::remove(QString::fromLatin1(name));
        });
        QVERIFY(localcard::add(QStringLiteral("hall0")));
        QVERIFY(localcard::addOn(QStringLiteral("mv0"), QStringLiteral("hall0"), QStringLiteral("macvlan"),
                                 QStringLiteral("198.51.100.10")));
        QVERIFY(localcard::addOn(QStringLiteral("mvt0"), QStringLiteral("hall0"), QStringLiteral("macvtap"),
                                 QStringLiteral("198.51.100.11")));
        QVERIFY(localcard::addBridge(QStringLiteral("br1"), kBridgeMac, QStringLiteral("203.0.113.2")));
        QVERIFY(localcard::add(QStringLiteral("hall1")));
        QVERIFY(localcard::setPortOf(QStringLiteral("hall1"), QStringLiteral("br1")));
        QVERIFY(localcard::addOn(QStringLiteral("mv1"), QStringLiteral("br1"), QStringLiteral("macvlan"),
                                 QStringLiteral("203.0.113.3")));
        QVERIFY(localcard::add(QStringLiteral("hall2"), QStringLiteral("192.0.2.7")));
        const QString expected = localcard::mac(taken);
        QVERIFY(!expected.isEmpty());
        const auto takenNow = [&holder] {
            const QVector<CardLink> cards = CardLinks::read(AF_INET);
            const CardLink* held = named(cards, holder);
            return held ? CardLinks::wakeCard(cards, *held).mac : QString();
        };
        // The kernel tells a port's carrier with a delay.
        QTRY_COMPARE_WITH_TIMEOUT(takenNow(), expected, 20000);

        // The kernel tells what each is made on; a veth's link is its peer, and is not followed.
        const QVector<CardLink> cards = CardLinks::read(AF_INET);
        const CardLink* held = named(cards, holder);
        QVERIFY(held && !held->addresses.isEmpty());
        QCOMPARE(named(cards, QStringLiteral("mv0"))->lower, named(cards, QStringLiteral("hall0"))->index);
        QCOMPARE(named(cards, QStringLiteral("mvt0"))->kind, QByteArray("macvtap"));
        QCOMPARE(named(cards, QStringLiteral("mv1"))->lower, named(cards, QStringLiteral("br1"))->index);
        QCOMPARE(named(cards, QStringLiteral("hall2"))->lower, named(cards, QStringLiteral("hall2p"))->index);
        QCOMPARE(named(cards, QStringLiteral("br1"))->lower, 0);
        QCOMPARE(CardLinks::wakeCard(cards, *held).name, taken);
    }

    // A macvlan moved into another namespace (a container's card) names a card of the namespace it
    // was made in, by that one's index. Where a card of this namespace has that index, it is still
    // not the one beneath: the macvlan is its own.
    void aCardMadeOnOneInAnotherNamespaceIsItsOwn()
    {
        QVERIFY(localcard::add(QStringLiteral("hall0")));
        QVERIFY(localcard::addOn(QStringLiteral("mv0"), QStringLiteral("hall0"), QStringLiteral("macvlan")));
        bool moved = false;
        const auto removeCards = qScopeGuard([&moved] {
            if (!moved)
                localcard::remove(QStringLiteral("mv0"));
            localcard::remove(QStringLiteral("hall0"));
        });
        const QString lowerIndex = QString::number(QNetworkInterface::interfaceIndexFromName(QStringLiteral("hall0")));
        std::promise<pid_t> thread;
        std::promise<bool> movedThere;
        QVector<CardLink> there;
        bool sameIndex = false;
        std::thread container([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                thread.set_value(0);
                return;
            }
            thread.set_value(pid_t(::syscall(SYS_gettid)));
            if (!movedThere.get_future().get())
                return;
            sameIndex = localcard::ip({"link", "add", "name", "eth0", "index", lowerIndex, "type", "veth", "peer",
                                       "name", "eth0p"});
            there = CardLinks::read(AF_INET);
        });
        const pid_t tid = thread.get_future().get();
        moved = tid != 0 && localcard::ip({"link", "set", "mv0", "netns", QString::number(tid)});
        if (moved)
            localcard::made().remove(QStringLiteral("mv0"));
        movedThere.set_value(moved);
        container.join();
        QVERIFY(moved);
        QVERIFY(sameIndex);
        const CardLink* mv0 = named(there, QStringLiteral("mv0"));
        const CardLink* eth0 = named(there, QStringLiteral("eth0"));
        QVERIFY(mv0 && eth0);
        QCOMPARE(QString::number(eth0->index), lowerIndex);
        QCOMPARE(mv0->lower, 0);
        QCOMPARE(CardLinks::wakeCard(there, *mv0).name, QStringLiteral("mv0"));
    }

    // A card's link as the Wake-on-LAN drain asks it before writing: live while up with its link,
    // down without its link (its far end down) or switched off, gone once removed, also when a card
    // of its name is made again (under another number).
    void linkStateOfARealCard()
    {
        QVERIFY(localcard::add(QStringLiteral("hall0"), QStringLiteral("198.51.100.5")));
        const auto removeCard = qScopeGuard([] { localcard::remove(QStringLiteral("hall0")); });
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
        const int index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("hall0"));
        QVERIFY(index > 0);
        using CardLinks::LinkState;
        QTRY_COMPARE(CardLinks::linkState(fd, index), LinkState::Live);
        QVERIFY(localcard::setUp(QStringLiteral("hall0p"), false));
        QTRY_COMPARE(CardLinks::linkState(fd, index), LinkState::Down);
        QVERIFY(localcard::setUp(QStringLiteral("hall0p"), true));
        QTRY_COMPARE(CardLinks::linkState(fd, index), LinkState::Live);
        QVERIFY(localcard::setUp(QStringLiteral("hall0"), false));
        QCOMPARE(CardLinks::linkState(fd, index), LinkState::Down);
        QVERIFY(localcard::remove(QStringLiteral("hall0")));
        QCOMPARE(CardLinks::linkState(fd, index), LinkState::Gone);
        QVERIFY(localcard::add(QStringLiteral("hall0")));
        QVERIFY(QNetworkInterface::interfaceIndexFromName(QStringLiteral("hall0")) != index);
        QCOMPARE(CardLinks::linkState(fd, index), LinkState::Gone);
    }

    // A thread in another network namespace reads that one's cards, whatever /sys shows.
    void readsTheCallingThreadsNamespace()
    {
        QVERIFY(localcard::add(QStringLiteral("eth0"), QStringLiteral("198.51.100.5")));
        const auto removeCard = qScopeGuard([] { localcard::remove(QStringLiteral("eth0")); });
        QVERIFY(named(CardLinks::read(AF_INET), QStringLiteral("eth0")));
        QVector<CardLink> elsewhere;
        bool moved = false;
        std::thread other([&] {
            moved = ::unshare(CLONE_NEWNET) == 0;
            if (moved)
                elsewhere = CardLinks::read(AF_INET);
        });
        other.join();
        QVERIFY(moved);
        QCOMPARE(elsewhere.size(), 1);
        QCOMPARE(elsewhere.first().name, QStringLiteral("lo"));
        QVERIFY(elsewhere.first().isLoopback());
    }
};

QTEST_GUILESS_MAIN(TestCardLinks)
#include "tst_card_links.moc"
