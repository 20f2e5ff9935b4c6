// SPDX-License-Identifier: BSD-2-Clause
// tcp_bench: the TCP server thread that receives and sends block streams
// on command, and the client that times both directions.
#include "pivra.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// A block loop that failed because the peer is gone (reset, closed) or
// silent (the unit's limit) ends the exchange at once: every later call
// would fail too, and reporting each one would flood the error stream with
// millions of lines per vanished client, or wait another minute.
static bool PeerGone(int last)
{
    return last == -EPIPE || last == -ECONNRESET || last == -EAGAIN || last == -EWOULDBLOCK;
}

// The ends of a phase are timed by segments that the stack would
// otherwise hold back for the peer's delayed acknowledgement, some 40 ms:
// the end-marker block's last segment, which Nagle's algorithm keeps until
// the segment before it is acknowledged, and the receiver's acknowledgement
// of the last segments, which the transmitting client waits for. Both
// options change when segments go, never what they carry, and the blocks
// of the stream keep Nagle's coalescing.
static void SetNoDelay(int sock, int on)
{
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static void AcknowledgeNow(int sock)
{
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Returns false when the exchange must end.
static bool ReceiveStream(int conn, char *buf, int32_t size)
{
    printf("\nReceiving from client, packet size %s ... ", PacketSize(size));
    const uint32_t started = MonotonicMs();
    int last;
    do
        last = ReadUnit(conn, buf, size, started);
    while (!LastBlock(buf) && last > 0);
    if (last > 0)
        AcknowledgeNow(conn);
    if (last < 0) {
        errno = -last;
        perror("recv()");
    }
    return !PeerGone(last);
}

// The end-marker block, whole, within its own minute; false when it
// could not go.
static bool SendMarker(int sock, char *buf, int32_t size, ErrorReports *reports)
{
    MarkBlock(buf, true);
    SetNoDelay(sock, 1);
    const uint32_t started = MonotonicMs();
    int last;
    do
        last = WriteBlock(sock, buf, size, reports, started);
    while (last == 0);
    SetNoDelay(sock, 0);
    return last > 0;
}

// Returns false when the exchange must end.
static bool SendStream(int conn, char *buf, int32_t size)
{
    AlarmPhase phase = StartAlarm(kPhaseSeconds);
    printf("\nSending to client, packet size %s ... ", PacketSize(size));
    const uint32_t started = MonotonicMs();
    MarkBlock(buf, false);
    ErrorReports reports = {};
    while (!TimeOver(&phase)) {
        int last = WriteBlock(conn, buf, size, &reports, started);
        if (last < 0 && PeerGone(last))
            return false;
    }
    return SendMarker(conn, buf, size, &reports);
}

static void ServeTCP(int conn, const sockaddr_in &, char *buf)
{
    ControlMessage msg;
    while (ReadCommand(conn, &msg) == static_cast<int>(kMessageSize)) {
        if (msg.cmd != CMD_C2S && msg.cmd != CMD_S2C)
            return;
        // Every block is read into or sent from the one test buffer.
        if (!ValidBlockSize(msg.data))
            return;
        int32_t size = static_cast<int32_t>(msg.data);
        bool go_on = msg.cmd == CMD_C2S ? ReceiveStream(conn, buf, size) : SendStream(conn, buf, size);
        if (!go_on)
            return;
    }
}

void *TCP_Server(void *)
{
    static const ListenerSetup setup = {
        0, nPort, "socket()", "bind()", "TCP server listening.", "TCP connection established ... ", ServeTCP,
    };
    RunListener(setup);
    return nullptr;
}

// The transmit half of one size: blocks until the alarm, then the end
// marker, timed until the server has it all. Returns false when the
// series must stop.
static bool TransmitPhase(int sock, char *buf, int32_t size)
{
    Timer timer;
    AlarmPhase phase = StartAlarm(kPhaseSeconds);
    StartTimer(&timer);
    const uint32_t started = MonotonicMs();
    MarkBlock(buf, false);
    int64_t total = 0;
    ErrorReports reports = {};
    bool failed = false;
    while (!TimeOver(&phase)) {
        int last = WriteBlock(sock, buf, size, &reports, started);
        if (last > 0) {
            total += size;
        } else if (PeerGone(last)) {
            failed = true;
            break;
        }
    }
    // The phase ends when the server has the data, not when the socket
    // took it: the end-marker block is timed and counted too, and the timer
    // stops once the server has acknowledged everything, so that the rate
    // is what the path carried and CMD_S2C does not wait behind our tail.
    if (!failed && SendMarker(sock, buf, size, &reports)) {
        total += size;
        if (!WaitDelivered(sock, kDeliveryLimitMs)) {
            int err = SocketError(sock);
            ReportOnce(&reports, "send()", err != 0 ? err : EAGAIN);
            failed = true;
        }
    } else {
        failed = true;
    }
    // A phase the server did not take to its end measured nothing: the
    // line stays partial, and the report said why.
    if (failed)
        return false;
    PrintRate(total, StopPhaseTimer(&timer));
    printf(" Tx, ");
    fflush(stdout);
    return true;
}

// Bytes waiting on the connection. A server speaks only when asked for its
// stream, so anything there before the request is no stream of ours.
static bool Unasked(int sock)
{
    int waiting = 0;
    return ioctl(sock, FIONREAD, &waiting) == 0 && waiting > 0;
}

// The receiving half: blocks until the end marker. The marker is due six
// seconds after the request; a server that never sends it is given a
// minute more, by an alarm of its own, since a steady stream never leaves
// a receive waiting long enough for the unit's limit. Only a stream that
// the server ended with its marker is a figure: one cut short (the server
// stopped, reset, or went silent) leaves the line partial.
static bool ReceivePhase(int sock, char *buf, int32_t size)
{
    if (Unasked(sock) || send_message(sock, CMD_S2C, static_cast<uint32_t>(size)) != 0)
        return false;
    Timer timer;
    AlarmPhase phase = StartAlarm(kPhaseSeconds + kUnitLimitS);
    StartTimer(&timer);
    const uint32_t started = MonotonicMs();
    int64_t total = 0;
    int last;
    do {
        last = ReadUnit(sock, buf, size, started);
        total += size;
    } while (!LastBlock(buf) && last > 0 && !TimeOver(&phase));
    if (last > 0 && !LastBlock(buf))
        last = -EAGAIN;
    if (last < 0) {
        errno = -last;
        perror("recv()");
    }
    // A marker as the first block: the server sent no stream at all.
    if (last <= 0 || total == size)
        return false;
    PrintRate(total, StopPhaseTimer(&timer));
    printf(" Rx.\n");
    return true;
}

// One size of the series; returns false when the series must stop.
static bool MeasureTCP(int sock, char *buf, int32_t size)
{
    printf("Packet size %s bytes: ", PacketSize(size));
    fflush(stdout);
    if (send_message(sock, CMD_C2S, static_cast<uint32_t>(size)) != 0)
        return false;
    return TransmitPhase(sock, buf, size) && ReceivePhase(sock, buf, size);
}

void TCP_Bench(void *)
{
    RunSeries(nPort, "\nTCP connection established.\n", MeasureTCP);
}
