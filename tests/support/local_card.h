#pragma once

// A network card in this test's own private namespace: one end of a veth pair whose other end
// stays here too and is up, so the card is up and running, with a MAC of its own, like a PC's
// Ethernet card. Needs root (or a mapped root) in the namespace tests/netns-run.sh made.
#include <QNetworkInterface>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

namespace localcard {

// The cards made here, with their far ends.
inline QSet<QString>& made()
{
    static QSet<QString> names;
    return names;
}

// Whether this namespace holds no interface but loopback and the cards made here: a private one,
// not the machine's own (run the test through tests/netns-run.sh).
inline bool isPrivateNamespace()
{
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (!(nic.flags() & QNetworkInterface::IsLoopBack) && !made().contains(nic.name()))
            return false;
    }
    return true;
}

inline bool ip(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("ip"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The card `name` (its far end `name` + "p"), up, with the address (/24) when one is given.
// Refused outside a private namespace.
inline bool add(const QString& name, const QString& address = QString())
{
    const QString far = name + QLatin1Char('p');
    if (!isPrivateNamespace() || !ip({"link", "add", name, "type", "veth", "peer", "name", far}))
        return false;
    made() << name << far;
    return (address.isEmpty() || ip({"address", "add", address + QStringLiteral("/24"), "dev", name}))
           && ip({"link", "set", far, "up"}) && ip({"link", "set", name, "up"});
}

// A bridge `name` with a MAC of its own (as systemd's persistent MAC policy gives one), up, with
// the address (/24) when one is given; its ports are cards made by add() (setPortOf).
inline bool addBridge(const QString& name, const QString& mac, const QString& address = QString())
{
    if (!isPrivateNamespace() || !ip({"link", "add", name, "address", mac, "type", "bridge"}))
        return false;
    made() << name;
    return (address.isEmpty() || ip({"address", "add", address + QStringLiteral("/24"), "dev", name}))
           && ip({"link", "set", name, "up"});
}

// A card `name` of that kind ("macvlan" in bridge mode, or "macvtap") made on the card `lower`
// (made here), with a MAC of its own, up, with the address (/24) when one is given.
inline bool addOn(const QString& name, const QString& lower, const QString& kind, const QString& address = QString())
{
    if (!made().contains(lower) || !ip({"link", "add", name, "link", lower, "type", kind, "mode", "bridge"}))
        return false;
    made() << name;
    return (address.isEmpty() || ip({"address", "add", address + QStringLiteral("/24"), "dev", name}))
           && ip({"link", "set", name, "up"});
}

// Makes the card a port of the bridge (both made here).
inline bool setPortOf(const QString& card, const QString& bridge)
{
    return made().contains(card) && made().contains(bridge) && ip({"link", "set", card, "master", bridge});
}

// Moves an address (/24) from one card made here to another, the connections on it left as they
// are: a card swapped for another.
inline bool moveAddress(const QString& address, const QString& from, const QString& to)
{
    const QString withPrefix = address + QStringLiteral("/24");
    return made().contains(from) && made().contains(to) && ip({"address", "delete", withPrefix, "dev", from})
           && ip({"address", "add", withPrefix, "dev", to});
}

// Removes a card made here, and its far end.
inline bool remove(const QString& name)
{
    if (!made().contains(name) || !ip({"link", "delete", name}))
        return false;
    made().remove(name);
    made().remove(name + QLatin1Char('p'));
    return true;
}

// Brings a card made here (or its far end) up or down.
inline bool setUp(const QString& name, bool up)
{
    return made().contains(name) && ip({"link", "set", name, up ? "up" : "down"});
}

inline QString mac(const QString& name)
{
    return QNetworkInterface::interfaceFromName(name).hardwareAddress().toLower();
}

}  // namespace localcard
