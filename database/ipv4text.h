#pragma once

#include <QHostAddress>
#include <QString>

// Addresses that settings and messages give as text: only a plain IPv4 text counts.
namespace Ipv4Text {

// The address, or a null address for anything that is not IPv4 text (IPv6 included).
QHostAddress parse(const QString& text);
// The address as a number, first octet most significant; 0 for anything else.
quint32 number(const QString& text);
// Strict IPv4 text: four decimal parts of 0 to 255 without leading zeros, blanks around the
// whole allowed. The short, octal and hexadecimal forms that parse() takes are refused, so a
// mistyped address never stands for another one. False, with *address untouched, for anything else.
bool parseStrict(const QString& text, quint32* address);

}  // namespace Ipv4Text
