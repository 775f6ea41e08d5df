#pragma once

// Drops what a PC of the test LAN sends from chosen TCP ports: a NAT mapping that expired, or a
// peer gone without a word, for those connections only; packets to the PC still arrive. Or drops
// both ways: a peer that pauses. Or loses packets of the PC's connections at random, as Wi-Fi or a
// busy router does. Uses the PC's own nftables tables, so the machine's rules are never touched.
#include "hall_network.h"

#include <QByteArray>
#include <QList>
#include <QPair>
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

// From now on only these ports are dropped, whatever was before; a random loss stays.
inline bool dropOnlyFrom(const HallNetwork& network, int pc, const QList<quint16>& ports)
{
    if (!nft(network, pc, "add table inet qvdrop\ndelete table inet qvdrop\n"))
        return false;
    return ports.isEmpty() || dropFrom(network, pc, ports);
}

// From now on each packet between the PC and the server's port is lost with this chance, each
// way on its own; those that open a connection pass, as connecting is not what is tried.
inline bool lossy(const HallNetwork& network, int pc, quint16 serverPort, int percent)
{
    const QByteArray port = QByteArray::number(serverPort);
    const QByteArray chance = " tcp flags & syn == 0 numgen random mod 100 < " + QByteArray::number(percent) + " drop\n";
    return nft(network, pc,
               "add table inet qvloss\ndelete table inet qvloss\nadd table inet qvloss\n"
               "add chain inet qvloss out { type filter hook output priority 0; policy accept; }\n"
               "add chain inet qvloss in { type filter hook input priority 0; policy accept; }\n"
               "add rule inet qvloss out tcp dport "
                   + port + chance + "add rule inet qvloss in tcp sport " + port + chance);
}

// From now on each packet between the PC and each server port is lost with that port's chance,
// each way on its own; those that open a connection pass. Replaces what lossy() set.
inline bool lossyTo(const HallNetwork& network, int pc, const QList<QPair<quint16, int>>& portChances)
{
    QByteArray script = "add table inet qvloss\ndelete table inet qvloss\nadd table inet qvloss\n"
                        "add chain inet qvloss out { type filter hook output priority 0; policy accept; }\n"
                        "add chain inet qvloss in { type filter hook input priority 0; policy accept; }\n";
    for (const auto& portChance : portChances) {
        const QByteArray port = QByteArray::number(portChance.first);
        const QByteArray chance =
            " tcp flags & syn == 0 numgen random mod 100 < " + QByteArray::number(portChance.second) + " drop\n";
        script += "add rule inet qvloss out tcp dport " + port + chance + "add rule inet qvloss in tcp sport " + port + chance;
    }
    return nft(network, pc, script);
}

// While paused, nothing passes either way between the PC and the server's port, connects
// included: a device's link that is down for a while (a switch restarting), as the PC sees it.
inline bool pauseTo(const HallNetwork& network, int pc, quint16 serverPort, bool paused)
{
    const QByteArray port = QByteArray::number(serverPort);
    QByteArray script = "add table inet qvpause" + port + "\ndelete table inet qvpause" + port + "\n";
    if (paused)
        script += "add table inet qvpause" + port + "\n"
                  "add chain inet qvpause" + port + " out { type filter hook output priority 0; policy accept; }\n"
                  "add chain inet qvpause" + port + " in { type filter hook input priority 0; policy accept; }\n"
                  "add rule inet qvpause" + port + " out tcp dport " + port + " drop\n"
                  "add rule inet qvpause" + port + " in tcp sport " + port + " drop\n";
    return nft(network, pc, script);
}

// Every port passes again, and nothing is lost at random.
inline bool passAll(const HallNetwork& network, int pc)
{
    return nft(network, pc,
               "add table inet qvdrop\ndelete table inet qvdrop\nadd table inet qvloss\ndelete table inet qvloss\n");
}

}  // namespace packetdrop
