/*
 * Turns IPv4 text into addresses and numbers. parse and number rely on QHostAddress, while
 * parseDecimal reads the dotted-decimal form digit by digit, and decimalNumber wraps it with 0 for
 * refused text.
 */
#include "ipv4text.h"

#include <QStringList>

QHostAddress Ipv4Text::parse(const QString& text)
{
    QHostAddress address;
    // setAddress also accepts IPv6 text, so the protocol check is what turns such text into a null
    // address.
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return QHostAddress();
    return address;
}

quint32 Ipv4Text::number(const QString& text)
{
    const QHostAddress address = parse(text);
    return address.isNull() ? 0 : address.toIPv4Address();
}

bool Ipv4Text::parseDecimal(const QString& text, quint32* address)
{
    const QStringList parts = text.trimmed().split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    quint32 number = 0;
    for (const QString& part : parts) {
        // The three-digit cap keeps value under 1000, so it cannot overflow before the 255 check.
        if (part.isEmpty() || part.size() > 3)
            return false;
        int value = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            value = value * 10 + (c.unicode() - '0');
        }
        if (value > 255)
            return false;
        number = number << 8 | quint32(value);
    }
    *address = number;
    return true;
}

quint32 Ipv4Text::decimalNumber(const QString& text)
{
    quint32 address = 0;
    return parseDecimal(text, &address) ? address : 0;
}
