#pragma once

// Drops what a PC of the test LAN sends from chosen TCP ports: a NAT mapping that expired, or a
// peer gone without a word, for those connections only. Packets to the PC still arrive. Uses the
// PC's own nftables table, so the machine's rules are never touched.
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

// From now on nothing the PC sends from these ports leaves it.
inline bool dropFrom(const HallNetwork& network, int pc, const QList<quint16>& ports)
{
    QByteArray script = "add table inet qvdrop\n"
                        "add chain inet qvdrop out { type filter hook output priority 0; policy accept; }\n";
    for (quint16 port : ports)
        script += "add rule inet qvdrop out tcp sport " + QByteArray::number(port) + " drop\n";
    return nft(network, pc, script);
}

// Every port passes again.
inline bool passAll(const HallNetwork& network, int pc)
{
    return nft(network, pc, "add table inet qvdrop\ndelete table inet qvdrop\n");
}

}  // namespace packetdrop
