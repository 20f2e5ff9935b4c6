// SPDX-License-Identifier: BSD-2-Clause
// control: the 8-byte control message, the helpers that move one message,
// the socket set-up, the whole-unit reads and writes both sides make with
// their bounds, and the listener loop both servers run.
#include "pivra.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

int recv_data(int sock, void *buf, size_t len, int)
{
    int32_t size = static_cast<int32_t>(len);
    return ReadUnit(sock, static_cast<char *>(buf), size, MonotonicMs()) == size ? 0 : 1;
}

int send_message(int sock, uint32_t cmd, uint32_t data)
{
    unsigned char wire[kMessageSize];
    EncodeMessage(ControlMessage{cmd, data}, wire);
    return send_data(sock, wire, sizeof wire, 0);
}

// The client's wait for a reply: a failure is reported, the end of the
// connection is not (the series line shows it).
int recv_message(int sock, ControlMessage *msg)
{
    int got = ReadMessage(sock, msg);
    if (got == static_cast<int>(kMessageSize))
        return 0;
    if (got < 0) {
        errno = -got;
        perror("recv()");
    }
    return 1;
}

void SetSocketBuffers(int sock)
{
    int size = sobufsize;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The kernel bounds each blocking call by these; a unit that needs
// several calls is bounded by the readers below.
int32_t nUnitLimitMs = kUnitLimitMs;

void SetUnitTimeouts(int sock)
{
    struct timeval limit = {nUnitLimitMs / 1000, static_cast<suseconds_t>(nUnitLimitMs % 1000) * 1000};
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

int SocketError(int sock)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return 0;
    return err;
}

// ---- Whole units. The common case is one call that moves the whole unit;
// ---- everything else, short returns and failures, is decided out of line,
// ---- so the per-block path carries none of it.

// Milliseconds left of a unit's limit, counted by the monotonic clock from
// the moment its wait began; 0 once it ran out. The limit is the process's
// own, not read back from the socket: under qemu-user that reads nothing.
static int TimeLeft(int32_t limit_ms, uint32_t started)
{
    int32_t left = limit_ms - static_cast<int32_t>(MonotonicMs() - started);
    return left > 0 ? left : 0;
}

// Waits, within the unit's limit counted from started, until sock is ready
// for events: 0 when it is, otherwise the unit's end (-EAGAIN when the
// limit ran out on a healthy connection).
static int AwaitRest(int sock, short events, uint32_t started)
{
    for (;;) {
        int left = TimeLeft(nUnitLimitMs, started);
        if (left == 0) {
            int err = SocketError(sock);
            return err != 0 ? -err : -EAGAIN;
        }
        struct pollfd wait = {sock, events, 0};
        int ready = poll(&wait, 1, left);
        if (ready > 0)
            return 0;
        if (ready < 0 && errno != EINTR)
            return -errno;
    }
}

// A call that waited for a whole unit came back short or interrupted:
// the peer closed, the connection failed, the unit's minute ran out, or the
// thread was held for a moment (a stop, a debugger, a signal). Only the
// clock tells the last two apart: with time left, wait for the rest.
// Returns as ReadUnit does.
int FinishRead(int sock, char *buf, int32_t size, ssize_t n, int err, uint32_t started)
{
    if (n == 0)
        return 0;
    if (n < 0 && err != EINTR)
        return -err;
    int32_t got = n > 0 ? static_cast<int32_t>(n) : 0;
    for (;;) {
        int waited = AwaitRest(sock, POLLIN, started);
        if (waited != 0)
            return waited;
        ssize_t m = recv(sock, buf + got, static_cast<size_t>(size - got), MSG_DONTWAIT);
        if (m > 0) {
            got += static_cast<int32_t>(m);
            if (got == size)
                return size;
        } else if (m == 0) {
            return 0;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return -errno;
        }
    }
}

// The next control message on either side; the ReadUnit result.
int ReadMessage(int sock, ControlMessage *msg)
{
    unsigned char wire[kMessageSize];
    const int32_t size = static_cast<int32_t>(sizeof wire);
    int got = ReadUnit(sock, reinterpret_cast<char *>(wire), size, MonotonicMs());
    if (got == size)
        *msg = DecodeMessage(wire);
    return got;
}

// A send that came back short or failed. Interrupted before it moved a byte
// (the client's alarm), it returns 0 and leaves the decision to the
// caller's flag test; once part of the block went, the rest must follow,
// or the peer's block framing would slip: wait for it within the limit,
// as FinishRead does. Failures are reported once per phase.
int FinishWrite(int sock, const char *buf, int32_t size, ssize_t n, int err, ErrorReports *reports,
                uint32_t started)
{
    if (n < 0 && err == EINTR)
        return 0;
    int32_t got = n > 0 ? static_cast<int32_t>(n) : 0;
    while (n >= 0) {
        int waited = AwaitRest(sock, POLLOUT, started);
        if (waited != 0) {
            err = -waited;
            break;
        }
        ssize_t m = send(sock, buf + got, static_cast<size_t>(size - got), MSG_DONTWAIT);
        if (m >= 0) {
            got += static_cast<int32_t>(m);
            if (got == size)
                return size;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            err = errno;
            break;
        }
    }
    ReportOnce(reports, "send()", err);
    return -err;
}

// ---- The listener loop both servers run.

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

// Non-blocking, since two threads accept on it: a client the watcher took
// a moment before must not leave the other blocked in accept.
static int OpenListener(const ListenerSetup &setup)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        perror(setup.socket_prefix);
        return -1;
    }
    SetSocketBuffers(sock);
    // The last session's connection waits out TIME-WAIT on this port for
    // a minute; a server restarted in that minute must still take it. A
    // second listener on the port is still refused, as Linux grants it
    // only to a port that no socket listens on.
    int reuse = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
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

// An accepted connection inherits no flag from the listener on Linux, but
// the data loops rely on blocking calls whatever the system does.
static void MakeBlocking(int conn)
{
    int flags = fcntl(conn, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
}

static void Listen(const ListenerSetup &setup, int listener, char *buf)
{
    ServiceListens(setup.slot, listener);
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
            // EAGAIN: the watcher turned the client away first.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                ReportOnce(&failures, "accept()", errno);
                sleep(1);  // NOLINT(concurrency-mt-unsafe): SIGCHLD keeps its default action
            }
            announce = false;
            continue;
        }
        failures.count = 0;
        MakeBlocking(conn);
        SetSocketBuffers(conn);
        SetUnitTimeouts(conn);
        ServiceBegins(setup.slot, conn);
        fputs(setup.accepted_text, stdout);
        fflush(stdout);
        setup.handler(conn, peer, buf);
        ServiceEnds(setup.slot);
        // A connection that failed in a data phase ends here; the next
        // client is served as if nothing happened.
        printf("\nDone.\n");
        close(conn);
    }
    ServiceListens(setup.slot, -1);
}

void RunListener(const ListenerSetup &setup)
{
    char *buf = InitBuffer(kBufferSize);
    int listener = -1;
    if (buf == nullptr)
        perror("malloc()");
    else
        listener = OpenListener(setup);
    if (listener >= 0) {
        Listen(setup, listener, buf);
        close(listener);
    }
    free(buf);
    ServerEnded();
}
