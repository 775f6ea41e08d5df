#pragma once

#include <QHostAddress>
#include <QString>

// Addresses that settings and messages give as text: only a plain IPv4 text counts.
namespace Ipv4Text {

// The address, or a null address for anything that is not IPv4 text (IPv6 included).
QHostAddress parse(const QString& text);
// The address as a number, first octet most significant; 0 for anything else.
quint32 number(const QString& text);
// A terminal row's address text: four decimal parts of 0 to 255, each of one to three digits,
// blanks around the whole allowed. A leading zero is read as decimal (10.77.0.011 is 10.77.0.11),
// as people write padded addresses; the short, octal and hexadecimal forms that parse() takes are
// refused, so a row never stands for another PC. False, with *address untouched, for anything else.
bool parseDecimal(const QString& text, quint32* address);
// The same as a number; 0 for anything else.
quint32 decimalNumber(const QString& text);

}  // namespace Ipv4Text
