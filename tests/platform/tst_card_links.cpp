// The cards as the kernel lists them to the calling thread's network namespace, with the bridge a
// card is a port of and its kind, and which card of a bridge wakes the PC. Real cards (a bridge
// with a MAC of its own, veth pairs) in the test's private namespace, whose /sys is the
// machine's: what is read must come from that namespace, as Qt's list does.
#include "cardlinks.h"
#include "local_card.h"

#include <QNetworkInterface>
#include <QScopeGuard>
#include <QtTest>

#include <thread>

#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

Q_DECLARE_METATYPE(QVector<CardLink>)

namespace {

const QString kBridgeMac = QStringLiteral("02:00:00:00:00:22");

enum Port { Physical, Veth, Tap, Bond };

// A card of a made-up table: index, name, kind, master, whether it is up with its link.
CardLink card(int index, const char* name, Port port, int master = 0, bool live = true)
{
    static const QByteArray kinds[] = {QByteArray(), "veth", "tun", "bond"};
    CardLink link;
    link.index = index;
    link.name = QString::fromLatin1(name);
    link.kind = kinds[port];
    link.master = master;
    link.flags = live ? unsigned(IFF_UP | IFF_RUNNING) : unsigned(IFF_UP);
    link.mac = QStringLiteral("02:00:00:00:00:%1").arg(index, 2, 10, QLatin1Char('0'));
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
