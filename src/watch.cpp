// SPDX-License-Identifier: BSD-2-Clause
// watch: the main thread's watch over the servers. Each server serves one
// client at a time on its own thread; the watcher turns away a client that
// arrives while its server is busy, ends a connection at its limit in all,
// and ends the process once no server is left.
#include "pivra.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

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

// ---- What the listener loop of each server tells the watcher.

void ServiceListens(int slot, int listener)
{
    tServices[slot].listener = listener;
}

void ServiceBegins(int slot, int conn)
{
    tServed = &tServices[slot];
    BeginServing(tServed, conn);
}

void ServiceEnds(int slot)
{
    EndServing(&tServices[slot]);
}

void ServerEnded()
{
    nServers.fetch_sub(1);
    WakeWatcher();
}
