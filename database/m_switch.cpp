/*
 * Constructs a switch row with the given sn; every other field starts at 0, null or closed.
 */
#include "m_switch.h"

M_Switch::M_Switch(int sn, QObject* parent)
    : QObject(parent)
    , m_sn(sn)
{
}
