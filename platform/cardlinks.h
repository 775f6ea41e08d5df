#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkAddressEntry>
#include <QString>
#include <QVector>

// One network card as the kernel lists it (rtnetlink) to the calling thread's network namespace:
// what Qt's interface list tells, and besides the bridge it is a port of and the kind of device it
// is, which Qt does not tell and /sys cannot be trusted for (a private network namespace sees the
// /sys of the namespace it was mounted in).
struct CardLink
{
    int index = 0;
    QString name;
    // "aa:bb:cc:dd:ee:ff", lower case, as Qt writes it; empty when the card has no link address.
    QString mac;
    // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
    unsigned flags = 0;
    // The index of the bridge (or bond) this card is a port of; 0 for none.
    int master = 0;
    // The index of the card this one is made on (a macvlan's, macvtap's or VLAN's), or linked to
    // (a veth's peer); 0 for none and for a card in another network namespace.
    int lower = 0;
    // "bridge", "veth", "tun", "vlan", ...; empty for a physical card.
    QByteArray kind;
    // Each address with its prefix; no broadcast (a card given its address without one has none).
    QVector<QNetworkAddressEntry> addresses;

    bool isLoopback() const;
    // Up with its link, loopback included: what Qt counts as a card that is up.
    bool isUp() const;
    // Up with its link, and not loopback: a card that can reach the network now.
    bool isLive() const;
    bool isBridge() const { return kind == "bridge"; }
    bool isPhysical() const { return kind.isEmpty(); }
    // A card made on another that carries the frames of both (a macvlan, a macvtap, a VLAN): its
    // `lower` is the card beneath. Not a veth, whose `lower` is its peer, a card of its own.
    bool isMadeOnLower() const { return kind == "macvlan" || kind == "macvtap" || kind == "vlan"; }
};

namespace CardLinks {

// Every card in the system's order, each with its addresses of that family (AF_INET, AF_INET6 or
// AF_UNSPEC for both); empty when the kernel could not be asked.
QVector<CardLink> read(int addressFamily);

// For each IPv4 destination, the index of the card the kernel's routes send to it out of; 0 where
// it cannot tell. One socket for all.
QVector<int> routeCards(const QVector<quint32>& destinations);

// Route questions through one socket, opened at the first and closed with this object: a reading
// of the routes that asks about many addresses, one after the other, costs one socket. Any thread.
class RouteQuestions
{
public:
    RouteQuestions() = default;
    ~RouteQuestions();
    RouteQuestions(const RouteQuestions&) = delete;
    RouteQuestions& operator=(const RouteQuestions&) = delete;

    // As routeCards() answers.
    QVector<int> routeCards(const QVector<quint32>& destinations);

private:
    QMutex m_lock;
    int m_fd = -1;
    bool m_failed = false;
    quint32 m_sequence = 0;
};

// A card's link as the kernel has it now, asked through `fd` (any socket of the caller's): one
// question about one card, cheap enough to ask before each pass of writes to it.
enum class LinkState { Gone, Down, Live };
LinkState linkState(int fd, int index);

// The lowest card beneath `card`, one of `cards`: a macvlan, macvtap or VLAN is followed to the
// card it is made on, and on down while that is one too; any other card is itself. A chain that
// leaves the list (a card in another namespace) or meets a card without a MAC ends at the card
// before; one deeper than the kernel stacks cards (a loop) is not followed: the card itself.
const CardLink& lowestCard(const QVector<CardLink>& cards, const CardLink& card);

// The card whose MAC wakes the PC for `card`, one of `cards`: the lowest card beneath it
// (lowestCard), and when that is a bridge, the first of its ports that is live and has a MAC, a
// physical one before a virtual one (a machine's tap, a veth), or the bridge itself without such
// a port.
const CardLink& wakeCard(const QVector<CardLink>& cards, const CardLink& card);

}  // namespace CardLinks
