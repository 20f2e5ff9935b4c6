// SPDX-License-Identifier: BSD-2-Clause
// pivra: what every unit shares: the run configuration, the wire message,
// the measurement primitives and the thread entry points.
#ifndef PIVRA_H
#define PIVRA_H

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <pthread.h>

#include "datacall.h"

// ---- Run configuration: written by main before the first thread starts,
// ---- only read afterwards, so it needs no lock.

const int kSeriesSizes = 6;     // entries of the default series
extern int32_t tSizes[kSeriesSizes];  // client's block sizes, default 1k..16k and 32767; -b sets entry 0
extern uint32_t ntSizes;       // leading entries of tSizes in use: 6, or 1 after -b
extern int32_t nPort;          // TCP benchmark port, default 18767; -p
extern int32_t nAuxPort;       // UDP control and datagram port, always nPort + 1
extern const int32_t sobufsize;  // every socket's SO_RCVBUF and SO_SNDBUF: 131072
extern in_addr_t addr_local;   // bind address of servers and UDP receivers (network order), 0 = any; -h
extern in_addr_t addr_server;  // server the client measures against (network order)
extern int32_t bSRV;           // 1: run the server side (-s)
extern int32_t bTCP;           // 1: TCP selected (-t)
extern int32_t bUDP;           // 1: UDP selected (-u)
extern pthread_t thread;       // handle of the thread last created; threads are never joined
extern const char *rcsrev;     // version keyword the banner's version is cut from
#define PIVRA_REVISION_PREFIX "$Revision: "  // what the banner skips of rcsrev

// ---- Shared between threads and the signal handler.

// Named as a flag, as it began, but a count of the alarms fired so far: a
// phase's time is over once it moves past the phase's snapshot.
extern std::atomic<uint32_t> bTimeOver;
extern std::atomic<int> udpsocket;     // the UDP socket; -1 before and after a failed set-up
extern std::atomic<int> udpd;          // 1 once the UDP receiver is counting; never cleared
extern std::atomic<int> bUDPFailed;    // 1 once the UDP receiver gave up during set-up

// The UDP receiver's running totals since it started, from which the
// readers take nUDPCount and nUDPData, the datagrams and bytes received
// since their last reset. The receiver alone writes them, so it counts
// with a plain load and store of each, no read-modify-write: a 64-bit
// one is a library call that takes a lock on 32-bit PowerPC, and any one
// is a locked instruction on x86. The byte total is kept in two 32-bit
// halves for that reason; its high half is written twice around the
// carry, so that a reader can tell a consistent pair (DataTotal in
// udp_counters).
struct UDPTotals {
    std::atomic<uint32_t> nUDPCount;         // datagrams received (wraps, as the count on the wire does)
    std::atomic<uint32_t> nUDPDataLow;       // bytes received, low 32 bits; every store a release
    std::atomic<uint32_t> nUDPDataHigh;      // high 32 bits, stored before a carry's low half
    std::atomic<uint32_t> nUDPDataHighDone;  // high 32 bits, stored after it
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the receiver's counters would take a lock");
extern UDPTotals udpTotals;

// The carry of the byte total into its high half, once every 4 GiB.
__attribute__((noinline, cold)) void CarryUDPData(uint32_t low);

// The receiver's count of one datagram (any size, so that a test can
// carry often). Only a store of the low half that follows the high half
// of its carry may be seen by a reader, hence the release; on x86 it is
// a plain store, on PowerPC an lwsync before it.
inline void CountDatagram(uint32_t bytes)
{
    udpTotals.nUDPCount.store(udpTotals.nUDPCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    uint32_t low = udpTotals.nUDPDataLow.load(std::memory_order_relaxed) + bytes;
    if (__builtin_expect(low < bytes, 0))
        CarryUDPData(low);
    else
        udpTotals.nUDPDataLow.store(low, std::memory_order_release);
}

// The readers' side, all called by the one thread that resets: the
// server's UDP control thread, or the client's main thread.
void ResetCounters();  // nUDPCount and nUDPData start again from 0
uint32_t UDPCount();   // nUDPCount: datagrams received since the last reset
int64_t UDPData();     // nUDPData: bytes received since the last reset

// A timed phase: what it saw of bTimeOver, and when its own alarm is due.
struct AlarmPhase {
    uint32_t seen;      // bTimeOver when the phase last looked
    uint32_t deadline;  // monotonic milliseconds (low 32 bits) of its end
};

bool OwnAlarmFired(AlarmPhase *phase);

// The timed loops' test, made after every block or datagram. Nothing is
// published with the count, so a relaxed load is enough to see the
// alarm's store; an ordered one would put a full barrier (sync) in every
// pass on PowerPC. Only once the count moved does the slower test ask
// whether the alarm that fired is this phase's own.
inline bool TimeOver(AlarmPhase *phase)
{
    return bTimeOver.load(std::memory_order_relaxed) != phase->seen && OwnAlarmFired(phase);
}

// ---- Wire format: 8 bytes, two big-endian 32-bit fields.

enum : uint32_t { CMD_QUIT = 0, CMD_C2S = 1, CMD_S2C = 2, CMD_RES = 3 };

struct ControlMessage {
    uint32_t cmd;
    uint32_t data;
};

const size_t kMessageSize = 8;
const int32_t kBufferSize = 65536;   // test buffer; also the largest block size

void EncodeMessage(const ControlMessage &msg, unsigned char wire[kMessageSize]);
ControlMessage DecodeMessage(const unsigned char wire[kMessageSize]);

// ---- Measurement primitives.

const unsigned int kPhaseSeconds = 6;  // each direction of each block size

// A stamp of the monotonic clock, in the two 32-bit fields of a timeval.
struct Timer {
    int32_t tv_sec;
    int32_t tv_usec;
};

AlarmPhase StartAlarm(unsigned int secs);
void on_alarm(int sig);
void InstallAlarmHandler();
uint32_t MonotonicMs();
void StartTimer(Timer *timer);
int32_t StopTimer(const Timer *timer, int32_t accuracy);
int32_t TimerDiff(const Timer &start, const Timer &now, int32_t accuracy);
char *InitBuffer(uint32_t size);
const char *PacketSize(int32_t size);
void PrintRate(int64_t total, int32_t ticks);
int32_t StopPhaseTimer(const Timer *timer);
uint32_t LossPercent(uint32_t sent, uint32_t received);

// ---- Control channel.

// The longest single wait of either side: for one whole unit (a control
// message or a block) to arrive or to be taken, for a connection to open,
// for what was sent to be delivered. A peer or a path that moves nothing
// for this long is given up.
const int kUnitLimitS = 60;
const int32_t kUnitLimitMs = kUnitLimitS * 1000;
const int32_t kDeliveryLimitMs = kUnitLimitMs;
extern int32_t nUnitLimitMs;  // that limit as the sockets and readers apply it; only tests shorten it

// The longest real series: every size of the default table, both phases,
// each taking at most its six seconds and a minute's wait.
const int kLongestSeriesS = kSeriesSizes * 2 * (static_cast<int>(kPhaseSeconds) + kUnitLimitS);

// A server gives one connection this long in all, so that a peer which
// sends one whole unit just inside each minute cannot hold it for good.
// A unit test holds it above kLongestSeriesS; only a test build shortens it.
#ifndef PIVRA_CONNECTION_LIMIT_S
#define PIVRA_CONNECTION_LIMIT_S 900
#endif
const int kConnectionLimitS = PIVRA_CONNECTION_LIMIT_S;

// Byte 0 of every block of a stream is its end marker: 0 while the stream
// goes on, 1 in its last block. A datagram is a block whose marker is 0.
const size_t kEndMarker = 0;

inline void MarkBlock(char *block, bool last)
{
    block[kEndMarker] = last ? 1 : 0;
}

inline bool LastBlock(const char *block)
{
    return block[kEndMarker] != 0;
}

int send_data(int sock, const void *buf, size_t len, int flags);
int recv_data(int sock, void *buf, size_t len, int flags);
int send_message(int sock, uint32_t cmd, uint32_t data);
int recv_message(int sock, ControlMessage *msg);
void SetSocketBuffers(int sock);
void SetUnitTimeouts(int sock);
bool ValidBlockSize(uint32_t size);

// The errors a data phase has reported: a call that fails the same way
// again and again is reported once, not a million times.
struct ErrorReports {
    int seen[8];
    int count;
};

void ReportOnce(ErrorReports *reports, const char *prefix, int err);
int SocketError(int sock);

// What a whole-unit transfer does once its one call did not move the
// whole unit: out of line, so that the block loops, which inline the
// common case below, carry none of it.
__attribute__((noinline, cold)) int FinishRead(int sock, char *buf, int32_t size, ssize_t n, int err,
                                               uint32_t started);
__attribute__((noinline, cold)) int FinishWrite(int sock, const char *buf, int32_t size, ssize_t n, int err,
                                                ErrorReports *reports, uint32_t started);

// The whole-unit transfers of both sides. `started` is when the unit's
// wait began (MonotonicMs), or earlier: a block loop passes the start of
// its phase rather than read the clock for every block. nUnitLimitMs, the
// sockets' own time-out (SetUnitTimeouts), is the unit's limit.
//
// One unit, a control message or a block, on either side: the unit size,
// 0 when the peer closed, -errno on failure (-EAGAIN when the unit did not
// arrive within its limit). Reports nothing. One call waits for the whole
// unit (MSG_WAITALL), and the kernel counts the receive time-out over the
// whole call, so a peer that trickles a byte now and then cannot stretch
// the limit, and the block loops still make one call per block.
inline int ReadUnit(int sock, char *buf, int32_t size, uint32_t started)
{
    ssize_t n = DataRecv(sock, buf, static_cast<size_t>(size), MSG_WAITALL);
    if (__builtin_expect(n == size, 1))
        return size;
    return FinishRead(sock, buf, size, n, errno, started);
}

// One block on either side: the block size when it went whole, 0 when the
// alarm came before any of it went, -errno on failure (reported).
inline int WriteBlock(int sock, const char *buf, int32_t size, ErrorReports *reports, uint32_t started)
{
    ssize_t n = DataSend(sock, buf, static_cast<size_t>(size), 0);
    if (__builtin_expect(n == size, 1))
        return size;
    return FinishWrite(sock, buf, size, n, errno, reports, started);
}

int ReadMessage(int sock, ControlMessage *msg);

// Exchange handler of one server: serves one accepted connection until it ends.
typedef void (*ExchangeHandler)(int conn, const sockaddr_in &peer, char *buf);

struct ListenerSetup {
    int slot;          // which of the process's services this is: 0 TCP, 1 UDP
    int32_t port;
    const char *socket_prefix;
    const char *bind_prefix;
    const char *waiting_line;
    const char *accepted_text;
    ExchangeHandler handler;
};

void RunListener(const ListenerSetup &setup);

// ---- The watch over the servers (watch.cpp).

bool PrepareServers(int count);
void WatchServers();
// What each server's listener loop tells the watcher, by its slot.
void ServiceListens(int slot, int listener);  // -1 once it listens no more
void ServiceBegins(int slot, int conn);
void ServiceEnds(int slot);
void ServerEnded();
// A server's read of the next command on the connection it serves: as
// ReadMessage, and it tells the watcher the server is between phases.
int ReadCommand(int conn, ControlMessage *msg);

// ---- The client's side of a run (client.cpp).

// Waits, at most limit_ms, until the peer has taken all that was sent on
// sock; false when the connection failed or the limit ran out first.
bool WaitDelivered(int sock, int32_t limit_ms);

// One block size of a client's series; false stops the series.
typedef bool (*SizeMeasure)(int sock, char *buf, int32_t size);

void RunSeries(int32_t port, const char *established, SizeMeasure measure);

// ---- Benchmarks and threads.

void *TCP_Server(void *arg);
void TCP_Bench(void *arg);
void *UDP_Receiver(void *arg);
void *UDP_Server(void *arg);
void UDP_Bench(void *arg);

// ---- Start-up.

int32_t ParseBlockSize(const char *text);
int32_t ParsePort(const char *text);
int pivra_main(int argc, char **argv);

#endif
