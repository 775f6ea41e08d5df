#include "cardnetworks.h"

#include "cardlinks.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>

#include <sys/socket.h>

namespace {

constexpr quint32 kLimitedBroadcast = 0xFFFFFFFF;
constexpr int kLongestPrefixWithBroadcast = 30;

quint32 hostBits(int prefixLength)
{
    return prefixLength <= 0 ? kLimitedBroadcast : prefixLength >= 32 ? 0 : kLimitedBroadcast >> prefixLength;
}

// A network as a key: its first address and its prefix.
quint64 networkKey(const CardNetwork& network)
{
    return (quint64(network.address & ~hostBits(network.prefixLength)) << 8) | quint64(network.prefixLength);
}

// An address of the network that is none of this PC's own (those are routed to the PC itself);
// 0 when the network has none.
quint32 probeAddress(const CardNetwork& network, const QSet<quint32>& own)
{
    const quint32 first = network.address & ~hostBits(network.prefixLength);
    const quint32 last = first | hostBits(network.prefixLength);
    // A /31 has two addresses and no network or broadcast address to step over.
    const quint32 from = network.prefixLength >= 31 ? first : first + 1;
    const quint32 to = network.prefixLength >= 31 ? last : last - 1;
    for (quint32 ip = from; ip <= to && ip >= from; ++ip) {
        if (!own.contains(ip))
            return ip;
    }
    return 0;
}

// Marks, for each network that several cards hold, the card the routes choose: one question to
// the kernel per such network.
void markRoutedCards(QVector<CardNetwork>& networks, CardLinks::RouteQuestions& questions)
{
    QHash<quint64, QSet<int>> holders;
    QSet<quint32> own;
    for (const CardNetwork& network : qAsConst(networks)) {
        own.insert(network.address);
        holders[networkKey(network)].insert(network.interfaceIndex);
    }
    QVector<quint64> shared;
    QVector<quint32> probes;
    for (const CardNetwork& network : qAsConst(networks)) {
        const quint64 key = networkKey(network);
        if (holders.value(key).size() < 2 || shared.contains(key))
            continue;
        const quint32 probe = probeAddress(network, own);
        if (probe == 0)
            continue;
        shared.append(key);
        probes.append(probe);
    }
    const QVector<int> routed = questions.routeCards(probes);
    for (CardNetwork& network : networks) {
        const int at = int(shared.indexOf(networkKey(network)));
        if (at >= 0 && network.interfaceIndex == routed.at(at))
            network.routed = true;
    }
}

}  // namespace

bool CardNetwork::holds(quint32 ip) const
{
    return ip != 0 && (ip & ~hostBits(prefixLength)) == (address & ~hostBits(prefixLength));
}

quint32 CardNetwork::networkAddress() const
{
    return address & ~hostBits(prefixLength);
}

quint32 CardNetwork::broadcast() const
{
    return prefixLength > kLongestPrefixWithBroadcast ? kLimitedBroadcast : address | hostBits(prefixLength);
}

CardNetworks::CardNetworks(QVector<CardNetwork> networks, QVector<CardRoute> routes, const QVector<CardNetwork>& bare)
    : m_networks(std::move(networks)),
      m_ownRoutes(true),
      m_routes(std::move(routes))
{
    for (const CardNetwork& network : qAsConst(m_networks)) {
        Card& card = m_cards[network.interfaceIndex];
        card.name = network.card;
        card.live = card.live || network.live;
    }
    for (const CardNetwork& card : bare)
        m_cards.insert(card.interfaceIndex, {card.card, card.live});
}

CardNetworks CardNetworks::current()
{
    QVector<CardNetwork> networks;
    QHash<int, Card> cards;
    for (const CardLink& card : CardLinks::read(AF_INET)) {
        if (card.isLoopback())
            continue;
        cards.insert(card.index, {card.name, card.isLive()});
        for (const QNetworkAddressEntry& entry : card.addresses) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback())
                continue;
            // A prefix the system does not tell is taken for a network of this address alone.
            const int prefix = entry.prefixLength() < 0 ? 32 : entry.prefixLength();
            networks.append({card.name, card.index, ip.toIPv4Address(), prefix, card.isLive()});
        }
    }
    auto questions = std::make_shared<CardLinks::RouteQuestions>();
    markRoutedCards(networks, *questions);
    CardNetworks current;
    current.m_routeQuestions = std::move(questions);
    current.m_networks = std::move(networks);
    current.m_cards = std::move(cards);
    return current;
}

int CardNetworks::routeCard(quint32 ip) const
{
    if (!m_ownRoutes) {
        const auto known = m_asked.constFind(ip);
        if (known != m_asked.constEnd())
            return known.value();
        if (!m_routeQuestions)
            m_routeQuestions = std::make_shared<CardLinks::RouteQuestions>();
        const int card = m_routeQuestions->routeCards({ip}).value(0, 0);
        m_asked.insert(ip, card);
        return card;
    }
    int card = 0;
    int longest = -1;
    for (const CardRoute& route : m_routes) {
        const quint32 mask = route.prefixLength <= 0 ? 0 : kLimitedBroadcast << (32 - route.prefixLength);
        if ((ip & mask) == (route.network & mask) && route.prefixLength > longest) {
            longest = route.prefixLength;
            card = route.interfaceIndex;
        }
    }
    return card;
}

bool CardNetworks::isLiveCard(int interfaceIndex) const
{
    return m_cards.value(interfaceIndex).live;
}

QString CardNetworks::cardName(int interfaceIndex) const
{
    return m_cards.value(interfaceIndex).name;
}

int CardNetworks::cardIndex(const QString& name) const
{
    if (name.isEmpty())
        return 0;
    for (auto it = m_cards.constBegin(); it != m_cards.constEnd(); ++it) {
        if (it.value().name == name)
            return it.key();
    }
    return 0;
}

bool CardNetworks::hasLiveNetwork() const
{
    for (const CardNetwork& network : m_networks) {
        if (network.live)
            return true;
    }
    return false;
}

bool CardNetworks::isOwnAddress(quint32 ip) const
{
    for (const CardNetwork& network : m_networks) {
        if (network.address == ip)
            return true;
    }
    return false;
}

QVector<const CardNetwork*> CardNetworks::networksOf(quint32 ip) const
{
    QVector<const CardNetwork*> found;
    int longest = -1;
    for (const CardNetwork& network : m_networks) {
        if (!network.holds(ip) || network.prefixLength < longest)
            continue;
        if (network.prefixLength > longest) {
            longest = network.prefixLength;
            found.clear();
        }
        found.append(&network);
    }
    return found;
}

QVector<WakeTarget> CardNetworks::wakeTargets(quint32 terminal) const
{
    QVector<const CardNetwork*> candidates = networksOf(terminal);
    if (candidates.isEmpty()) {
        for (const CardNetwork& network : m_networks)
            candidates.append(&network);
    }
    QVector<WakeTarget> targets;
    // Per target, the network it goes to and whether the routes chose its card.
    QVector<quint64> keys;
    QVector<bool> routed;
    for (const CardNetwork* network : qAsConst(candidates)) {
        if (!network->live)
            continue;
        const WakeTarget target{network->broadcast(), network->interfaceIndex, network->card, network->networkAddress(),
                                network->prefixLength};
        const int known = int(keys.indexOf(networkKey(*network)));
        if (known < 0) {
            targets.append(target);
            keys.append(networkKey(*network));
            routed.append(network->routed);
        } else if (network->routed && !routed.at(known)) {
            targets[known] = target;
            routed[known] = true;
        }
    }
    return targets;
}
