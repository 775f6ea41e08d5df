#include "cardnetworks.h"

#include "cardlinks.h"

#include <QHostAddress>

#include <sys/socket.h>

namespace {

constexpr quint32 kLimitedBroadcast = 0xFFFFFFFF;
constexpr int kLongestPrefixWithBroadcast = 30;

quint32 hostBits(int prefixLength)
{
    return prefixLength <= 0 ? kLimitedBroadcast : prefixLength >= 32 ? 0 : kLimitedBroadcast >> prefixLength;
}

}  // namespace

bool CardNetwork::holds(quint32 ip) const
{
    return ip != 0 && (ip & ~hostBits(prefixLength)) == (address & ~hostBits(prefixLength));
}

quint32 CardNetwork::broadcast() const
{
    return prefixLength > kLongestPrefixWithBroadcast ? kLimitedBroadcast : address | hostBits(prefixLength);
}

CardNetworks CardNetworks::current()
{
    QVector<CardNetwork> networks;
    for (const CardLink& card : CardLinks::read(AF_INET)) {
        if (card.isLoopback())
            continue;
        for (const QNetworkAddressEntry& entry : card.addresses) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback())
                continue;
            // A prefix the system does not tell is taken for a network of this address alone.
            const int prefix = entry.prefixLength() < 0 ? 32 : entry.prefixLength();
            networks.append({card.name, card.index, ip.toIPv4Address(), prefix, card.isLive()});
        }
    }
    return CardNetworks(std::move(networks));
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
    for (const CardNetwork* network : qAsConst(candidates)) {
        if (!network->live)
            continue;
        const WakeTarget target{network->broadcast(), network->interfaceIndex, network->card};
        if (!targets.contains(target))
            targets.append(target);
    }
    return targets;
}

const CardNetwork* CardNetworks::hallNetwork(const QVector<quint32>& terminals) const
{
    bool anyAddress = false;
    for (quint32 terminal : terminals) {
        if (terminal == 0)
            continue;
        anyAddress = true;
        for (const CardNetwork* network : networksOf(terminal)) {
            if (network->live)
                return network;
        }
    }
    // Terminals with addresses are reached only through a card whose network holds one: a card
    // still waiting for its address (its link down, DHCP unanswered) holds none yet, and an
    // uplink that is up meanwhile is no hall.
    if (anyAddress)
        return nullptr;
    for (const CardNetwork& network : m_networks) {
        if (network.live)
            return &network;
    }
    return nullptr;
}
