/*
 * Gathers the IPv4 address of every interface entry into a set, plus each entry's subnet broadcast
 * worked out from its prefix and any broadcast the entry reports. isReachedBy tests an address
 * against fixed ranges and then that set. The set is a snapshot, so later interface changes need a
 * new current().
 */
#include "this_host.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

namespace {

constexpr quint32 kLoopbackNet = 0x7F000000;
constexpr quint32 kLoopbackMask = 0xFF000000;
constexpr quint32 kMulticastNet = 0xE0000000;
constexpr quint32 kMulticastMask = 0xF0000000;
constexpr quint32 kLimitedBroadcast = 0xFFFFFFFF;
// A /31 or /32 subnet has no broadcast address.
constexpr int kLongestPrefixWithBroadcast = 30;

}  // namespace

ThisHost ThisHost::current()
{
    ThisHost host;
    // Every interface, up or not: one that comes up later must not get a datagram either.
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const quint32 ip = entry.ip().toIPv4Address();
            host.m_addresses.insert(ip);
            const int prefix = entry.prefixLength();
            // A negative prefix means the length is unknown, and prefixes past 30 have no
            // broadcast. Both skip the computed address.
            if (prefix >= 0 && prefix <= kLongestPrefixWithBroadcast)
                host.m_addresses.insert(ip | (kLimitedBroadcast >> prefix));
            if (entry.broadcast().protocol() == QAbstractSocket::IPv4Protocol)
                host.m_addresses.insert(entry.broadcast().toIPv4Address());
        }
    }
    return host;
}

bool ThisHost::isReachedBy(quint32 address) const
{
    // The masks compare only the top 8 bits (loopback) and the top 4 bits (multicast).
    return address == 0 || address == kLimitedBroadcast || (address & kLoopbackMask) == kLoopbackNet
           || (address & kMulticastMask) == kMulticastNet || m_addresses.contains(address);
}
