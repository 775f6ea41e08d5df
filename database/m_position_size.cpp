/*
 * Constructs a zero rectangle at the origin with no width or height.
 */
#include "m_position_size.h"

M_Position_Size::M_Position_Size(QObject* parent)
    : QObject(parent)
{
}
