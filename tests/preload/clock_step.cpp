// SPDX-License-Identifier: BSD-2-Clause
// Test library, preloaded into pivra by the clock-step tests: the time of
// day as this process sees it (gettimeofday, clock_gettime of the
// CLOCK_REALTIME clocks and CLOCK_TAI, time) steps as NTP or an
// administrator would step it, while the machine's own clock and the
// monotonic clocks stay untouched.
//
//   PIVRA_CLOCK_OFFSET_S  seconds added to the time of day from the start
//                         (default 0; a large negative value makes a board
//                         that woke up in 1970)
//   PIVRA_STEP_AT_MS      the CLOCK_MONOTONIC moment, in milliseconds, of
//                         the step (no step when unset)
//   PIVRA_STEP_SECONDS    the step, added to the offset from that moment on;
//                         negative steps back
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <sys/time.h>

// A 32-bit program built with the 64-bit time calls reaches the C
// library's __gettimeofday64 and friends, which the headers' declarations
// name here too; only the look-up of the next definition needs the name.
#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
#define PIVRA_TIME_SYMBOL(name) "__" name "64"
#else
#define PIVRA_TIME_SYMBOL(name) name
#endif

typedef int (*GetTimeOfDay)(struct timeval *, void *);
typedef int (*ClockGetTime)(clockid_t, struct timespec *);
typedef time_t (*Time)(time_t *);

static GetTimeOfDay next_gettimeofday;
static ClockGetTime next_clock_gettime;
static Time next_time;
static int64_t offset_before;
static int64_t offset_after;
static int64_t step_at_ms = INT64_MAX;

static int64_t Number(const char *name, int64_t fallback)
{
    const char *text = getenv(name);
    return text != nullptr && *text != '\0' ? strtoll(text, nullptr, 10) : fallback;
}

// Runs before the program's main, before any of its threads, or at the
// first call if a library's initializer asks the time earlier; the
// settings are only read afterwards.
__attribute__((constructor)) static void Setup()
{
    if (next_clock_gettime != nullptr)
        return;
    next_gettimeofday = reinterpret_cast<GetTimeOfDay>(dlsym(RTLD_NEXT, PIVRA_TIME_SYMBOL("gettimeofday")));
    next_clock_gettime = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, PIVRA_TIME_SYMBOL("clock_gettime")));
    next_time = reinterpret_cast<Time>(dlsym(RTLD_NEXT, PIVRA_TIME_SYMBOL("time")));
    offset_before = Number("PIVRA_CLOCK_OFFSET_S", 0);
    offset_after = offset_before + Number("PIVRA_STEP_SECONDS", 0);
    step_at_ms = Number("PIVRA_STEP_AT_MS", INT64_MAX);
}

// The offset in force now: the monotonic clock says whether the step has
// come, whichever thread asks.
static int64_t Offset()
{
    struct timespec now = {};
    if (next_clock_gettime == nullptr || next_clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return offset_before;
    int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return ms >= step_at_ms ? offset_after : offset_before;
}

static bool TimeOfDay(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_REALTIME_ALARM ||
           clock == CLOCK_TAI;
}

extern "C" int gettimeofday(struct timeval *tv, void *tz) noexcept
{
    Setup();
    if (next_gettimeofday == nullptr)
        return -1;
    int result = next_gettimeofday(tv, tz);
    if (result == 0)
        tv->tv_sec = static_cast<time_t>(tv->tv_sec + Offset());
    return result;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    Setup();
    if (next_clock_gettime == nullptr)
        return -1;
    int result = next_clock_gettime(clock, ts);
    if (result == 0 && TimeOfDay(clock))
        ts->tv_sec = static_cast<time_t>(ts->tv_sec + Offset());
    return result;
}

extern "C" time_t time(time_t *out) noexcept
{
    Setup();
    if (next_time == nullptr)
        return static_cast<time_t>(-1);
    time_t now = static_cast<time_t>(next_time(nullptr) + Offset());
    if (out != nullptr)
        *out = now;
    return now;
}
