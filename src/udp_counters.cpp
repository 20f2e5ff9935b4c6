// SPDX-License-Identifier: BSD-2-Clause
// udp_counters: the UDP receiver's running totals, and the view of them
// since the last reset that the thread which resets them reads.
#include "pivra.h"

UDPTotals udpTotals;

// The totals when the counters were last reset. Only the one thread that
// resets and reads them (the server's UDP control thread, or the client's
// main thread) touches them, so they need no atomic.
static uint32_t nCountBase = 0;
static uint64_t nDataBase = 0;

void CarryUDPData(uint32_t low)
{
    uint32_t high = udpTotals.nUDPDataHigh.load(std::memory_order_relaxed) + 1;
    udpTotals.nUDPDataHigh.store(high, std::memory_order_relaxed);
    udpTotals.nUDPDataLow.store(low, std::memory_order_release);
    udpTotals.nUDPDataHighDone.store(high, std::memory_order_release);
}

// A value the byte total really had, read in two halves while the
// receiver goes on counting. With the writes of carry k named H_k (high
// = k), L_k (the low half that wrapped) and D_k (done = k), in that
// order, and every store of the low half a release:
// - done read as d (acquire) means L_d happened before, so the low half
//   read next is L_d's or a later one;
// - if that low half were L_(d+1)'s or later, its release store follows
//   H_(d+1) and the acquire read brings that along: high would read
//   d + 1 or more.
// So high == done leaves the low half one of carry d's: d * 2^32 + low.
// They differ only while the receiver is between its two high stores,
// once every 4 GiB; the loop waits those few instructions out.
static uint64_t DataTotal()
{
    for (;;) {
        uint32_t done = udpTotals.nUDPDataHighDone.load(std::memory_order_acquire);
        uint32_t low = udpTotals.nUDPDataLow.load(std::memory_order_acquire);
        if (udpTotals.nUDPDataHigh.load(std::memory_order_relaxed) == done)
            return static_cast<uint64_t>(done) << 32 | low;
    }
}

void ResetCounters()
{
    nCountBase = udpTotals.nUDPCount.load(std::memory_order_relaxed);
    nDataBase = DataTotal();
}

uint32_t UDPCount()
{
    return udpTotals.nUDPCount.load(std::memory_order_relaxed) - nCountBase;
}

int64_t UDPData()
{
    return static_cast<int64_t>(DataTotal() - nDataBase);
}
