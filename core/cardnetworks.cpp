#include "cardnetworks.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

namespace {

constexpr quint32 kLimitedBroadcast = 0xFFFFFFFF;
constexpr int kLongestPrefixWithBroadcast = 30;

quint32 hostBits(int prefixLength)
{
    return prefixLength <= 0 ? kLimitedBroadcast : prefixLength >= 32 ? 0 : kLimitedBroadcast >> prefixLength;
}

// Up with its link: what is sent there reaches the wire now.
bool isLive(const QNetworkInterface& nic)
{
    const auto flags = nic.flags();
    return (flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning);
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
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (nic.flags() & QNetworkInterface::IsLoopBack)
            continue;
        const bool live = isLive(nic);
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback())
                continue;
            // A prefix the system does not tell is taken for a network of this address alone.
            const int prefix = entry.prefixLength() < 0 ? 32 : entry.prefixLength();
            networks.append({nic.name(), nic.index(), ip.toIPv4Address(), prefix, live});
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
