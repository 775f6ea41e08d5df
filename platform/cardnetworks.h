#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include <memory>

namespace CardLinks {
class RouteQuestions;
}

// One IPv4 network of one of this PC's cards (loopback left out): the card's address and prefix.
struct CardNetwork
{
    QString card;
    int interfaceIndex = 0;
    quint32 address = 0;
    int prefixLength = 32;
    // Up with its link: what is sent there reaches the wire now.
    bool live = false;
    // Set where several cards hold one network: this card is the one the PC's routes send
    // that network's traffic out of.
    bool routed = false;

    bool holds(quint32 ip) const;
    // The network's first address: with the prefix, what names the network whatever the card's
    // own address in it.
    quint32 networkAddress() const;
    // The network's broadcast, from the address and the prefix (a card given its address without
    // one still has it); 255.255.255.255, sent out of this card, for a /31 or /32, which have none.
    quint32 broadcast() const;
};

// Where one Wake-on-LAN packet goes: an address, out of one card, and the network it is the
// broadcast of (its first address and prefix; a /31 or /32 has no broadcast of its own).
struct WakeTarget
{
    quint32 address = 0;
    int interfaceIndex = 0;
    QString card;
    quint32 network = 0;
    int prefixLength = 32;

    bool operator==(const WakeTarget& other) const
    {
        return address == other.address && interfaceIndex == other.interfaceIndex && card == other.card
               && network == other.network && prefixLength == other.prefixLength;
    }
};

// A route of a table made by hand (tests): what it leads to and the card it leads out of.
struct CardRoute
{
    quint32 network = 0;
    int prefixLength = 0;
    int interfaceIndex = 0;
};

// The IPv4 networks of this PC's cards at one moment, in the system's order of the cards. A
// terminal's network is the card network that holds its address, the longest prefix first, as
// the PC's routes would choose it. Where two cards hold one network (wired and Wi-Fi on the same
// LAN), what goes to that network goes out of one of them. Besides, which cards are up with their
// link, and the card the PC's routes lead to an address out of.
class CardNetworks
{
public:
    // The cards as they are now: one walk of the system's list; routes are asked of the kernel as
    // they are needed, all through one socket of this reading (and its copies).
    static CardNetworks current();

    CardNetworks() = default;
    // Made by hand (tests): no route but those given; a card counts as up with its link when one of
    // its networks is live. `bare`: cards without an address, each with its number, its name and
    // whether it is up with its link (its address and prefix left out).
    explicit CardNetworks(QVector<CardNetwork> networks, QVector<CardRoute> routes = QVector<CardRoute>(),
                          const QVector<CardNetwork>& bare = QVector<CardNetwork>());

    bool hasLiveNetwork() const;

    // Where the Wake-on-LAN packet of a terminal at this address (0: none) goes: the broadcast of
    // its network when that card is live (none while it is not); for a terminal no card's network
    // holds, the broadcast of every live network. Each network once: out of the live card the
    // routes choose for it, else the first live one that holds it.
    QVector<WakeTarget> wakeTargets(quint32 terminal) const;
    // The networks that hold the address with the longest prefix; empty when none does.
    QVector<const CardNetwork*> networksOf(quint32 ip) const;
    // The address is one of the cards' own, up or not.
    bool isOwnAddress(quint32 ip) const;

    // The card the PC's routes lead to the address out of, now; 0 when no route leads there. The
    // kernel keeps the routes of a card that has lost its link and drops those of a card switched
    // off, so what a route says is judged by whether its card is live.
    int routeCard(quint32 ip) const;
    // The card is up with its link.
    bool isLiveCard(int interfaceIndex) const;
    // The card's name; empty for a card this PC does not have.
    QString cardName(int interfaceIndex) const;
    // The number of the card of that name; 0 when the PC has none.
    int cardIndex(const QString& name) const;
    // Every network, in the system's order of the cards.
    const QVector<CardNetwork>& networks() const { return m_networks; }

private:
    struct Card
    {
        QString name;
        bool live = false;
    };

    QVector<CardNetwork> m_networks;
    QHash<int, Card> m_cards;
    // Made by hand: these routes only. Else the kernel is asked, each address once per reading (a
    // reading is used by one thread at a time).
    bool m_ownRoutes = false;
    QVector<CardRoute> m_routes;
    mutable QHash<quint32, int> m_asked;
    mutable std::shared_ptr<CardLinks::RouteQuestions> m_routeQuestions;
};
