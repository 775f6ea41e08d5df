#pragma once

// What the programs of a host's sends to its devices share: a forward row, a scene's faults with
// their figures, and the hall's router that forwards nothing to the silent devices' network.
#include "hall_network.h"
#include "packet_drop.h"

#include <QProcess>
#include <QString>
#include <QStringList>

namespace devicesends {

// The network of the devices that never answer, behind the hall's router.
inline const QString kSilentNetwork = QStringLiteral("10.88.0.0/24");

inline QString forwardRow(int sn, const QString& name, int bits, const QString& columns, const QStringList& values)
{
    return QStringLiteral("insert into T_Forward(sn, forward_name, function_number, %1) values(%2, '%3', %4, '%5')")
        .arg(columns)
        .arg(sn)
        .arg(name)
        .arg(bits)
        .arg(values.join(QStringLiteral("', '")));
}

// What a scene got wrong, one line each, with its figures.
class Faults
{
public:
    void expect(bool ok, const QString& what)
    {
        if (!ok)
            lines << what;
    }

    void expectWithin(const QString& what, qint64 value, qint64 low, qint64 high)
    {
        expect(value >= low && value <= high,
               QStringLiteral("%1: %2 ms, expected %3 to %4 ms").arg(what).arg(value).arg(low).arg(high));
    }

    QStringList lines;
};

// The hall's router, a PC at this address that takes the silent network and forwards nothing of
// it, without a word back: a connect there waits for its full limit. Its PC; -1 on failure.
inline int addSilentRouter(HallNetwork& network, const QString& address, QString* error)
{
    const int router = network.addPc({address}, error);
    if (router < 0)
        return -1;
    if (!packetdrop::nft(network, router,
                         "add table inet qvrouter\n"
                         "add chain inet qvrouter forward { type filter hook forward priority 0; policy drop; }\n")) {
        if (error)
            *error = QStringLiteral("the router's rules could not be set");
        return -1;
    }
    return router;
}

// Sends the PC's traffic for the silent network through the router.
inline bool routeSilentNetwork(const HallNetwork& network, int pc, const QString& router)
{
    return QProcess::execute(QStringLiteral("nsenter"),
                             network.inPc(pc, QStringLiteral("ip"),
                                          {QStringLiteral("route"), QStringLiteral("add"), kSilentNetwork,
                                           QStringLiteral("via"), router}))
           == 0;
}

}  // namespace devicesends
