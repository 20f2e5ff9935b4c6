// SPDX-License-Identifier: BSD-2-Clause
// The measurement primitives: size labels, rate texts, tick arithmetic,
// the test buffer and the process-wide time-out.
#include "pivra.h"
#include "capture.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct LabelCase {
    int32_t size;
    const char *label;
};

// The remainder is that of truncating division, so negative sizes never
// take the "k" form by being one short of a multiple.
const LabelCase kLabelCases[] = {
    {1024, " 1k"},
    {1023, " 1k"},
    {1025, "1025"},
    {2047, " 2k"},
    {2048, " 2k"},
    {2049, "2049"},
    {16384, "16k"},
    {32767, "32k"},
    {32768, "32k"},
    {65535, "64k"},
    {65536, "64k"},
    {102400, "100k"},
    {500, "500"},
    {512, "512"},
    {1536, "1536"},
    {1, "1"},
    {0, " 0k"},
    {-1, "-1"},
    {-1023, "-1023"},
    {-1024, " 0k"},
    {-1025, "-1025"},
    {-2048, "-1k"},
    {-3072, "-2k"},
    {INT32_MIN, "-2097151k"},
    {INT32_MAX, "2097152k"},
};

TEST(PacketSize, Labels)
{
    for (const LabelCase &c : kLabelCases)
        EXPECT_STREQ(PacketSize(c.size), c.label) << "size " << c.size;
}

TEST(PacketSize, EachThreadKeepsItsOwnLabel)
{
    const char *mine = PacketSize(1024);
    std::string other;
    std::thread([&other] { other = PacketSize(500); }).join();
    EXPECT_STREQ(mine, " 1k");
    EXPECT_EQ(other, "500");
}

struct RateCase {
    const char *what;
    int64_t total;
    int32_t ticks;
    const char *text;
};

const RateCase kRateCases[] = {
    {"largest total of the Byte/s form", 614399, 6 * 1024, " 102399 Byte/s"},
    {"smallest total of the KByte/s form", 614400, 6 * 1024, " 100 KByte/s"},
    {"KByte/s truncates", 614400, 6 * 1024 + 1, " 99 KByte/s"},
    {"Byte/s truncates", 1000, 3, " 341333 Byte/s"},
    {"one byte in one tick", 1, 1, " 1024 Byte/s"},
    {"largest Byte/s product", 614399, 1, " 629144576 Byte/s"},
    {"nothing moved", 0, 6 * 1024, " 0 Byte/s"},
    {"nothing moved in no time", 0, 0, " 0 Byte/s"},
    {"no time, KByte/s form", 1000000, 0, " 0 KByte/s"},
    {"total beyond 32 bits", 6000000000000LL, 6 * 1024, " 976562500 KByte/s"},
    {"clock set back, KByte/s", 614400, -6 * 1024, " -100 KByte/s"},
    {"clock set back, Byte/s", 1000, -3000, " -341 Byte/s"},
    {"most negative tick count", 614400, INT32_MIN, " 0 KByte/s"},
    {"negative total", -5, 1, " -5120 Byte/s"},
    {"quotient printed from its low 32 bits", (int64_t(1) << 32) + 5, 1, " 5 KByte/s"},
    {"low 32 bits taken as signed", int64_t(1) << 31, 1, " -2147483648 KByte/s"},
};

TEST(PrintRate, Texts)
{
    for (const RateCase &c : kRateCases) {
        std::string text = CaptureStdout([&c] { PrintRate(c.total, c.ticks); });
        EXPECT_EQ(text, c.text) << c.what << ": " << c.total << " bytes over " << c.ticks << " ticks";
    }
}

struct DiffCase {
    const char *what;
    Timer start;
    Timer now;
    int32_t accuracy;
    int32_t ticks;
};

const DiffCase kDiffCases[] = {
    {"exactly six seconds", {100, 0}, {106, 0}, 1024, 6 * 1024},
    {"5.9 s from 0.9 s past a second", {100, 900000}, {106, 800000}, 1024, 6 * 1024 - 102},
    {"same stamp", {100, 100}, {100, 100}, 1024, 0},
    {"microseconds only", {100, 0}, {100, 999999}, 1024, 1023},
    {"negative microsecond part", {100, 999999}, {101, 0}, 1024, 1},
    {"negative part truncates toward zero", {100, 1000}, {101, 0}, 1024, 1023},
    {"quarter second short of one", {100, 250000}, {101, 0}, 1024, 768},
    {"clock set back by half a second", {100, 500000}, {100, 0}, 1024, -512},
    {"clock set back by six seconds", {106, 0}, {100, 0}, 1024, -6 * 1024},
    {"seconds field wraps", {INT32_MAX, 0}, {INT32_MIN, 0}, 1024, 1024},
    {"longest interval before the count wraps", {0, 0}, {2097151, 0}, 1024, 2097151 * 1024},
    {"tick count wraps", {0, 0}, {2097152, 0}, 1024, INT32_MIN},
    {"milliseconds", {100, 900000}, {106, 800000}, 1000, 5900},
    {"whole seconds", {100, 900000}, {106, 800000}, 1, 6},
    {"microseconds", {100, 0}, {101, 1}, 1000000, 1000001},
};

TEST(TimerDiff, Ticks)
{
    for (const DiffCase &c : kDiffCases)
        EXPECT_EQ(TimerDiff(c.start, c.now, c.accuracy), c.ticks) << c.what;
}

TEST(StopTimer, MeasuresFromTheStampAndLeavesIt)
{
    Timer timer;
    StartTimer(&timer);
    EXPECT_GE(timer.tv_usec, 0);
    EXPECT_LT(timer.tv_usec, 1000000);
    int32_t now = StopTimer(&timer, 1024);
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 1024);

    timer.tv_sec -= 2;
    const Timer stamp = timer;
    int32_t later = StopTimer(&timer, 1024);
    EXPECT_GE(later, 2 * 1024);
    EXPECT_LT(later, 3 * 1024);
    EXPECT_EQ(timer.tv_sec, stamp.tv_sec);
    EXPECT_EQ(timer.tv_usec, stamp.tv_usec);
}

// A stamp about 1.5 ms in the future stops at -1 tick unless the clock
// moved on in between; retry until it does, checking the mark each time.
TEST(StopPhaseTimer, MarksMinusOneAsFailed)
{
    int marked = 0;
    for (int attempt = 0; attempt < 5000 && marked == 0; attempt++) {
        int32_t ticks = 0;
        std::string text = CaptureStdout([&ticks] {
            Timer timer;
            StartTimer(&timer);
            if (timer.tv_usec > 990000)
                return;
            timer.tv_usec += 1465;
            ticks = StopPhaseTimer(&timer);
        });
        if (ticks == -1) {
            EXPECT_EQ(text, " (failed)");
            marked++;
        } else {
            EXPECT_EQ(text, "") << "ticks " << ticks;
        }
    }
    EXPECT_EQ(marked, 1) << "never stopped at -1 tick";
}

// Buffers made by threads at the same moment hold the same filler as one
// made alone: nothing is drawn from a generator they share.
TEST(InitBuffer, SameFillerEveryTime)
{
    char *alone = InitBuffer(65536);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone[0], 0);
    std::set<unsigned char> values(reinterpret_cast<unsigned char *>(alone) + 1,
                                   reinterpret_cast<unsigned char *>(alone) + 65536);
    EXPECT_GT(values.size(), 200u) << "filler is not pseudo-random";

    const int kThreads = 4;
    char *together[kThreads] = {};
    std::atomic<int> ready(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            ready++;
            while (ready < kThreads) {
            }
            together[i] = InitBuffer(65536);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (char *buf : together) {
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(memcmp(alone, buf, 65536), 0);
        free(buf);
    }
    free(alone);

    char *tiny = InitBuffer(1);
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny[0], 0);
    free(tiny);
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until the phase's time is over or the bound passes; returns the
// seconds since start at which it was seen over, or -1.
double WaitForTimeOver(AlarmPhase *phase, Clock::time_point start, double bound)
{
    while (SecondsSince(start) < bound) {
        if (TimeOver(phase))
            return SecondsSince(start);
        usleep(5000);
    }
    return -1;
}

// Waits, without looking at any phase, until an alarm has fired.
bool WaitForFiring(uint32_t before, double bound)
{
    Clock::time_point start = Clock::now();
    while (bTimeOver.load() == before)
        if (SecondsSince(start) > bound)
            return false;
        else
            usleep(2000);
    return true;
}

// The program installs the alarm's handler at start, before any phase;
// this test program does the same as it loads.
struct AlarmHandler {
    AlarmHandler() { InstallAlarmHandler(); }
} const kAlarmHandler;

TEST(StartAlarm, EndsThePhaseAtItsAlarmAndCanBeArmedAgain)
{
    for (int round = 0; round < 2; round++) {
        Clock::time_point start = Clock::now();
        AlarmPhase phase = StartAlarm(1);
        EXPECT_FALSE(TimeOver(&phase)) << "round " << round;
        double fired = WaitForTimeOver(&phase, start, 5);
        EXPECT_GT(fired, 0.95) << "round " << round;
        EXPECT_LT(fired, 3.0) << "round " << round;
        EXPECT_TRUE(TimeOver(&phase)) << "an ended phase stays ended";
    }
}

TEST(StartAlarm, ALaterAlarmReplacesTheTimeLeftAndEndsBothPhases)
{
    Clock::time_point start = Clock::now();
    AlarmPhase first = StartAlarm(1);
    while (SecondsSince(start) < 0.5)
        usleep(5000);
    AlarmPhase second = StartAlarm(2);
    // The first alarm would have fired at 1 s; the second fires at 2.5 s.
    double fired = WaitForTimeOver(&first, start, 6);
    EXPECT_GT(fired, 2.45);
    EXPECT_LT(fired, 4.5);
    EXPECT_TRUE(TimeOver(&second));
}

// The phase that never ended: a second phase started right after the
// alarm fired must not hide that firing from the first, which was still
// inside a blocking call; nor may the firing end the second phase.
TEST(StartAlarm, APhaseStartedJustAfterTheAlarmHidesNothing)
{
    AlarmPhase first = StartAlarm(1);
    ASSERT_TRUE(WaitForFiring(first.seen, 5));
    Clock::time_point start = Clock::now();
    AlarmPhase second = StartAlarm(1);
    EXPECT_TRUE(TimeOver(&first));
    EXPECT_FALSE(TimeOver(&second));
    double fired = WaitForTimeOver(&second, start, 5);
    EXPECT_GT(fired, 0.95);
    EXPECT_LT(fired, 3.0);
}

// A firing stamped before a phase is due (a stray SIGALRM, or the earlier
// alarm firing between the snapshot and the arming) does not end it.
TEST(StartAlarm, AFiringBeforeThePhaseIsDueDoesNotEndIt)
{
    Clock::time_point start = Clock::now();
    AlarmPhase phase = StartAlarm(1);
    raise(SIGALRM);
    EXPECT_FALSE(TimeOver(&phase));
    double fired = WaitForTimeOver(&phase, start, 5);
    EXPECT_GT(fired, 0.95);
    EXPECT_LT(fired, 3.0);
}

// A shorter phase armed after a longer one uses the alarm up before the
// longer one is due; the longer one must still end, and at its own time.
TEST(StartAlarm, ALongerPhaseOutlivesAShorterOneArmedAfterIt)
{
    Clock::time_point start = Clock::now();
    AlarmPhase longer = StartAlarm(2);
    AlarmPhase shorter = StartAlarm(1);
    double fired = WaitForTimeOver(&shorter, start, 5);
    EXPECT_GT(fired, 0.95);
    EXPECT_FALSE(TimeOver(&longer));
    fired = WaitForTimeOver(&longer, start, 6);
    EXPECT_GT(fired, 1.95);
    EXPECT_LT(fired, 4.5);
}

// Milliseconds until the process alarm fires; 0 when none is pending.
long AlarmLeftMs()
{
    struct itimerval left;
    if (getitimer(ITIMER_REAL, &left) != 0)
        return -1;
    return static_cast<long>(left.it_value.tv_sec) * 1000 + static_cast<long>(left.it_value.tv_usec) / 1000;
}

// The shorter phase is armed 0.7 s into the longer one, so that when it
// fires the longer one has 1.3 s left: a re-arm that rounds that down (to
// 1 s, by truncating or to the nearest second) fires before the longer
// phase is due, and then again with 0.3 s left, rounded down to no alarm.
TEST(StartAlarm, TheReArmCoversTheWholeRestOfTheLongerPhase)
{
    Clock::time_point start = Clock::now();
    AlarmPhase longer = StartAlarm(3);
    while (SecondsSince(start) < 0.7)
        usleep(5000);
    AlarmPhase shorter = StartAlarm(1);
    double fired = WaitForTimeOver(&shorter, start, 5);
    EXPECT_GT(fired, 1.65);
    EXPECT_LT(fired, 3.0);
    ASSERT_FALSE(TimeOver(&longer));
    // Read before the time left, which then cannot be the larger by more
    // than the millisecond the clocks' truncation costs.
    long armed = AlarmLeftMs();
    long due = static_cast<int32_t>(longer.deadline - MonotonicMs());
    EXPECT_GE(armed + 1, due) << "the alarm was re-armed for less than the time left";
    fired = WaitForTimeOver(&longer, start, 7);
    EXPECT_GT(fired, 2.95);
    EXPECT_LT(fired, 5.0);
}

TEST(OnAlarm, CountsTheFiringAndLeavesAPendingAlarmArmed)
{
    StartAlarm(30);
    uint32_t before = bTimeOver.load();
    on_alarm(SIGALRM);
    EXPECT_EQ(bTimeOver.load(), before + 1);
    // Another thread may have armed the pending alarm a moment before.
    EXPECT_GT(alarm(0), 0u) << "the handler cancelled the alarm";
}

}  // namespace
