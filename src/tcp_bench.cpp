// SPDX-License-Identifier: BSD-2-Clause
// tcp_bench: the TCP server thread that receives and sends block streams
// on command, and the client that times both directions.
#include "pivra.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

// A block loop that failed because the peer is gone (reset, closed) or
// silent (the idle time-out) ends the exchange at once: every later call
// would fail too, and reporting each one would flood the error stream with
// millions of lines per vanished client, or wait another minute.
static bool PeerGone(int last)
{
    return last == -EPIPE || last == -ECONNRESET || last == -EAGAIN || last == -EWOULDBLOCK;
}

// Returns false when the exchange must end.
static bool ReceiveStream(int conn, char *buf, int32_t size)
{
    printf("\nReceiving from client, packet size %s ... ", PacketSize(size));
    int last;
    do
        last = ReadUnit(conn, buf, size);
    while (buf[0] == 0 && last > 0);
    if (last < 0) {
        errno = -last;
        perror("recv()");
    }
    return !PeerGone(last);
}

// Returns false when the exchange must end.
static bool SendStream(int conn, char *buf, int32_t size)
{
    AlarmPhase phase = StartAlarm(6);
    printf("\nSending to client, packet size %s ... ", PacketSize(size));
    buf[0] = 0;
    ErrorReports reports = {};
    while (!TimeOver(&phase)) {
        int last = WriteBlock(conn, buf, size, &reports);
        if (last < 0 && PeerGone(last))
            return false;
    }
    // The end-marker block goes out in one call, so a short write ends the
    // exchange instead of leaving the client a partial block.
    buf[0] = 1;
    return send_data(conn, buf, static_cast<size_t>(size), 0) == 0;
}

static void ServeTCP(int conn, const sockaddr_in &, char *buf)
{
    ControlMessage msg;
    while (ReadRequest(conn, &msg) == 0) {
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
        nPort, "socket()", "bind()", "TCP server listening.", "TCP connection established ... ", ServeTCP,
    };
    RunListener(setup);
    return nullptr;
}

// One size of the series; returns false when the series must stop.
static bool MeasureTCP(int sock, char *buf, int32_t size)
{
    printf("Packet size %s bytes: ", PacketSize(size));
    fflush(stdout);
    if (send_message(sock, CMD_C2S, static_cast<uint32_t>(size)) != 0)
        return false;

    Timer timer;
    AlarmPhase phase = StartAlarm(6);
    StartTimer(&timer);
    buf[0] = 0;
    int64_t total = 0;
    ErrorReports reports = {};
    // Only blocks that went out whole count: a broken connection fails
    // every send at once and must not show as an enormous rate; once the
    // server is gone the phase ends.
    while (!TimeOver(&phase)) {
        int last = WriteBlock(sock, buf, size, &reports);
        if (last > 0)
            total += size;
        else if (last == -EPIPE || last == -ECONNRESET)
            break;
    }
    // The phase ends when the server has the data, not when the socket
    // took it: the end-marker block is timed and counted too, and the timer
    // stops once the server has acknowledged everything, so that the rate
    // is what the path carried and CMD_S2C does not wait behind our tail.
    buf[0] = 1;
    bool marked = send_data(sock, buf, static_cast<size_t>(size), 0) == 0;
    if (marked) {
        total += size;
        WaitDelivered(sock, kDeliveryLimitMs);
    }
    PrintRate(total, StopPhaseTimer(&timer));
    printf(" Tx, ");
    fflush(stdout);
    if (!marked)
        return false;

    if (send_message(sock, CMD_S2C, static_cast<uint32_t>(size)) != 0)
        return false;
    StartTimer(&timer);
    total = 0;
    int last;
    do {
        last = ReadBlock(sock, buf, size);
        total += size;
    } while (buf[0] == 0 && last > 0);
    PrintRate(total, StopPhaseTimer(&timer));
    printf(" Rx.\n");
    return true;
}

void TCP_Bench(void *)
{
    RunSeries(nPort, "\nTCP connection established.\n", MeasureTCP);
}
