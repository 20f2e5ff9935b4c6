// SPDX-License-Identifier: BSD-2-Clause
// The UDP receiver's counters as their readers see them: what came since
// the last reset, across the carry of the byte total into its high half,
// and whole values while the receiver goes on counting in another thread.
#include "pivra.h"

#include <atomic>
#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Step {
    enum Kind { kCount, kReset, kBelowCarry } kind;
    uint32_t times;  // kCount: datagrams
    uint32_t bytes;  // kCount: size of each; kBelowCarry: how far below the carry the low half is left
};

struct CounterCase {
    const char *what;
    std::vector<Step> steps;  // after a reset
    uint32_t count;
    int64_t data;
};

const int64_t k4G = int64_t(1) << 32;

const CounterCase kCounterCases[] = {
    {"nothing since the reset", {}, 0, 0},
    {"datagrams of several sizes",
     {{Step::kCount, 1, 1}, {Step::kCount, 1, 65536}, {Step::kCount, 2, 1472}}, 4, 1 + 65536 + 2 * 1472},
    {"only what came after the last reset",
     {{Step::kCount, 5, 1000}, {Step::kReset, 0, 0}, {Step::kCount, 2, 300}}, 2, 600},
    {"a reset after a reset", {{Step::kCount, 5, 1000}, {Step::kReset, 0, 0}, {Step::kReset, 0, 0}}, 0, 0},
    // 65537 * 65535 is 2^32 - 1: one more datagram passes 4 GiB whatever
    // the low half was at the reset, so the high half carries at least once.
    {"past 4 GiB", {{Step::kCount, 65538, 65535}}, 65538, int64_t(65538) * 65535},
    {"a reset just below the carry, the carry just after",
     {{Step::kBelowCarry, 0, 100}, {Step::kReset, 0, 0}, {Step::kCount, 1, 300}}, 1, 300},
    {"a datagram that leaves the low half at 0",
     {{Step::kBelowCarry, 0, 64}, {Step::kReset, 0, 0}, {Step::kCount, 1, 64}, {Step::kCount, 1, 1}}, 2, 65},
    {"8 GiB and more", {{Step::kCount, 3, 0xffffffffu}}, 3, 3 * (k4G - 1)},
};

// Failures name the case, not its bytes.
void PrintTo(const CounterCase &c, std::ostream *os)
{
    *os << c.what;
}

class CounterTest : public testing::TestWithParam<CounterCase> {};

TEST_P(CounterTest, SinceTheLastReset)
{
    const CounterCase &c = GetParam();
    ResetCounters();
    for (const Step &step : c.steps) {
        if (step.kind == Step::kReset) {
            ResetCounters();
        } else if (step.kind == Step::kBelowCarry) {
            // One datagram as large as it takes (unlike a real one).
            uint32_t low = udpTotals.nUDPDataLow.load();
            uint32_t gap = 0u - step.bytes - low;
            if (gap != 0)
                CountDatagram(gap);
            ASSERT_EQ(udpTotals.nUDPDataLow.load(), 0u - step.bytes);
        } else {
            for (uint32_t i = 0; i < step.times; i++)
                CountDatagram(step.bytes);
        }
    }
    EXPECT_EQ(UDPCount(), c.count);
    EXPECT_EQ(UDPData(), c.data);
    // Reading changes nothing.
    EXPECT_EQ(UDPCount(), c.count);
    EXPECT_EQ(UDPData(), c.data);
}

INSTANTIATE_TEST_SUITE_P(Table, CounterTest, testing::ValuesIn(kCounterCases));

// A reader that comes while the receiver is between the two stores of
// the high half must not take the new high half with the old low one: it
// waits for the carry to end and gives the carried total.
TEST(Counters, ReaderWaitsOutACarry)
{
    ResetCounters();
    const uint32_t high = udpTotals.nUDPDataHigh.load();
    const uint64_t start = uint64_t(high) << 32 | udpTotals.nUDPDataLow.load();
    // As the receiver leaves them after its first high store: the new
    // high half, the low half not yet wrapped.
    udpTotals.nUDPDataLow.store(0xfffffff0u);
    udpTotals.nUDPDataHigh.store(high + 1);
    std::atomic<bool> reading(false);
    int64_t seen = -1;
    std::thread reader([&] {
        reading = true;
        seen = UDPData();
    });
    while (!reading) {
    }
    // Time for a reader that does not wait to read the halves as they are.
    for (int i = 0; i < 10000; i++)
        std::this_thread::yield();
    udpTotals.nUDPDataLow.store(0x20u, std::memory_order_release);
    udpTotals.nUDPDataHighDone.store(high + 1, std::memory_order_release);
    reader.join();
    EXPECT_EQ(seen, int64_t((uint64_t(high + 1) << 32 | 0x20u) - start)) << "torn read";
}

// The reader takes its figures while the receiver counts: every byte total
// it sees must be one the total really had. Each datagram here is 2^31 + 1
// bytes, so the high half carries every other datagram, and a total read
// as one carry's high half with another's low half is off by 2^32, which
// is no multiple of the size.
TEST(Counters, WholeValuesWhileCounting)
{
    const uint32_t size = 0x80000001u;
    const long kReads = 1000000;
    ResetCounters();
    std::atomic<bool> stop(false);
    uint32_t counted = 0;
    std::thread receiver([&] {
        while (!stop) {
            CountDatagram(size);
            counted++;
        }
    });
    while (UDPCount() == 0) {
    }
    int64_t last = 0;
    uint32_t last_count = 0;
    long torn = 0;
    long backwards = 0;
    for (long i = 0; i < kReads; i++) {
        int64_t data = UDPData();
        uint32_t count = UDPCount();
        torn += data % size != 0;
        backwards += data < last || count < last_count;
        last = data;
        last_count = count;
    }
    stop = true;
    receiver.join();
    EXPECT_EQ(torn, 0) << "of " << kReads << " reads, over " << counted << " datagrams";
    EXPECT_EQ(backwards, 0) << "of " << kReads << " reads";
    EXPECT_EQ(UDPCount(), counted);
    EXPECT_EQ(UDPData(), int64_t(counted) * size);
}

}  // namespace
