#pragma once

#include <QByteArray>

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

}  // namespace WakeOnLan
