// SPDX-License-Identifier: BSD-2-Clause
/*
 * The floor for bench/run.py: the same blocks through the same kernel path
 * as pivra, with nothing per block but the transfer call and a flag test, so
 * that what the kernel itself costs shows apart from what any tool adds.
 *
 *   limit tcp listen|connect send|recv ADDR PORT SIZE
 *   limit udp send|recv ADDR PORT SIZE
 *
 * TCP: the listening side binds ADDR:PORT and takes one connection; the
 * connecting side connects to ADDR:PORT. The sender writes SIZE-byte blocks,
 * one send call each, for six seconds and closes; the receiver reads with
 * one recv call of SIZE bytes at a time until the end of the stream.
 * UDP: both sides bind PORT on their own host on an unconnected socket; the
 * sender sends SIZE-byte datagrams to ADDR:PORT for six seconds, one sendto
 * each; the receiver counts them until none has come for a second.
 * Every socket gets 131072-byte SO_RCVBUF and SO_SNDBUF, as pivra's do.
 *
 * Each side prints one line, "bytes=B calls=C errors=E seconds=S": what it
 * moved, in how many successful calls, how many calls failed, and the time
 * the transfer took (the sender's six seconds; for a TCP receiver from the
 * first byte to the end of the stream; for a UDP receiver from the first
 * datagram to the last, within the clock's reach of the quiet second).
 * Exit status 1 on a set-up failure. A receiver gives up after 60 seconds.
 */
/* sigaction, clock_gettime and the socket calls, whatever the -std. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define PHASE_SECONDS 6u
#define RECEIVER_LIMIT 60u
#define SOCKBUF 131072
#define MAX_BLOCK 65536

static volatile sig_atomic_t time_over;
/* On a page boundary: the best case for the kernel's copies, as befits a floor. */
static _Alignas(4096) char buffer[MAX_BLOCK];

struct tally {
    long long bytes;
    long long calls;
    long long errors;
    double seconds;
};

static void on_alarm(int sig)
{
    (void)sig;
    time_over = 1;
}

/* Without SA_RESTART, so that the alarm also ends a blocked call. */
static void start_alarm(unsigned seconds)
{
    struct sigaction sa = { 0 };
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, NULL);
    time_over = 0;
    alarm(seconds);
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void set_buffers(int fd)
{
    int size = SOCKBUF;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

static int new_socket(int type)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        perror("socket()");
        exit(1);
    }
    set_buffers(fd);
    return fd;
}

static void bind_to(int fd, const struct sockaddr_in *where)
{
    if (bind(fd, (const struct sockaddr *)where, sizeof *where) != 0) {
        perror("bind()");
        exit(1);
    }
}

static void send_blocks(int fd, size_t size, const struct sockaddr_in *to, struct tally *t)
{
    double start;
    start_alarm(PHASE_SECONDS);
    start = now();
    while (!time_over) {
        ssize_t n = to ? sendto(fd, buffer, size, 0, (const struct sockaddr *)to, sizeof *to)
                       : send(fd, buffer, size, 0);
        if (n >= 0) {
            t->bytes += n;
            t->calls++;
        } else if (errno != EINTR) {
            t->errors++;
            if (!to)
                break;
        }
    }
    t->seconds = now() - start;
}

static void recv_stream(int fd, size_t size, struct tally *t)
{
    double start = 0.0;
    start_alarm(RECEIVER_LIMIT);
    for (;;) {
        ssize_t n = recv(fd, buffer, size, 0);
        if (n > 0) {
            if (t->calls == 0)
                start = now();
            t->bytes += n;
            t->calls++;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR || time_over) {
            t->errors++;
            break;
        }
    }
    if (t->calls > 0)
        t->seconds = now() - start;
}

static void recv_datagrams(int fd, struct tally *t)
{
    struct timeval quiet = { 1, 0 };
    double start = 0.0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    start_alarm(RECEIVER_LIMIT);
    while (!time_over) {
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, NULL, NULL);
        if (n >= 0) {
            if (t->calls == 0)
                start = now();
            t->bytes += n;
            t->calls++;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (t->calls > 0)
                break;
        } else if (errno != EINTR) {
            t->errors++;
        }
    }
    if (t->calls > 0)
        t->seconds = now() - start - (double)quiet.tv_sec;
}

static int tcp_connection(int listening, const struct sockaddr_in *where)
{
    int fd;
    if (listening) {
        int server = new_socket(SOCK_STREAM);
        bind_to(server, where);
        if (listen(server, 1) != 0) {
            perror("listen()");
            exit(1);
        }
        start_alarm(RECEIVER_LIMIT);
        fd = accept(server, NULL, NULL);
        alarm(0);
        if (fd < 0) {
            perror("accept()");
            exit(1);
        }
        set_buffers(fd);
        close(server);
    } else {
        fd = new_socket(SOCK_STREAM);
        if (connect(fd, (const struct sockaddr *)where, sizeof *where) != 0) {
            perror("connect()");
            exit(1);
        }
    }
    return fd;
}

static void usage(void)
{
    fputs("usage: limit tcp listen|connect send|recv ADDR PORT SIZE\n"
          "       limit udp send|recv ADDR PORT SIZE\n", stderr);
    exit(1);
}

static long number(const char *text, long low, long high)
{
    char *end;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < low || value > high)
        usage();
    return value;
}

int main(int argc, char **argv)
{
    struct tally t = { 0, 0, 0, 0.0 };
    struct sockaddr_in where = { 0 };
    int tcp, listening = 0, sending, fd;
    char **rest;
    size_t size;

    if (argc < 2)
        usage();
    tcp = strcmp(argv[1], "tcp") == 0;
    if (!tcp && strcmp(argv[1], "udp") != 0)
        usage();
    if (argc != (tcp ? 7 : 6))
        usage();
    rest = argv + 2;
    if (tcp) {
        listening = strcmp(*rest, "listen") == 0;
        if (!listening && strcmp(*rest, "connect") != 0)
            usage();
        rest++;
    }
    sending = strcmp(rest[0], "send") == 0;
    if (!sending && strcmp(rest[0], "recv") != 0)
        usage();
    where.sin_family = AF_INET;
    if (inet_pton(AF_INET, rest[1], &where.sin_addr) != 1)
        usage();
    where.sin_port = htons((unsigned short)number(rest[2], 1, 65535));
    size = (size_t)number(rest[3], 1, MAX_BLOCK);

    /* Written once, so that the sender reads real pages of its own, as
     * every tool does, not the kernel's one shared page of zeros. */
    for (size_t i = 0; i < sizeof buffer; i++)
        buffer[i] = (char)(i * 7 + 1);

    if (tcp) {
        fd = tcp_connection(listening, &where);
        if (sending)
            send_blocks(fd, size, NULL, &t);
        else
            recv_stream(fd, size, &t);
    } else {
        struct sockaddr_in local = where;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        fd = new_socket(SOCK_DGRAM);
        bind_to(fd, &local);
        if (sending)
            send_blocks(fd, size, &where, &t);
        else
            recv_datagrams(fd, &t);
    }
    close(fd);
    printf("bytes=%lld calls=%lld errors=%lld seconds=%.6f\n", t.bytes, t.calls, t.errors, t.seconds);
    return 0;
}
