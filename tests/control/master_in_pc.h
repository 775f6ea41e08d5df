#pragma once

// The fake master on TCP 7123 of a PC of the test LAN, as a host PC comes up.

#include "fake_master.h"
#include "hall_network.h"

#include <memory>

// Listens at the address inside the PC and takes connections at once; a pulled cable is put
// back first when asked. Null when it cannot listen there.
inline std::unique_ptr<FakeMaster> masterInPc(HallNetwork& network, int pc, const QString& address,
                                              bool cableBack = false)
{
    const int fd = network.listenInside(pc, address, 7123);
    if (fd < 0)
        return nullptr;
    auto master = std::make_unique<FakeMaster>();
    if (!master->adoptPaused(fd))
        return nullptr;
    master->acceptAgain();
    if (cableBack && !network.setLinkUp(pc, true))
        return nullptr;
    return master;
}
