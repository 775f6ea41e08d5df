/*
 * Constructs an empty forward row: all numbers 0 and all texts null.
 */
#include "m_forward.h"

M_Forward::M_Forward(QObject* parent)
    : QObject(parent)
{
}
