// Lets a test step the time of day of its own process, as a time sync does, while the monotonic
// clock runs on: the process's calls for the time of day (its libraries' included) come here
// first, since the program's own definitions come before the C library's, and get the shift.
#include "wall_clock_shift.h"

#include <atomic>

#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

namespace {

std::atomic<long long> g_shiftMs{0};

void shifted(timespec* ts)
{
    const long long ns = static_cast<long long>(ts->tv_sec) * 1000000000LL + ts->tv_nsec + g_shiftMs.load() * 1000000LL;
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
}

}  // namespace

void wallClockShiftBy(long long ms)
{
    g_shiftMs.store(ms);
}

extern "C" int clock_gettime(clockid_t clock, timespec* ts) noexcept
{
    using Real = int (*)(clockid_t, timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    const int result = real(clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        shifted(ts);
    return result;
}

extern "C" int gettimeofday(timeval* __restrict tv, void* __restrict) noexcept
{
    timespec ts{};
    const int result = clock_gettime(CLOCK_REALTIME, &ts);
    if (result == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return result;
}
