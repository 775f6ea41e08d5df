#include "cardnetworks.h"

#include "cardlinks.h"

#include <QHash>
#include <QHostAddress>
#include <QSet>

#include <cstring>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr quint32 kLimitedBroadcast = 0xFFFFFFFF;
constexpr int kLongestPrefixWithBroadcast = 30;
// A route query is answered at once; a kernel that does not answer leaves the card order.
constexpr int kRouteAnswerMs = 500;

quint32 hostBits(int prefixLength)
{
    return prefixLength <= 0 ? kLimitedBroadcast : prefixLength >= 32 ? 0 : kLimitedBroadcast >> prefixLength;
}

// A network as a key: its first address and its prefix.
quint64 networkKey(const CardNetwork& network)
{
    return (quint64(network.address & ~hostBits(network.prefixLength)) << 8) | quint64(network.prefixLength);
}

constexpr size_t aligned(size_t size)
{
    return (size + 3) & ~size_t(3);
}

// The index of the card the kernel's routes send a datagram to this address out of; 0 when it
// cannot tell.
int routeCard(int fd, quint32 destination, quint32 seq)
{
    struct
    {
        nlmsghdr header;
        rtmsg route;
        rtattr dstAttribute;
        quint32 dst;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    request.dstAttribute.rta_len = RTA_LENGTH(sizeof request.dst);
    request.dstAttribute.rta_type = RTA_DST;
    request.dst = htonl(destination);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)
        != ssize_t(sizeof request))
        return 0;
    alignas(nlmsghdr) char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < ssize_t(sizeof(nlmsghdr)))
            return 0;
        nlmsghdr header;
        std::memcpy(&header, buffer, sizeof header);
        if (header.nlmsg_seq != seq)
            continue;
        if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len > size_t(got)
            || header.nlmsg_len < aligned(sizeof header) + aligned(sizeof(rtmsg)))
            return 0;
        size_t offset = aligned(sizeof header) + aligned(sizeof(rtmsg));
        while (offset + sizeof(rtattr) <= header.nlmsg_len) {
            rtattr attribute;
            std::memcpy(&attribute, buffer + offset, sizeof attribute);
            if (attribute.rta_len < sizeof attribute || offset + attribute.rta_len > header.nlmsg_len)
                return 0;
            if (attribute.rta_type == RTA_OIF && attribute.rta_len >= RTA_LENGTH(sizeof(int))) {
                int index = 0;
                std::memcpy(&index, buffer + offset + RTA_LENGTH(0), sizeof index);
                return index;
            }
            offset += aligned(attribute.rta_len);
        }
        return 0;
    }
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
void markRoutedCards(QVector<CardNetwork>& networks)
{
    QHash<quint64, QSet<int>> holders;
    QSet<quint32> own;
    for (const CardNetwork& network : qAsConst(networks)) {
        own.insert(network.address);
        holders[networkKey(network)].insert(network.interfaceIndex);
    }
    int fd = -1;
    quint32 seq = 0;
    QSet<quint64> asked;
    for (const CardNetwork& network : qAsConst(networks)) {
        const quint64 key = networkKey(network);
        if (holders.value(key).size() < 2 || asked.contains(key))
            continue;
        asked.insert(key);
        const quint32 probe = probeAddress(network, own);
        if (probe == 0)
            continue;
        if (fd < 0) {
            fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
            if (fd < 0)
                return;
            const timeval wait{0, kRouteAnswerMs * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        }
        const int card = routeCard(fd, probe, ++seq);
        for (CardNetwork& holder : networks) {
            if (networkKey(holder) == key && holder.interfaceIndex == card)
                holder.routed = true;
        }
    }
    if (fd >= 0)
        ::close(fd);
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
    markRoutedCards(networks);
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
    // Per target, the network it goes to and whether the routes chose its card.
    QVector<quint64> keys;
    QVector<bool> routed;
    for (const CardNetwork* network : qAsConst(candidates)) {
        if (!network->live)
            continue;
        const WakeTarget target{network->broadcast(), network->interfaceIndex, network->card};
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
