// SPDX-License-Identifier: BSD-2-Clause
// udp_bench: the receiver thread that counts datagrams on either side,
// the server thread that answers control messages and sends datagrams,
// and the client that times both directions and computes the loss.
#include "pivra.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int> udpsocket(-1);
std::atomic<int> udpd(0);
std::atomic<int> bUDPFailed(0);

static sockaddr_in DatagramPeer(in_addr_t host)
{
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = host;
    addr.sin_port = htons(static_cast<uint16_t>(nAuxPort));
    return addr;
}

// A pass whose one call did not send the whole datagram: sends the rest
// (a failure other than an interruption is reported and ends the pass).
__attribute__((noinline, cold)) static void FinishPass(int sock, const char *buf, uint32_t want, ssize_t n, int err,
                                                       const sockaddr_in &dest, ErrorReports *reports)
{
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&dest);
    uint32_t total = 0;
    for (;;) {
        if (n >= 0) {
            total += static_cast<uint32_t>(n);
            if (total >= want)
                return;
        } else if (err != EINTR) {
            ReportOnce(reports, "sendto()", err);
            return;
        }
        n = DataSendTo(sock, buf + total, want - total, 0, to, sizeof dest);
        err = errno;
    }
}

// Sends N-byte datagrams back to back until the alarm; returns the number
// of passes, failed ones included, as the peer's loss figure expects.
static uint32_t SendDatagrams(int sock, const char *buf, int32_t size, const sockaddr_in &dest,
                              AlarmPhase *phase)
{
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&dest);
    const uint32_t want = static_cast<uint32_t>(size);
    uint32_t passes = 0;
    ErrorReports reports = {};
    while (!TimeOver(phase)) {
        ssize_t n = DataSendTo(sock, buf, want, 0, to, sizeof dest);
        if (__builtin_expect(n != static_cast<ssize_t>(want), 0))
            FinishPass(sock, buf, want, n, errno, dest, &reports);
        passes++;
    }
    return passes;
}

__attribute__((noinline, cold)) static void ReceiveFailed(int err)
{
    if (err != EINTR) {
        errno = err;
        perror("recvfrom()");
    }
}

static void GiveUp(const char *prefix, int sock, char *buf)
{
    perror(prefix);
    udpsocket = -1;
    if (sock >= 0)
        close(sock);
    free(buf);
    bUDPFailed = 1;
}

void *UDP_Receiver(void *)
{
    char *buf = InitBuffer(kBufferSize);
    if (buf == nullptr) {
        perror("malloc()");
        bUDPFailed = 1;
        return nullptr;
    }
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    udpsocket = sock;
    if (sock < 0) {
        GiveUp("socket(DGRAM)", sock, buf);
        return nullptr;
    }
    SetSocketBuffers(sock);
    sockaddr_in addr = DatagramPeer(addr_local);
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        GiveUp("bind(DGRAM)", sock, buf);
        return nullptr;
    }
    udpd = 1;
    // The kernel delivers only the peer's datagrams (SetFilter), so the
    // source address is not needed here.
    for (;;) {
        ssize_t n = DataRecv(sock, buf, kBufferSize, 0);
        if (__builtin_expect(n > 0, 1)) {
            CountDatagram(static_cast<uint32_t>(n));
        } else if (n < 0) {
            ReceiveFailed(errno);
        }
    }
}

// The filters of the receiver's socket: each lets through only the
// datagrams of the peer, so that another host's traffic to the port never
// enters the counts. A filter in the kernel, not a connected socket: the
// server's takes any source port, since a scripted peer on the server's own
// host cannot send from the server's port. Where no filter can be set, the
// socket counts every datagram, as it always did.
static void SetFilter(sock_filter *code, unsigned short length)
{
    int sock = udpsocket;
    sock_fprog program = {length, code};
    if (sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        errno = 0;
}

// The IPv4 header's source address, 12 bytes into it, and the UDP header's
// source port, at its start; a filter's loads give them in host order.
const uint32_t kSourceAddress = static_cast<uint32_t>(SKF_NET_OFF + 12);
const uint32_t kSourcePort = 0;

// The server counts what comes from the address of the client it serves.
static void CountOnlyFromHost(in_addr_t host)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kSourceAddress),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(host), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),  // the whole datagram
        BPF_STMT(BPF_RET | BPF_K, 0),            // none of it
    };
    SetFilter(code, sizeof code / sizeof code[0]);
}

// The client counts what comes from the server's UDP socket: its address
// and the port its datagrams always leave from. A server with several
// addresses sends from the one its route to the client chooses unless it
// was started with -h.
static void CountOnlyFromSocket(in_addr_t host, int32_t port)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kSourceAddress),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(host), 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kSourcePort),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint16_t>(port), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    SetFilter(code, sizeof code / sizeof code[0]);
}

// Returns false when the exchange must end.
static bool ServeSending(int conn, char *buf, int32_t size, const sockaddr_in &dest)
{
    int sock = udpsocket;
    if (sock < 0) {
        // The receiver never got its socket: one report instead of six
        // seconds of failing sends.
        errno = EBADF;
        perror("sendto()");
        return false;
    }
    AlarmPhase phase = StartAlarm(kPhaseSeconds);
    printf("\nSending to client, packet size %s ... ", PacketSize(size));
    MarkBlock(buf, false);
    uint32_t passes = SendDatagrams(sock, buf, size, dest, &phase);
    return send_message(conn, CMD_RES, passes) == 0;
}

static void ServeUDP(int conn, const sockaddr_in &peer, char *buf)
{
    // Datagrams go to the client's own receiver port, whatever port its
    // control connection came from.
    const sockaddr_in dest = DatagramPeer(peer.sin_addr.s_addr);
    CountOnlyFromHost(peer.sin_addr.s_addr);
    ControlMessage msg;
    while (ReadCommand(conn, &msg) == static_cast<int>(kMessageSize)) {
        bool go_on;
        if (msg.cmd == CMD_RES) {
            go_on = send_message(conn, CMD_RES, UDPCount()) == 0;
        } else if (msg.cmd == CMD_C2S || msg.cmd == CMD_S2C) {
            // A datagram is the start of the one test buffer.
            if (!ValidBlockSize(msg.data))
                return;
            int32_t size = static_cast<int32_t>(msg.data);
            if (msg.cmd == CMD_S2C) {
                go_on = ServeSending(conn, buf, size, dest);
            } else {
                printf("\nReceiving from client, packet size %s ... ", PacketSize(size));
                ResetCounters();
                go_on = send_message(conn, CMD_C2S, msg.data) == 0;
            }
        } else {
            return;
        }
        if (!go_on)
            return;
    }
}

void *UDP_Server(void *)
{
    static const ListenerSetup setup = {
        1, nAuxPort, "socket(STREAM)", "bind(STREAM)", "UDP server listening.", "UDP connection established ... ", ServeUDP,
    };
    RunListener(setup);
    return nullptr;
}

// The server's reply to a request: false when none came, or when it cannot
// be a true one (another command than the answer asked for, or more bytes
// than one message, as a server with its fields in the wrong byte order
// or of another protocol sends). Such a reply ends the series as a failed
// phase does, without a figure.
static bool Reply(int sock, uint32_t cmd, ControlMessage *msg)
{
    if (recv_message(sock, msg) != 0 || msg->cmd != cmd)
        return false;
    int waiting = 0;
    return ioctl(sock, FIONREAD, &waiting) != 0 || waiting == 0;
}

// One size of the series; returns false when the series must stop.
static bool MeasureUDP(int sock, char *buf, int32_t size)
{
    const sockaddr_in dest = DatagramPeer(addr_server);
    printf("Packet size %s bytes: ", PacketSize(size));
    fflush(stdout);
    ControlMessage msg;
    if (send_message(sock, CMD_C2S, static_cast<uint32_t>(size)) != 0 || !Reply(sock, CMD_C2S, &msg))
        return false;

    Timer timer;
    AlarmPhase phase = StartAlarm(kPhaseSeconds);
    StartTimer(&timer);
    MarkBlock(buf, false);
    uint32_t sent = SendDatagrams(udpsocket, buf, size, dest, &phase);
    // Datagrams still queued here reach the server after the six seconds,
    // and so does the count request behind them: the time must cover them.
    // The server gives up a control connection silent for a minute: six
    // seconds of it the phase has taken, and the request needs time to
    // arrive after the wait.
    WaitDelivered(udpsocket, kDeliveryLimitMs - 10000);
    int32_t ticks = StopPhaseTimer(&timer);
    // The count request carries the echo's data, as the server ignores it.
    if (send_message(sock, CMD_RES, msg.data) != 0 || !Reply(sock, CMD_RES, &msg) || msg.data > sent)
        return false;
    uint32_t counted = msg.data;
    PrintRate(static_cast<int64_t>(size) * counted, ticks);
    printf(" (%ld%%) Tx, ", static_cast<long>(LossPercent(sent, counted)));
    fflush(stdout);

    ResetCounters();
    if (send_message(sock, CMD_S2C, static_cast<uint32_t>(size)) != 0)
        return false;
    StartTimer(&timer);
    if (!Reply(sock, CMD_RES, &msg) || UDPCount() > msg.data)
        return false;
    uint32_t server_sent = msg.data;
    ticks = StopPhaseTimer(&timer);
    PrintRate(UDPData(), ticks);
    printf(" (%ld%%) Rx.\n", static_cast<long>(LossPercent(server_sent, UDPCount())));
    return true;
}

void UDP_Bench(void *)
{
    CountOnlyFromSocket(addr_server, nAuxPort);
    RunSeries(nAuxPort, "\nUDP connection established.\n", MeasureUDP);
}
