#pragma once

#include <QSet>
#include <QString>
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

    // Strict IPv4 text: four decimal parts of 0 to 255 without leading zeros, blanks around the
    // whole allowed. The short, octal and hexadecimal forms that other parsers take are refused,
    // so a mistyped address never stands for another one.
    static bool parseIpv4(const QString& text, quint32* address);

private:
    QSet<quint32> m_addresses;
};
