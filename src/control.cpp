// SPDX-License-Identifier: BSD-2-Clause
// control: the 8-byte control message, the helpers that move one message,
// the socket set-up, the whole-unit reads and writes both sides make with
// their bounds, the listener loop both servers run and the main thread's
// watch over them, and the client's connect, delivery wait and series loop.
#include "pivra.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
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
int32_t nUnitLimitMs = kUnitLimitS * 1000;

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

// ---- The servers. Each serves one client at a time on its own thread;
// ---- the main thread watches them: it turns away a client that arrives
// ---- while its server is busy, ends a connection at its limit in all, and
// ---- ends the process once no server is left.

enum : int { kIdle = 0, kServing = 1, kLimiting = 2, kLimited = 3 };

struct Service {
    std::atomic<int> listener{-1};  // its listening socket, -1 until it listens
    std::atomic<int> state{kIdle};  // kServing while a connection is served
    std::atomic<int> conn{-1};      // the connection served
    std::atomic<uint32_t> deadline{0};  // MonotonicMs at which it has had its time
    std::atomic<int> between{0};    // 1 while its server waits for the next command
};

static Service tServices[2];
static thread_local Service *tServed;  // the service of this server thread
static std::atomic<int> nServers(0);  // server threads not yet ended
static int nWakeFd[2] = {-1, -1};     // wakes the watching main thread

static void WakeWatcher()
{
    char byte = 0;
    // The pipe is non-blocking: when it is full the watcher is awake anyway.
    if (write(nWakeFd[1], &byte, 1) < 0)
        return;
}

// Written once by main before the server threads start.
bool PrepareServers(int count)
{
    if (pipe2(nWakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("pipe()");
        return false;
    }
    nServers = count;
    return true;
}

static void BeginServing(Service *service, int conn)
{
    service->between = 1;
    service->conn = conn;
    service->deadline = MonotonicMs() + static_cast<uint32_t>(kConnectionLimitS) * 1000u;
    service->state = kServing;
    WakeWatcher();
}

static void EndServing(Service *service)
{
    // The watcher may be shutting the connection down at its limit this
    // very moment: the descriptor must stay ours until it is done.
    for (;;) {
        int state = service->state.load();
        if (state == kLimiting) {
            sched_yield();
            continue;
        }
        if (service->state.compare_exchange_weak(state, kIdle))
            break;
    }
    service->conn = -1;
    WakeWatcher();
}

// A client that arrives while its server serves another would otherwise
// wait in the backlog, with its handshake complete, its timer running and
// its data filling the buffers: its figures would be its own queueing. A
// reset tells it at once.
static void TurnAway(int listener)
{
    int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) {
        // Out of descriptors the client stays queued, and the listener
        // readable: wait instead of spinning on it.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            sleep(1);  // NOLINT(concurrency-mt-unsafe): SIGCHLD keeps its default action
        return;
    }
    struct linger reset = {1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(conn);
}

// The connection has had its time: shut it down under the serving thread,
// whose blocked call then ends as if the peer had gone.
static void EndAtLimit(Service *service)
{
    int state = kServing;
    if (!service->state.compare_exchange_strong(state, kLimiting))
        return;
    shutdown(service->conn, SHUT_RDWR);
    service->state = kLimited;
}

// The client being served has closed, half-closed or reset its end.
static bool Leaving(int conn)
{
    struct pollfd look = {conn, POLLRDHUP, 0};
    return poll(&look, 1, 0) > 0 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A served client that closed its end while its server waits for a
// command is leaving: the server reads the end at once and takes the next
// client, which a script starts right after the last. One that closed in
// the middle of a phase is leaving only if the server notices within a
// moment; a client that half-closed and still takes a stream, or a server
// sending its six seconds of datagrams to a client that vanished, is still
// serving, and a client arriving then would queue behind it.
const uint32_t kLeavingGraceMs = 200;

static bool Ending(Service *service, uint32_t *seen_at)
{
    if (!Leaving(service->conn)) {
        *seen_at = 0;
        return false;
    }
    if (service->between)
        return true;
    uint32_t now = MonotonicMs() | 1;  // 0 stands for not seen
    if (*seen_at == 0)
        *seen_at = now;
    return now - *seen_at < kLeavingGraceMs;
}

// The server's wait for the next command on the connection it serves.
int ReadCommand(int conn, ControlMessage *msg)
{
    tServed->between = 1;
    int got = ReadMessage(conn, msg);
    if (got == static_cast<int>(kMessageSize) && msg->cmd != CMD_QUIT)
        tServed->between = 0;
    return got;
}

void WatchServers()
{
    // When each service's served client was first seen leaving mid-phase.
    uint32_t leaving_since[2] = {0, 0};
    for (;;) {
        if (nServers == 0)
            return;
        struct pollfd watch[3] = {{nWakeFd[0], POLLIN, 0}};
        Service *watched[3] = {nullptr};
        uint32_t *since[3] = {nullptr};
        nfds_t count = 1;
        int timeout = -1;
        for (int slot = 0; slot < 2; slot++) {
            Service &service = tServices[slot];
            int state = service.state;
            if (state == kIdle) {
                leaving_since[slot] = 0;
                continue;
            }
            int listener = service.listener;
            if (listener >= 0 && !Ending(&service, &leaving_since[slot])) {
                watched[count] = &service;
                since[count] = &leaving_since[slot];
                watch[count++] = {listener, POLLIN, 0};
            } else if (timeout < 0 || timeout > 50) {
                // Look again soon, should the served client linger.
                timeout = 50;
            }
            if (state != kServing)
                continue;
            int32_t left = static_cast<int32_t>(service.deadline - MonotonicMs());
            if (left <= 0)
                EndAtLimit(&service);
            else if (timeout < 0 || left < timeout)
                timeout = left;
        }
        if (poll(watch, count, timeout) <= 0)
            continue;
        if ((watch[0].revents & POLLIN) != 0) {
            char drain[64];
            while (read(nWakeFd[0], drain, sizeof drain) > 0) {
            }
        }
        for (nfds_t i = 1; i < count; i++)
            if ((watch[i].revents & POLLIN) != 0 && watched[i]->state != kIdle && !Ending(watched[i], since[i]))
                TurnAway(watch[i].fd);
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
    Service *service = &tServices[setup.slot];
    service->listener = listener;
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
        tServed = service;
        BeginServing(service, conn);
        fputs(setup.accepted_text, stdout);
        fflush(stdout);
        setup.handler(conn, peer, buf);
        EndServing(service);
        // A connection that failed in a data phase ends here; the next
        // client is served as if nothing happened.
        printf("\nDone.\n");
        close(conn);
    }
    service->listener = -1;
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
    nServers.fetch_sub(1);
    WakeWatcher();
}

// ---- The client.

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
