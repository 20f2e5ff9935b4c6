// SPDX-License-Identifier: BSD-2-Clause
// The UDP client's loss figure: a truncated percentage of a sent count
// against a received count, with no wrap for a zero divisor, strays
// counted beyond what was sent, or counts too large for 32-bit products.
#include "pivra.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

struct LossCase {
    const char *what;
    uint32_t sent;
    uint32_t received;
    uint32_t percent;
};

const LossCase kLossCases[] = {
    {"every datagram arrived", 1000, 1000, 0},
    {"half arrived", 1000, 500, 50},
    {"none arrived", 1000, 0, 100},
    {"a third lost truncates", 3, 2, 33},
    {"just under one percent lost truncates to 0", 1000, 991, 0},
    {"one of many lost", 4000000000u, 3999999999u, 0},
    {"nothing sent", 0, 0, 0},
    {"nothing sent, strays counted", 0, 17, 0},
    {"strays counted beyond those sent", 1000, 1001, 0},
    {"received far beyond sent", 1, UINT32_MAX, 0},
    // (sent - received) * 100 passes 2^32 in these; in 32 bits the first
    // two would print 14 and 32, the last two 0.
    {"large count, none arrived", 100000000, 0, 100},
    {"large count, a quarter arrived", 100000000, 25000000, 75},
    {"largest count, none arrived", UINT32_MAX, 0, 100},
    {"largest count, one arrived", UINT32_MAX, 1, 99},
};

class LossPercentTest : public testing::TestWithParam<LossCase> {};

TEST_P(LossPercentTest, Percent)
{
    const LossCase &c = GetParam();
    EXPECT_EQ(LossPercent(c.sent, c.received), c.percent) << c.what << ": sent " << c.sent << ", received " << c.received;
}

INSTANTIATE_TEST_SUITE_P(Table, LossPercentTest, testing::ValuesIn(kLossCases));

}  // namespace
