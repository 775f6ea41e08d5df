#pragma once

#include <QSet>
#include <QtGlobal>

// The IPv4 addresses at which a datagram would come back to this PC: its own interface
// addresses, all of 127.0.0.0/8, 0.0.0.0, 255.255.255.255, the broadcast address of every subnet
// it is on and multicast (224.0.0.0/4). Closing the hall never sends a shutdown datagram there.
class ThisHost
{
public:
    // The interfaces as they are now.
    static ThisHost current();

    bool isReachedBy(quint32 address) const;

private:
    QSet<quint32> m_addresses;
};
