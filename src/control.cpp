// SPDX-License-Identifier: BSD-2-Clause
// control: the 8-byte control message, the helpers that move one message,
// the socket buffer set-up, the listener loop both servers run, the series
// loop both clients run, the clients' wait for delivery at the end of a
// transmit phase and the block framing of the TCP data phases.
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

// A peer that moves no byte for this long is given up, so one silent
// client cannot hold a server that serves one client at a time.
static const int kIdleSeconds = 60;

static void PutBig32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

static uint32_t GetBig32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void EncodeMessage(const ControlMessage &msg, unsigned char wire[kMessageSize])
{
    PutBig32(wire, msg.cmd);
    PutBig32(wire + 4, msg.data);
}

ControlMessage DecodeMessage(const unsigned char wire[kMessageSize])
{
    ControlMessage msg;
    msg.cmd = GetBig32(wire);
    msg.data = GetBig32(wire + 4);
    return msg;
}

int send_data(int sock, const void *buf, size_t len, int flags)
{
    ssize_t sent = send(sock, buf, len, flags);
    if (sent < 0) {
        perror("send()");
        return -1;
    }
    return static_cast<size_t>(sent) == len ? 0 : 1;
}

int recv_data(int sock, void *buf, size_t len, int flags)
{
    // TCP may split a message between segments; only the end of the
    // stream, a failure or the idle time-out make it incomplete.
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(sock, p + got, len - got, flags);
        if (n <= 0)
            return 1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

int send_message(int sock, uint32_t cmd, uint32_t data)
{
    unsigned char wire[kMessageSize];
    EncodeMessage(ControlMessage{cmd, data}, wire);
    return send_data(sock, wire, sizeof wire, 0);
}

int recv_message(int sock, ControlMessage *msg)
{
    unsigned char wire[kMessageSize];
    if (recv_data(sock, wire, sizeof wire, 0) != 0)
        return 1;
    *msg = DecodeMessage(wire);
    return 0;
}

void SetSocketBuffers(int sock)
{
    int size = sobufsize;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

static void SetIdleTimeout(int sock)
{
    struct timeval limit = {kIdleSeconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool ValidBlockSize(uint32_t size)
{
    return size >= 1 && size <= static_cast<uint32_t>(kBufferSize);
}

void ReportOnce(ErrorReports *reports, const char *prefix, int err)
{
    if (reports != nullptr) {
        for (int i = 0; i < reports->count; i++)
            if (reports->seen[i] == err)
                return;
        // A phase with more kinds of failure than this has said enough.
        if (reports->count == static_cast<int>(sizeof reports->seen / sizeof reports->seen[0]))
            return;
        reports->seen[reports->count++] = err;
    }
    errno = err;
    perror(prefix);
}

// Both block loops return the result of their last call: the block size
// when the whole block moved, 0 when the peer closed, -errno on failure.
int ReadBlock(int sock, char *buf, int32_t size)
{
    int32_t count = 0;
    while (count < size) {
        ssize_t n = recv(sock, buf + count, static_cast<size_t>(size - count), 0);
        if (n > 0) {
            count += static_cast<int32_t>(n);
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR) {
            int err = errno;
            perror("recv()");
            return -err;
        }
    }
    return count;
}

// A blocking send stops short, with no error, when a signal, a failure of
// the connection or the send time-out cuts it. Returns the error that cut
// it, or 0 to go on: on a socket without a time-out (a client's, where the
// alarm cuts sends short) nothing else can. A server's thread blocks the
// alarm, so there only a failure or the time-out stops a send.
static int ShortSendError(int sock)
{
    struct timeval limit = {0, 0};
    socklen_t len = sizeof limit;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, &len) != 0 ||
        (limit.tv_sec == 0 && limit.tv_usec == 0))
        return 0;
    int err = 0;
    len = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len);
    // With no failure the peer has read nothing for a whole minute, and the
    // rest of the block would wait another one.
    return err != 0 ? err : EAGAIN;
}

int WriteBlock(int sock, const char *buf, int32_t size, ErrorReports *reports)
{
    int32_t count = 0;
    while (count < size) {
        ssize_t n = send(sock, buf + count, static_cast<size_t>(size - count), 0);
        if (n >= 0) {
            count += static_cast<int32_t>(n);
            int err = count < size ? ShortSendError(sock) : 0;
            if (err != 0) {
                ReportOnce(reports, "send()", err);
                return -err;
            }
        } else if (errno != EINTR) {
            int err = errno;
            ReportOnce(reports, "send()", err);
            return -err;
        }
    }
    return count;
}

// Why a call that waited for a whole unit returned part of it: the
// connection failed, the peer closed it (0), or the time-out ran out.
static int ShortReadResult(int sock)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        return -err;
    struct pollfd look = {sock, POLLRDHUP, 0};
    if (poll(&look, 1, 0) > 0 && (look.revents & (POLLRDHUP | POLLHUP)) != 0)
        return 0;
    return -EAGAIN;
}

// One unit on a server's connection, a control message or a block: the
// unit size, 0 when the peer closed, -errno on failure (-EAGAIN when the
// unit did not arrive in time). Reports nothing. One call waits for the
// whole unit (MSG_WAITALL), and the kernel counts the receive time-out
// over the whole call, so the idle limit holds for the unit: a peer that
// trickles a byte now and then cannot stretch it, and the block loop
// still makes one call per block.
int ReadUnit(int sock, char *buf, int32_t size)
{
    for (;;) {
        ssize_t n = recv(sock, buf, static_cast<size_t>(size), MSG_WAITALL);
        if (n == size)
            return size;
        if (n > 0)
            return ShortReadResult(sock);
        if (n == 0)
            return 0;
        // Interrupted before any byte of the unit came: wait afresh.
        if (errno != EINTR)
            return -errno;
    }
}

// A server's read of the next control message; 0 when it arrived whole.
int ReadRequest(int sock, ControlMessage *msg)
{
    unsigned char wire[kMessageSize];
    const int32_t size = static_cast<int32_t>(sizeof wire);
    if (ReadUnit(sock, reinterpret_cast<char *>(wire), size) != size)
        return 1;
    *msg = DecodeMessage(wire);
    return 0;
}

// The client end of a control connection to addr_server.
int ConnectServer(int32_t port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("socket()");
        return -1;
    }
    SetSocketBuffers(sock);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = addr_server;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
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

// Returns 0 when the listening socket is readable, 1 to print the waiting
// line again (an idle hour), -1 when poll itself failed. poll, unlike
// select, takes a descriptor of any number, as a server started by a
// parent that leaks descriptors gets; a signal never ends the wait.
static int WaitForClient(int listener)
{
    struct pollfd wait = {listener, POLLIN, 0};
    for (;;) {
        int ready = poll(&wait, 1, 3600 * 1000);
        if (ready > 0)
            return (wait.revents & POLLIN) != 0 ? 0 : 1;
        if (ready == 0)
            return 1;
        if (errno != EINTR) {
            perror("poll()");
            return -1;
        }
    }
}

static int OpenListener(const ListenerSetup &setup)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        perror(setup.socket_prefix);
        return -1;
    }
    SetSocketBuffers(sock);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = addr_local;
    addr.sin_port = htons(static_cast<uint16_t>(setup.port));
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        perror(setup.bind_prefix);
        close(sock);
        return -1;
    }
    if (listen(sock, 2) != 0) {
        perror("listen()");
        close(sock);
        return -1;
    }
    return sock;
}

void RunListener(const ListenerSetup &setup)
{
    char *buf = InitBuffer(kBufferSize);
    if (buf == nullptr) {
        perror("malloc()");
        return;
    }
    int listener = OpenListener(setup);
    if (listener < 0) {
        free(buf);
        return;
    }
    // The failures of one run of failing accepts, reported once each.
    ErrorReports failures = {};
    bool announce = true;
    for (;;) {
        if (announce)
            printf("%s\n", setup.waiting_line);
        announce = true;
        int waited = WaitForClient(listener);
        if (waited < 0)
            break;
        if (waited > 0)
            continue;
        sockaddr_in peer = {};
        socklen_t peerlen = sizeof peer;
        int conn = accept(listener, reinterpret_cast<sockaddr *>(&peer), &peerlen);
        if (conn == -1) {
            // Out of descriptors, accept fails at once as long as the
            // client waits in the backlog: back off instead of spinning.
            if (errno != EINTR) {
                ReportOnce(&failures, "accept()", errno);
                sleep(1);  // NOLINT(concurrency-mt-unsafe): SIGCHLD keeps its default action
            }
            announce = false;
            continue;
        }
        failures.count = 0;
        SetSocketBuffers(conn);
        SetIdleTimeout(conn);
        fputs(setup.accepted_text, stdout);
        fflush(stdout);
        setup.handler(conn, peer, buf);
        // A connection that failed in a data phase ends here; the next
        // client is served as if nothing happened.
        printf("\nDone.\n");
        close(conn);
    }
    close(listener);
    free(buf);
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
    send_message(sock, CMD_QUIT, 0);
    printf("Done.\n");
    close(sock);
    free(buf);
}
