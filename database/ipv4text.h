#pragma once

#include <QHostAddress>
#include <QString>

// Addresses that settings and messages give as text: only a plain IPv4 text counts.
namespace Ipv4Text {

// The address, or a null address for anything that is not IPv4 text (IPv6 included).
QHostAddress parse(const QString& text);
// The address as a number, first octet most significant; 0 for anything else.
quint32 number(const QString& text);

}  // namespace Ipv4Text
