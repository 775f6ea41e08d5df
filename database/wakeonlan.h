#pragma once

#include "hexdigit.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace WakeOnLan {

constexpr int kAddressBytes = 6;

// The magic packet for a network card's address (six bytes): six 0xFF bytes, then the address
// sixteen times. Shared by every program that wakes a PC or shows the packet.
inline QByteArray packet(const QByteArray& address)
{
    QByteArray bytes(kAddressBytes, char(0xFF));
    bytes.reserve(kAddressBytes * 17);
    for (int i = 0; i < 16; ++i)
        bytes.append(address);
    return bytes;
}

// The packet for a MAC text: six groups joined by ':', each of at least two characters of which
// the first two count (hex digits as hexDigitValue reads them). Empty for any other text.
inline QByteArray packetForText(const QString& mac)
{
    const QStringList groups = mac.split(QLatin1Char(':'));
    if (groups.size() != kAddressBytes)
        return QByteArray();
    QByteArray address;
    for (const QString& group : groups) {
        if (group.size() < 2)
            return QByteArray();
        address.append(char(hexDigitValue(group.at(0)) * 16 + hexDigitValue(group.at(1))));
    }
    return packet(address);
}

}  // namespace WakeOnLan
