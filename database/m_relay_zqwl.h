#pragma once

#include "m_relay.h"

// A module kind whose channels are not expanded into switches.
class M_Relay_ZQWL : public M_Relay
{
public:
    M_Relay_ZQWL();

    void generateRelaySwitches() override;
};
