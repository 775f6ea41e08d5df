/*
 * Constructs a relay kind whose expansion does nothing, so it never creates switches.
 */
#include "m_relay_zqwl.h"

M_Relay_ZQWL::M_Relay_ZQWL()
    : M_Relay(nullptr)
{
}

void M_Relay_ZQWL::generateRelaySwitches()
{
}
