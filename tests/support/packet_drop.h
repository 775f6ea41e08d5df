#pragma once

// Drops what a PC of the test LAN sends from chosen TCP ports: a NAT mapping that expired, or a
// peer gone without a word, for those connections only; packets to the PC still arrive. Or drops
// both ways: a peer that pauses. Uses the PC's own nftables table, so the machine's rules are
// never touched.
#include "hall_network.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QtGlobal>

namespace packetdrop {

inline bool nft(const HallNetwork& network, int pc, const QByteArray& script)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("nsenter"), network.inPc(pc, QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")}));
    if (!process.waitForStarted(10000))
        return false;
    process.write(script);
    process.closeWriteChannel();
    const bool ok =
        process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << "nft:" << process.readAll();
    return ok;
}

// Drops what the PC sends from the ports and, when inbound, what reaches them.
inline bool dropOn(const HallNetwork& network, int pc, const QList<quint16>& ports, bool inbound)
{
    QByteArray script = "add table inet qvdrop\n"
                        "add chain inet qvdrop out { type filter hook output priority 0; policy accept; }\n"
                        "add chain inet qvdrop in { type filter hook input priority 0; policy accept; }\n";
    for (quint16 port : ports) {
        script += "add rule inet qvdrop out tcp sport " + QByteArray::number(port) + " drop\n";
        if (inbound)
            script += "add rule inet qvdrop in tcp dport " + QByteArray::number(port) + " drop\n";
    }
    return nft(network, pc, script);
}

// From now on nothing the PC sends from these ports leaves it.
inline bool dropFrom(const HallNetwork& network, int pc, const QList<quint16>& ports)
{
    return dropOn(network, pc, ports, false);
}

// From now on nothing passes either way on connections of these local ports of the PC: the
// client pauses (power save, roaming) and hears nothing meanwhile.
inline bool dropBothWays(const HallNetwork& network, int pc, const QList<quint16>& ports)
{
    return dropOn(network, pc, ports, true);
}

// Every port passes again.
inline bool passAll(const HallNetwork& network, int pc)
{
    return nft(network, pc, "add table inet qvdrop\ndelete table inet qvdrop\n");
}

}  // namespace packetdrop
