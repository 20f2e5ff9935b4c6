// SPDX-License-Identifier: BSD-2-Clause
// client: the client's side of a run: the control connection, the wait
// until what was sent is delivered, and the series of block sizes.
#include "pivra.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The client end of a control connection to addr_server. The send
// time-out bounds the connect too: unanswered, it would wait out the
// system's retries, over two minutes.
static int ConnectServer(int32_t port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("socket()");
        return -1;
    }
    SetSocketBuffers(sock);
    SetUnitTimeouts(sock);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = addr_server;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // A connect cut by the time-out says it is still in progress.
        if (errno == EINPROGRESS)
            errno = ETIMEDOUT;
        perror("connect()");
        close(sock);
        return -1;
    }
    return sock;
}

static int64_t Microseconds(const timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// What the socket has accepted is not yet what the path has carried: the
// queue holds up to twice the send buffer, seconds of traffic on a slow
// link. SIOCOUTQ is what a TCP peer has not yet acknowledged, or what of
// the datagrams has not yet left this host. The first polls come soon, so a
// fast link pays well under a millisecond; later ones back off to a few
// milliseconds, small against the drain time of a slow one. A connection
// that failed (POLLERR, POLLHUP) will never drain and ends the wait.
// Returns true once the queue is empty, false on failure or at the limit.
bool WaitDelivered(int sock, int32_t limit_ms)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline = Microseconds(now) + int64_t(limit_ms) * 1000;
    int64_t pause = 100;
    for (;;) {
        int queued = 0;
        if (ioctl(sock, SIOCOUTQ, &queued) != 0)
            return false;
        if (queued == 0)
            return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t left = deadline - Microseconds(now);
        if (left <= 0)
            return false;
        int64_t wait = pause < left ? pause : left;
        const timespec span = {static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000 * 1000)};
        // No events asked for: only a failure or a hang-up wakes it early.
        pollfd watch = {sock, 0, 0};
        if (ppoll(&watch, 1, &span, nullptr) > 0 && (watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
        if (pause < 3200)
            pause *= 2;
    }
}

// The client's side of a run: connect, measure each size of the series
// until one fails, then quit; "Done." ends a stopped series' partial line.
void RunSeries(int32_t port, const char *established, SizeMeasure measure)
{
    char *buf = InitBuffer(kBufferSize);
    if (buf == nullptr) {
        perror("malloc()");
        return;
    }
    int sock = ConnectServer(port);
    if (sock < 0) {
        free(buf);
        return;
    }
    fputs(established, stdout);
    for (uint32_t i = 0; i < ntSizes; i++)
        if (!measure(sock, buf, tSizes[i]))
            break;
    // Not reported: after a failure it fails alike, and the failure has
    // been said once already. Not waited for either: after a send that ran
    // out of time the buffer is still full, and a blocking send would hold
    // the client another minute; the server takes the close for the quit.
    unsigned char quit[kMessageSize];
    EncodeMessage(ControlMessage{CMD_QUIT, 0}, quit);
    if (send(sock, quit, sizeof quit, MSG_DONTWAIT) < 0)
        errno = 0;
    printf("Done.\n");
    close(sock);
    free(buf);
}
