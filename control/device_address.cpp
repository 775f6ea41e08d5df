/*
 * Classifies a trimmed address text in a fixed order: decimal dotted IPv4 through Ipv4Text first.
 * A text with a colon is then tried only as IPv6, and any other text only as a host name. A text
 * failing its check is Invalid and keeps its text for the fault message.
 */
#include "device_address.h"

#include "ipv4text.h"

#include <QStringList>

namespace {

// True only for a non-empty run of ASCII digits; an empty text gives false.
bool isDigits(const QString& text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty();
}

// Letters, digits and hyphens in labels of 1 to 63, none beginning or ending with a hyphen, 253 in
// all; one trailing dot allowed. The last label is not all digits: that is a mistyped address.
bool isHostName(QString text)
{
    // The text is taken by value, so chopping one trailing dot leaves the caller's text alone.
    // "host.." still ends in an empty label and fails.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text.isEmpty() || text.size() > 253)
        return false;
    const QStringList labels = text.split(QLatin1Char('.'));
    for (const QString& label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            // Underscores are accepted as well as letters, digits and hyphens.
            const bool allowed = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                                 || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-')
                                 || c == QLatin1Char('_');
            if (!allowed)
                return false;
        }
    }
    // "10.1" fails the decimal parse and then fails here too, since its last label is all digits,
    // so it ends up Invalid.
    return !isDigits(labels.last());
}

}  // namespace

DeviceAddress DeviceAddress::of(const QString& text)
{
    DeviceAddress judged;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return judged;
    quint32 ipv4 = 0;
    if (Ipv4Text::parseDecimal(trimmed, &ipv4)) {
        judged.kind = Kind::Address;
        judged.address = QHostAddress(ipv4);
        return judged;
    }
    // A text with a colon is never checked as a host name. If it is not IPv6 it falls through to
    // Invalid.
    if (trimmed.contains(QLatin1Char(':'))) {
        QHostAddress ipv6;
        if (ipv6.setAddress(trimmed) && ipv6.protocol() == QAbstractSocket::IPv6Protocol) {
            judged.kind = Kind::Address;
            judged.address = ipv6;
            return judged;
        }
    } else if (isHostName(trimmed)) {
        judged.kind = Kind::Name;
        judged.name = trimmed;
        return judged;
    }
    // The trimmed text stays in name so fault() can quote it.
    judged.kind = Kind::Invalid;
    judged.name = trimmed;
    return judged;
}

QString DeviceAddress::connectText() const
{
    return kind == Kind::Address ? address.toString() : name;
}

quint32 DeviceAddress::ipv4() const
{
    // An IPv6 address is also an Address, and it gives 0 here too.
    if (kind != Kind::Address || address.protocol() != QAbstractSocket::IPv4Protocol)
        return 0;
    return address.toIPv4Address();
}

QString DeviceAddress::fault() const
{
    switch (kind) {
    case Kind::Empty:
        return QStringLiteral("为空");
    case Kind::Invalid:
        return QStringLiteral("“%1”不是有效的IP地址或主机名").arg(name);
    case Kind::Address:
    case Kind::Name:
        break;
    }
    return QString();
}
