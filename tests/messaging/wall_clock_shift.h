#pragma once

// Steps this process's time of day by ms from the true one (0: none); the monotonic clock is
// left alone. Linking wall_clock_shift.cpp into a test makes it take effect.
void wallClockShiftBy(long long ms);
