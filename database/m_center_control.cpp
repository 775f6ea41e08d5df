/*
 * Constructs the host program's record with its software type fixed at 1.
 */
#include "m_center_control.h"

M_Center_Control::M_Center_Control(QObject* parent)
    : M_Software(parent)
{
    setSoftwareType(1);
}
