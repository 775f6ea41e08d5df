/*
 * Builds a timer record with no parent; every field keeps its in-class default.
 */
#include "timer_control.h"

Timer_Control::Timer_Control()
    : QObject(nullptr)
{
}
