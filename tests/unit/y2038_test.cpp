// SPDX-License-Identifier: BSD-2-Clause
// The 32-bit targets are built with a 64-bit time_t (_TIME_BITS=64), so the
// clock and the accepted sockets' time-outs stay right after
// January 2038. The interval timer keeps 32-bit fields on purpose; how
// they wrap is pinned with the tick arithmetic.
#include <ctime>

#include <sys/time.h>
#include <sys/types.h>

static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: build with _TIME_BITS=64");
static_assert(sizeof(decltype(timeval::tv_sec)) == 8, "timeval must carry 64-bit seconds");
static_assert(sizeof(off_t) == 8, "glibc takes _TIME_BITS=64 only with _FILE_OFFSET_BITS=64");
