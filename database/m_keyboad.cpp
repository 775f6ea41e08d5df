/*
 * Constructs an empty key combination with all three key codes 0, meaning no key.
 */
#include "m_keyboad.h"

M_Keyboad::M_Keyboad(QObject* parent)
    : QObject(parent)
{
}
