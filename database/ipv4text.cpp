#include "ipv4text.h"

QHostAddress Ipv4Text::parse(const QString& text)
{
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return QHostAddress();
    return address;
}

quint32 Ipv4Text::number(const QString& text)
{
    const QHostAddress address = parse(text);
    return address.isNull() ? 0 : address.toIPv4Address();
}
