// SPDX-License-Identifier: BSD-2-Clause
// measure: the six-second time-out, the tick timer, the test buffer,
// block size labels, rate texts and the loss figure.
#include "pivra.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/time.h>
#include <unistd.h>

// There is one process alarm and one count of its firings. A phase keeps
// a snapshot of the count and its own due time: a later phase may re-arm
// the alarm (all phases end when it fires) or start just after it fired,
// and neither may hide the firing from a phase still inside a blocking
// call, or end the new phase before its time.
std::atomic<uint32_t> bTimeOver(0);
static std::atomic<uint32_t> nAlarmStamp(0);  // MonotonicMs of the latest alarm

// Every caller prints the label right away, but two server threads may
// label at the same moment: each thread formats into its own buffer.
static thread_local char szBuffer[64];

// Wraps every 49 days; intervals are compared as signed differences.
uint32_t MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

// Runs on the main thread (see StartThread). The alarm is one-shot, so
// there is nothing to cancel; cancelling here could undo an alarm another
// thread armed a moment before.
void on_alarm(int)
{
    int saved = errno;
    nAlarmStamp.store(MonotonicMs(), std::memory_order_relaxed);
    bTimeOver.fetch_add(1, std::memory_order_release);
    errno = saved;
}

// Without SA_RESTART: a send or receive blocked when the alarm comes must
// return, or a phase whose peer takes nothing would never end.
void InstallAlarmHandler()
{
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
}

AlarmPhase StartAlarm(unsigned int secs)
{
    // Snapshot before the due time and both before arming: a firing in
    // between is the earlier alarm's, stamped before this phase is due.
    AlarmPhase phase;
    phase.seen = bTimeOver.load(std::memory_order_acquire);
    phase.deadline = MonotonicMs() + secs * 1000u;
    alarm(secs);
    return phase;
}


static bool AlarmPending()
{
    struct itimerval left;
    return getitimer(ITIMER_REAL, &left) != 0 || left.it_value.tv_sec != 0 || left.it_value.tv_usec != 0;
}

bool OwnAlarmFired(AlarmPhase *phase)
{
    uint32_t fired = bTimeOver.load(std::memory_order_acquire);
    uint32_t stamp = nAlarmStamp.load(std::memory_order_relaxed);
    // The kernel never fires an alarm early, so a firing stamped before
    // the phase is due was armed earlier, or was a stray signal. A phase
    // that is over keeps its snapshot and so stays over.
    if (static_cast<int32_t>(stamp - phase->deadline) >= 0)
        return true;
    int32_t left = static_cast<int32_t>(phase->deadline - MonotonicMs());
    if (left <= 0)
        return true;
    phase->seen = fired;
    // A shorter phase armed after this one has used the alarm up: arm it
    // again for the rest of this phase, or this phase would never end.
    if (!AlarmPending())
        alarm(static_cast<unsigned int>((left + 999) / 1000));
    return false;
}

// The monotonic clock, not the time of day: the time of day steps when
// NTP or an administrator sets it, or from 1970 to today when a board
// without a clock first synchronises, and a step inside a phase would bend
// its figure, even below zero.
void StartTimer(Timer *timer)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The stamp keeps 32-bit fields whatever time_t is, so the tick
    // arithmetic wraps the same way on every target.
    timer->tv_sec = static_cast<int32_t>(now.tv_sec);
    timer->tv_usec = static_cast<int32_t>(now.tv_nsec / 1000);
}

// Signed 32-bit arithmetic that wraps instead of overflowing, as the
// tick count of a 24-day interval does.
static int32_t Wrap(uint32_t value)
{
    return static_cast<int32_t>(value);
}

int32_t TimerDiff(const Timer &start, const Timer &now, int32_t accuracy)
{
    uint32_t secs = static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(start.tv_sec);
    int32_t usecs = Wrap(static_cast<uint32_t>(now.tv_usec) - static_cast<uint32_t>(start.tv_usec));
    int32_t part = Wrap(static_cast<uint32_t>(usecs) * static_cast<uint32_t>(accuracy)) / 1000000;
    return Wrap(secs * static_cast<uint32_t>(accuracy) + static_cast<uint32_t>(part));
}

int32_t StopTimer(const Timer *timer, int32_t accuracy)
{
    Timer now;
    StartTimer(&now);
    return TimerDiff(*timer, now, accuracy);
}

char *InitBuffer(uint32_t size)
{
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr)
        return nullptr;
    MarkBlock(buf, false);
    // A generator of this call's own, not the C library's rand: that takes
    // a process-wide lock per byte, and the threads that start together
    // queued on it (some 1,800 futex calls under qemu-ppc before a server
    // sat idle). A linear congruential step of full period, its top byte
    // taken, as its low bits repeat soon; the same seed, the same filler.
    uint32_t state = 1;
    for (uint32_t i = 1; i < size; i++) {
        state = state * 1664525u + 1013904223u;
        buf[i] = static_cast<char>(state >> 24);
    }
    return buf;
}

const char *PacketSize(int32_t size)
{
    int32_t rest = size % 1024;
    // Rounded in 64 bits: the largest sizes would overflow 32.
    if (rest == 0 || rest == 1023)
        snprintf(szBuffer, sizeof szBuffer, "%2dk", static_cast<int>((int64_t(size) + 512) / 1024));
    else
        snprintf(szBuffer, sizeof szBuffer, "%d", size);
    return szBuffer;
}

static int64_t RateValue(int64_t total, int32_t ticks, bool *kbytes)
{
    *kbytes = total > 614399;
    // A phase that took no measurable time has moved nothing we can rate.
    if (ticks == 0)
        return 0;
    int64_t quotient = *kbytes ? total / ticks : (total * 1024) / ticks;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(quotient)));
}

void PrintRate(int64_t total, int32_t ticks)
{
    bool kbytes;
    long rate = static_cast<long>(RateValue(total, ticks, &kbytes));
    printf(kbytes ? " %ld KByte/s" : " %ld Byte/s", rate);
}

uint32_t LossPercent(uint32_t sent, uint32_t received)
{
    // Nothing sent, or more counted than sent (strays from another sender),
    // is no loss; 64 bits keep (sent - received) * 100 from wrapping.
    if (sent == 0 || received >= sent)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(sent - received) * 100 / sent);
}

int32_t StopPhaseTimer(const Timer *timer)
{
    int32_t ticks = StopTimer(timer, 1024);
    if (ticks == -1)
        printf(" (failed)");
    return ticks;
}
