// SPDX-License-Identifier: BSD-2-Clause
// Conversion of the -b and -p arguments.
#include "pivra.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

struct SizeCase {
    const char *text;
    int32_t size;
};

const SizeCase kSizeCases[] = {
    {"4k", 4096},
    {"1k", 1024},
    {"63k", 64512},
    {"64k", 65536},
    {"100k", 65536},
    {"500", 500},
    {"1", 1},
    {"65535", 65535},
    {"65536", 65536},
    {"65537", 65536},
    {"007k", 7168},
    // Only a lower-case k right after the digits multiplies.
    {"4kb", 4096},
    {"4K", 4},
    {"4 k", 4},
    {"64k1", 65536},
    // Nothing, or nothing positive, is the smallest block.
    {"0", 1},
    {"0k", 1},
    {"-5", 1},
    {"-4k", 1},
    {"-0", 1},
    {"xyz", 1},
    {"k", 1},
    {"-k", 1},
    {"0x10", 1},
    {"", 1},
    // White space and a sign before the digits are part of the number.
    {" 4k", 4096},
    {"\t\n 8k", 8192},
    {"+4k", 4096},
    {" -1k", 1},
    {"- 4", 1},
    // Products past 32 bits must not wrap back into the range: 2^31, 2^32
    // and 2^32 + 1024 would become negative, 0 and 1024.
    {"2097152k", 65536},
    {"4194304k", 65536},
    {"4194305k", 65536},
    {"4294967296", 65536},
    {"99999999999999999999", 65536},
    {"99999999999999999999k", 65536},
    {"-99999999999999999999k", 1},
};

TEST(ParseBlockSize, Table)
{
    for (const SizeCase &c : kSizeCases)
        EXPECT_EQ(ParseBlockSize(c.text), c.size) << "-b \"" << c.text << "\"";
}

struct PortCase {
    const char *text;
    int32_t port;
};

// As atoi: no range test, unparsable text is 0.
const PortCase kPortCases[] = {
    {"80", 80},
    {"18767", 18767},
    {"abc", 0},
    {"", 0},
    {"  81", 81},
    {"+90", 90},
    {"80x", 80},
    {"-1", -1},
    {"65536", 65536},
    // The whole number in 64 bits, then its low 32 bits, on every build.
    {"4295008296", 41000},
    {"4294967297", 1},
    {"-4294967295", 1},
    {"2147483648", INT32_MIN},
    {"99999999999999999999", -1},
};

TEST(ParsePort, Table)
{
    for (const PortCase &c : kPortCases)
        EXPECT_EQ(ParsePort(c.text), c.port) << "-p \"" << c.text << "\"";
}

}  // namespace
