#pragma once

#include <QHostAddress>
#include <QString>

// What a device row's TCP address text stands for, judged the same way wherever a command to it
// goes. Dotted numbers are an IPv4 address read as decimal (a leading zero counts as decimal, as
// people pad addresses: 10.77.0.011 is 10.77.0.11), or a fault when they are no address
// (192.168.1.300, 10.1); an IPv6 address is an address; a host name's spelling is a name, resolved
// as the command goes; anything else, and a text that is blank, is a fault no connect can mend.
struct DeviceAddress
{
    enum class Kind { Address, Name, Empty, Invalid };

    Kind kind = Kind::Empty;
    // Address: the address. Name: the name, trimmed.
    QHostAddress address;
    QString name;

    static DeviceAddress of(const QString& text);

    bool isFault() const { return kind == Kind::Empty || kind == Kind::Invalid; }
    // What a connect is made to: the address as text, or the name.
    QString connectText() const;
    // The IPv4 address as a number (first octet most significant); 0 for a name, an IPv6 address
    // or a fault.
    quint32 ipv4() const;
    // Why a fault fails, as the log says it after "TCP设备地址"; empty for an address or a name.
    QString fault() const;
};
