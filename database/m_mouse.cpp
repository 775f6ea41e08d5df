/*
 * Constructs an empty mouse row at position 0,0 with event 0, which matches no Event value.
 */
#include "m_mouse.h"

M_Mouse::M_Mouse(QObject* parent)
    : QObject(parent)
{
}
