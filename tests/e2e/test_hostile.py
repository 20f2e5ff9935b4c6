# SPDX-License-Identifier: BSD-2-Clause
"""Hostile and failing peers: streams no pivra client sends, peers that
reset, stall or fall silent in every phase, a thousand short clients, two
clients at once and interrupted runs. After each, the servers must go on
serving, with no descriptor or memory left behind.
"""
import os
import random
import re
import select
import shutil
import socket
import tempfile
import time
import unittest

import pivra_test as pt
from pivra_test import CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, Peer, message

PORTS = pt.Ports()

IDLE = 60  # the servers' idle time-out on accepted connections
TCP_ACCEPTED = "TCP connection established ... "
UDP_ACCEPTED = "UDP connection established ... "
DONE = "\nDone.\n"
RESET_REPORT = "recv(): Connection reset by peer\n"
LABELS = {512: "512", 1024: " 1k", 8192: " 8k", 65536: "64k"}

# Sizes outside 1..65536 as they arrive on the wire; -1 and 2^32-1 are the
# same four bytes.
BAD_SIZES = (0, -1, 65537, 2**31 - 1, 2**31)
UNKNOWN_COMMANDS = (4, 7, 0x80000000, 0xFFFFFFFF)

TCP_LINE = re.compile(r"^Packet size +(\S+) bytes:  (\d+) K?Byte/s Tx,  (\d+) K?Byte/s Rx\.$", re.M)
UDP_LINE = re.compile(r"^Packet size +(\S+) bytes:  (\d+) K?Byte/s \((\d+)%\) Tx,  "
                      r"(\d+) K?Byte/s \((\d+)%\) Rx\.$", re.M)


def receiving(size):
    return "\nReceiving from client, packet size %s ... " % LABELS[size]


def blocks(size, count):
    """count blocks of size bytes with end marker 0, then the end-marker block."""
    return bytes(size) * count + b"\x01" + bytes(size - 1)


# ---- The server process as the kernel sees it.

def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode("latin-1").split("\0")
    except OSError:
        return []


def program_pid(process):
    """The process that runs pivra: Process.proc.pid for a native build, an
    in-process emulator (qemu-user) and `ip netns exec`, which all exec;
    the child that names the binary when a wrapper forked it."""
    pid = process.proc.pid
    binary = os.path.basename(pt.BINARY)
    while True:
        named = [c for c in _children(pid) if any(os.path.basename(a) == binary for a in _cmdline(c))]
        if not named:
            return pid
        pid = named[0]


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def maps_library(pid, name):
    with open("/proc/%d/maps" % pid) as f:
        return any(name in line for line in f)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


# ---- Talking to a server.

def ending(peer, timeout=15.0):
    """How the server ended the connection without sending a byte: 'closed'
    (an orderly close) or 'reset' (it closed with bytes of ours unread)."""
    peer.sock.settimeout(timeout)
    try:
        data = peer.sock.recv(1)
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        raise AssertionError("connection still open after %.0f s" % timeout)
    if data:
        raise AssertionError("unexpected data %r" % data)
    return "closed"


def drain(peer, timeout=15.0):
    """Reads whatever the server sends until it ends the connection."""
    peer.sock.settimeout(timeout)
    try:
        while peer.sock.recv(65536):
            pass
    except ConnectionResetError:
        pass


def wait_count(collector, pattern, count, timeout=30.0):
    """Waits until pattern has appeared count times."""
    deadline = time.monotonic() + timeout
    while True:
        text = collector.text()
        seen = text.count(pattern)
        if seen >= count:
            return
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("%r seen %d of %d times" % (pattern, seen, count))
        try:
            collector.wait_for(pattern, timeout=min(left, 1.0), start=text.rindex(pattern) + 1 if seen else 0)
        except AssertionError:
            pass


def send_all(peer, data):
    """Sends data; the server may end the exchange (and reset) before all of
    it arrived, which is what some of the streams are for."""
    try:
        peer.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def tcp_exchange(port, size=1024, count=3):
    """A short well-behaved TCP exchange: one receiving phase, then quit."""
    with Peer(port) as p:
        p.send(message(CMD_C2S, size) + blocks(size, count) + message(CMD_QUIT, 0))
        assert ending(p) == "closed"
        # Leaves the server's port no TIME_WAIT, so that a rerun can bind it.
        p.reset()


def udp_exchange(port, size=1024):
    """A short well-behaved UDP control exchange: announce, count, quit."""
    with Peer(port) as p:
        p.send_msg(CMD_C2S, size)
        assert p.recv_msg() == (CMD_C2S, size)
        p.send_msg(CMD_RES, size)
        assert p.recv_msg()[0] == CMD_RES
        p.send_msg(CMD_QUIT, 0)
        assert ending(p) == "closed"
        p.reset()


def wait_for_receiver(port, timeout=30.0):
    """Waits until the server's UDP receiver counts datagrams, so that it
    holds its socket: it sets up beside the control server, which may print
    its waiting line and serve before the receiver is bound."""
    deadline = time.monotonic() + timeout
    with Peer(port) as p, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        p.send_msg(CMD_C2S, 1)
        assert p.recv_msg() == (CMD_C2S, 1)
        while True:
            udp.sendto(b"x", ("127.0.0.1", port))
            p.send_msg(CMD_RES, 0)
            if p.recv_msg()[1] > 0:
                break
            if time.monotonic() > deadline:
                raise AssertionError("UDP receiver not counting after %.0f s" % timeout)
        p.send_msg(CMD_QUIT, 0)
        assert ending(p) == "closed"
        p.reset()


# ---- Hostile streams, each a function of the test case.

def stream(data, half=False, ends=("closed",)):
    """Sends data, optionally closes our sending side, and expects the
    server to end the connection without a byte of reply."""
    def script(t):
        with t.connect() as p:
            send_all(p, data)
            if half:
                half_close(p)
            t.assertIn(ending(p), ends)
    return script


def half_close(peer):
    """Ends our sending side; the server may have reset the connection."""
    try:
        peer.sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def garbage(data):
    """Sends data and reads whatever comes back until the server ends."""
    def script(t):
        with t.connect() as p:
            send_all(p, data)
            half_close(p)
            drain(p)
    return script


def close_at_once(t):
    t.connect().close()


def reset_after(data, accepted=False, replies=0):
    """Resets the connection after data and replies control messages; with
    accepted, only once the server shows that it serves this connection."""
    def script(t):
        p = t.connect()
        if accepted:
            t.server.wait_for(t.accepted, start=t.cursor)
        send_all(p, data)
        for _ in range(replies):
            p.recv_msg()
        p.reset()
    return script


def reset_in_counting(t):
    """Resets a UDP control connection while the server's receiver counts."""
    p = t.connect()
    p.send_msg(CMD_C2S, 1024)
    t.assertEqual(p.recv_msg(), (CMD_C2S, 1024))
    p.reset()


class ServerCase(unittest.TestCase):
    """One server per test; `cursor` is the offset in its output up to which
    every connection so far has been accounted for."""

    extra = ()
    accepted = TCP_ACCEPTED

    def start(self, extra=None, **where):
        self.port = PORTS.take()
        self.server = pt.start_server(self.port, self.extra if extra is None else extra, **where)
        self.addCleanup(self.server.stop)
        self.cursor = 0

    def assert_errors(self, expected, start=0):
        """The server's error stream from start on is expected; its pipe is
        read apart from the terminal, so a report may arrive a little later."""
        if expected:
            self.server.err.wait_for(expected, timeout=10, start=start)
        self.assertEqual(self.server.err.text()[start:], expected)

    def next_connection(self, timeout=30.0):
        """Waits until the server has finished the next connection; returns
        what it printed between its accepted text and "Done."."""
        end = self.server.wait_for(DONE, timeout=timeout, start=self.cursor)
        text = self.server.out.text()
        at = text.index(self.accepted, self.cursor)
        self.cursor = end
        return text[at + len(self.accepted):end - len(DONE)]


class HostileTable(ServerCase):
    """Every stream of a table against one server. After each, a
    well-behaved exchange must be served whole and the server's descriptors
    be what they were after the first one."""

    served_text = receiving(1024)

    def exchange(self):
        raise NotImplementedError

    def serve_normally(self):
        self.exchange()
        self.assertEqual(self.next_connection(), self.served_text)

    def run_table(self, table):
        self.start()
        self.pid = program_pid(self.server)
        if "-t" not in self.extra:
            wait_for_receiver(self.port + 1)
            self.next_connection()
        self.serve_normally()
        descriptors = fd_count(self.pid)
        for name, script, shown, report in table:
            with self.subTest(name):
                errors = len(self.server.err.text())
                try:
                    script(self)
                finally:
                    # Keeps the next case's output its own.
                    text = self.next_connection()
                if shown is not None:
                    self.assertEqual(text, shown)
                self.serve_normally()
                if report is not None:
                    self.assert_errors(report, errors)
                self.assertEqual(fd_count(self.pid), descriptors)


class HostileTCP(HostileTable):
    """The TCP server against streams no client sends and peers that reset
    in each phase of an exchange."""

    extra = ("-t",)

    def connect(self):
        return Peer(self.port)

    def exchange(self):
        tcp_exchange(self.port)

    def test_table_then_a_real_client(self):
        rng = random.Random(6)
        table = []
        for cmd in UNKNOWN_COMMANDS:
            table.append(("command %#x" % cmd, stream(message(cmd, 1024)), "", ""))
        for cmd, name in ((CMD_C2S, "C2S"), (CMD_S2C, "S2C")):
            for size in BAD_SIZES:
                table.append(("%s size %d" % (name, size), stream(message(cmd, size)), "", ""))
        # Blocks that would run past the test buffer if the size were taken.
        for size in BAD_SIZES:
            table.append(("C2S size %d with data" % size,
                          stream(message(CMD_C2S, size) + bytes(70000), ends=("closed", "reset")), "", ""))
        table += [
            ("half a message", stream(message(CMD_C2S, 1024)[:4], half=True), "", ""),
            ("close at once", close_at_once, "", ""),
            ("random bytes", garbage(rng.randbytes(4096)), None, None),
            ("random block data", garbage(message(CMD_C2S, 512) + rng.randbytes(65536)), None, None),
            ("reset at once", reset_after(b""), "", ""),
            ("reset waiting for a command", reset_after(b"", accepted=True), "", ""),
            ("reset in a message", reset_after(message(CMD_C2S, 1024)[:5], accepted=True), "", ""),
            ("reset before the first block", reset_after(message(CMD_C2S, 1024)), receiving(1024), RESET_REPORT),
            ("reset in a block", reset_after(message(CMD_C2S, 8192) + bytes(3000)), receiving(8192), RESET_REPORT),
            ("reset between blocks", reset_after(message(CMD_C2S, 1024) + bytes(2048)), receiving(1024), RESET_REPORT),
            ("reset after the end marker", reset_after(message(CMD_C2S, 1024) + blocks(1024, 2)), receiving(1024), ""),
        ]
        self.run_table(table)
        client = pt.run(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"], timeout=60)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertEqual(len(TCP_LINE.findall(client.stdout)), 1, client.stdout)


class HostileUDP(HostileTable):
    """The UDP control server (on loopback: no datagrams are asked for)
    against streams no client sends and peers that reset in each phase."""

    extra = ("-u",)
    accepted = UDP_ACCEPTED

    def connect(self):
        return Peer(self.port + 1)

    def exchange(self):
        udp_exchange(self.port + 1)

    def test_table(self):
        rng = random.Random(7)
        table = []
        for cmd in UNKNOWN_COMMANDS:
            table.append(("command %#x" % cmd, stream(message(cmd, 1024)), "", ""))
        for cmd, name in ((CMD_C2S, "C2S"), (CMD_S2C, "S2C")):
            for size in BAD_SIZES:
                table.append(("%s size %d" % (name, size), stream(message(cmd, size)), "", ""))
        table += [
            ("half a message", stream(message(CMD_C2S, 1024)[:4], half=True), "", ""),
            ("close at once", close_at_once, "", ""),
            ("random bytes", garbage(rng.randbytes(4096)), None, None),
            ("random after C2S", garbage(message(CMD_C2S, 1024) + rng.randbytes(64)), None, None),
            ("reset at once", reset_after(b""), "", ""),
            ("reset waiting for a command", reset_after(b"", accepted=True), "", ""),
            ("reset in a message", reset_after(message(CMD_RES, 0)[:3], accepted=True), "", ""),
            # The server's reply may meet the reset or go out before it.
            ("reset before the echo", reset_after(message(CMD_C2S, 1024)), receiving(1024), None),
            ("reset while counting", reset_in_counting, receiving(1024), ""),
            ("reset before the count", reset_after(message(CMD_C2S, 1024) + message(CMD_RES, 0), replies=1),
             receiving(1024), None),
        ]
        self.run_table(table)


class SendingPhase(ServerCase):
    """Peers that reset while the server sends, and right after: the server
    reports the failed send (SIGPIPE must not end it), ends the exchange and
    serves the next client."""

    extra = ()

    def test_tcp_reset_while_sending(self):
        self.start()
        p = Peer(self.port)
        p.send_msg(CMD_S2C, 8192)
        p.recv_exact(65536)
        p.reset()
        self.assertEqual(self.next_connection(timeout=30), "\nSending to client, packet size  8k ... ")
        self.server.err.wait_for("send(): ", timeout=10)
        tcp_exchange(self.port)
        self.assertEqual(self.next_connection(), receiving(1024))

    def test_tcp_reset_after_the_sending_phase(self):
        self.start()
        p = Peer(self.port)
        p.send_msg(CMD_S2C, 1024)
        while p.recv_exact(1024)[0] == 0:
            pass
        p.reset()
        self.assertEqual(self.next_connection(timeout=30), "\nSending to client, packet size  1k ... ")
        self.assert_errors("")
        tcp_exchange(self.port)
        self.assertEqual(self.next_connection(), receiving(1024))

    def test_udp_reset_while_sending(self):
        # On loopback the datagrams go to the server's own receiver.
        self.accepted = UDP_ACCEPTED
        self.start()
        wait_for_receiver(self.port + 1)
        self.next_connection()
        p = Peer(self.port + 1)
        p.send_msg(CMD_S2C, 1024)
        p.reset()
        self.assertEqual(self.next_connection(timeout=30), "\nSending to client, packet size  1k ... ")
        self.server.err.wait_for("send(): ", timeout=10)
        self.assertRegex(self.server.err.text(), r"^send\(\): [^\n]*\n$")
        udp_exchange(self.port + 1)
        self.assertEqual(self.next_connection(), receiving(1024))

    def test_tcp_orderly_close_before_sending(self):
        # The command and the close leave in one segment (TCP_CORK), so the
        # server reads both before its first block: a close with nothing
        # unread, which goes out as an orderly one. That block then meets
        # a reset in CLOSE_WAIT, and the next send fails with EPIPE, where
        # a reset of an open connection gives ECONNRESET.
        self.start()
        p = Peer(self.port)
        p.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        p.send_msg(CMD_S2C, 8192)
        p.close()
        self.assertEqual(self.next_connection(timeout=30), "\nSending to client, packet size  8k ... ")
        self.server.err.wait_for("send(): Broken pipe\n", timeout=10)
        self.assertRegex(self.server.err.text(), r"\A(send\(\): Broken pipe\n)+\Z")
        tcp_exchange(self.port)
        self.assertEqual(self.next_connection(), receiving(1024))


class TimedOut(ServerCase):
    """Peers that stop moving bytes: the server gives up after its idle
    time-out, not before, and serves the next client."""

    def assert_given_up(self, since, timeout=IDLE + 40):
        text = self.next_connection(timeout=timeout)
        elapsed = time.monotonic() - since
        self.assertGreaterEqual(elapsed, IDLE - 2)
        self.assertLess(elapsed, IDLE + 30)
        return text


class SilentPeer(TimedOut):
    """A TCP peer that never sends, and at the same time a UDP peer that
    falls silent while the receiver counts; then the next TCP client."""

    def test_silent_peers_given_up(self):
        self.start()
        silent = Peer(self.port)
        since = time.monotonic()
        self.server.wait_for(TCP_ACCEPTED)
        counting = Peer(self.port + 1)
        counting.send_msg(CMD_C2S, 1024)
        self.assertEqual(counting.recv_msg(), (CMD_C2S, 1024))

        self.assertEqual(ending(silent, timeout=IDLE + 40), "closed")
        elapsed = time.monotonic() - since
        self.assertGreaterEqual(elapsed, IDLE - 2)
        self.assertLess(elapsed, IDLE + 30)
        queued = Peer(self.port, timeout=30)
        queued.send(message(CMD_C2S, 1024) + blocks(1024, 3) + message(CMD_QUIT, 0))
        self.assertEqual(ending(queued, timeout=30), "closed")
        self.assertEqual(ending(counting, timeout=30), "closed")
        wait_count(self.server.out, DONE, 3)
        out = self.server.out.text()
        self.assertEqual(out.count(TCP_ACCEPTED), 2)
        self.assertEqual(out.count(UDP_ACCEPTED), 1)
        self.assert_errors("")


class StalledSender(TimedOut):
    """A TCP peer that stops in the middle of a block, and at the same time
    a UDP peer that stops in the middle of a message."""

    def test_stalled_senders_given_up(self):
        self.start()
        block = Peer(self.port)
        block.send(message(CMD_C2S, 65536) + bytes(1000))
        half = Peer(self.port + 1)
        half.send(message(CMD_C2S, 1024)[:4])
        since = time.monotonic()
        self.assertEqual(ending(block, timeout=IDLE + 40), "closed")
        self.assertEqual(ending(half, timeout=30), "closed")
        elapsed = time.monotonic() - since
        self.assertGreaterEqual(elapsed, IDLE - 2)
        self.assertLess(elapsed, IDLE + 30)
        self.assert_errors("recv(): Resource temporarily unavailable\n")
        tcp_exchange(self.port)
        udp_exchange(self.port + 1)


class StalledReader(TimedOut):
    """A TCP peer that stops reading while the server sends: the server's
    send time-out ends the exchange."""

    extra = ("-t",)

    def test_stalled_reader_given_up(self):
        self.start()
        p = Peer(self.port)
        p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        p.send_msg(CMD_S2C, 65536)
        since = time.monotonic()
        self.assertEqual(self.assert_given_up(since), "\nSending to client, packet size 64k ... ")
        self.assert_errors("send(): Resource temporarily unavailable\n")
        p.reset()
        tcp_exchange(self.port)
        self.assertEqual(self.next_connection(), receiving(1024))


class SequentialLoad(ServerCase):
    """A thousand short clients, one after the other, on both servers of one
    process: no descriptor and no memory may stay behind."""

    ROUNDS = 1000
    WARM = 10
    RSS_SLACK_KB = 512

    def test_thousand_clients(self):
        self.start()
        pid = program_pid(self.server)
        tcp_port, udp_port = self.port, self.port + 1
        wait_for_receiver(udp_port)
        # ThreadSanitizer's own bookkeeping grows over the first few hundred
        # connections, then stays.
        warm = self.ROUNDS // 2 if maps_library(pid, "libtsan") else self.WARM
        started = time.monotonic()
        for i in range(self.ROUNDS):
            tcp_exchange(tcp_port)
            udp_exchange(udp_port)
            if i + 1 == warm:
                descriptors, rss = fd_count(pid), rss_kb(pid)
        elapsed = time.monotonic() - started
        self.assertEqual(fd_count(pid), descriptors)
        self.assertLessEqual(rss_kb(pid), rss + self.RSS_SLACK_KB)
        # Every one of them was reported. The two servers' lines may
        # interleave, so only whole texts are counted.
        wait_count(self.server.out, DONE, 2 * self.ROUNDS + 1)
        out = self.server.out.text()
        self.assertEqual(out.count(TCP_ACCEPTED), self.ROUNDS)
        self.assertEqual(out.count(UDP_ACCEPTED), self.ROUNDS + 1)
        print("%d rounds in %.1f s; %d descriptors, VmRSS %d kB after %d, %d kB after all"
              % (self.ROUNDS, elapsed, descriptors, rss, warm, rss_kb(pid)))


def assert_tcp_line(test, out, label):
    lines = TCP_LINE.findall(out)
    test.assertEqual(len(lines), 1, out)
    test.assertEqual(lines[0][0], label)
    test.assertGreater(int(lines[0][1]), 0, out)
    test.assertGreater(int(lines[0][2]), 0, out)


def assert_udp_line(test, out, label):
    lines = UDP_LINE.findall(out)
    test.assertEqual(len(lines), 1, out)
    size, tx, tx_loss, rx, rx_loss = lines[0]
    test.assertEqual(size, label)
    test.assertGreater(int(tx), 0, out)
    test.assertGreater(int(rx), 0, out)
    test.assertLessEqual(int(tx_loss), 100)
    test.assertLessEqual(int(rx_loss), 100)


class TwoClientsAtOnce(ServerCase):
    """A TCP client and a UDP client served at the same moment by the two
    servers of one process, their sending phases sharing its one alarm."""

    def test_tcp_and_udp_together(self):
        pt.require_root(self)
        with pt.TwoHosts("a") as hosts:
            self.start(netns=hosts.server)
            where = dict(netns=hosts.client)
            tcp = pt.Process(["-t", "-b", "8k", "-p", self.port, hosts.SERVER_ADDR], **where)
            udp = pt.Process(["-u", "-b", "8k", "-p", self.port, hosts.SERVER_ADDR], **where)
            for client in (tcp, udp):
                self.addCleanup(client.stop)
            self.assertEqual(tcp.wait(60), 0, tcp.err.text())
            self.assertEqual(udp.wait(60), 0, udp.err.text())
            assert_tcp_line(self, tcp.out.text(), "8k")
            assert_udp_line(self, udp.out.text(), "8k")
            self.assertEqual(tcp.err.text() + udp.err.text(), "")
            # Both were accepted before either was done.
            first_done = self.server.wait_for(DONE) - len(DONE)
            out = self.server.out.text()
            self.assertLess(out.index(TCP_ACCEPTED), first_done)
            self.assertLess(out.index(UDP_ACCEPTED), first_done)
            self.server.wait_for(DONE, start=first_done + len(DONE))
            self.assert_errors("")


class Busy(ServerCase):
    """A client that arrives while another is served is turned away at
    once with a reset, instead of timing its own wait in the backlog; the
    client being served goes on, and the next one is served."""

    def test_tcp_client_turned_away(self):
        self.start(("-t",))
        first = Peer(self.port)
        first.send(message(CMD_C2S, 1024) + bytes(1024))
        self.server.wait_for(TCP_ACCEPTED)
        second = pt.Process(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"])
        self.addCleanup(second.stop)
        self.assertEqual(second.wait(20), 0, second.err.text())
        out = second.out.text()
        self.assertRegex(out, r"\nTCP connection established\.\n"
                              r"Packet size  1k bytes: (?: 0 Byte/s Tx, )?Done\.\n\n\Z")
        self.assertRegex(second.err.text(), r"\A(send|recv)\(\): (Connection reset by peer|Broken pipe)\n\Z")
        first.send(blocks(1024, 0) + message(CMD_QUIT, 0))
        self.assertEqual(ending(first), "closed")
        third = pt.run(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"])
        self.assertEqual(third.returncode, 0, third.stderr)
        assert_tcp_line(self, third.stdout, "1k")
        # Nothing between the first and the third: the second left no trace.
        self.assertEqual(self.next_connection(), receiving(1024))
        self.assertEqual(self.next_connection(), receiving(1024) + "\nSending to client, packet size  1k ... ")
        self.assert_errors("")

    def test_udp_peer_turned_away(self):
        self.start(("-u",))
        self.accepted = UDP_ACCEPTED
        first = Peer(self.port + 1)
        first.send_msg(CMD_C2S, 1024)
        self.assertEqual(first.recv_msg(), (CMD_C2S, 1024))
        # The reset may come before the connect has returned.
        try:
            second = Peer(self.port + 1)
            second.send_msg(CMD_C2S, 2048 + 512)
            self.assertEqual(ending(second), "reset")
        except ConnectionResetError:
            pass
        first.send_msg(CMD_RES, 0)
        self.assertEqual(first.recv_msg()[0], CMD_RES)
        first.send_msg(CMD_QUIT, 0)
        self.assertEqual(ending(first), "closed")
        third = Peer(self.port + 1)
        third.send_msg(CMD_C2S, 2048 + 512)
        self.assertEqual(third.recv_msg(), (CMD_C2S, 2560))
        third.send_msg(CMD_QUIT, 0)
        self.assertEqual(ending(third), "closed")
        self.assertEqual(self.next_connection(), receiving(1024))
        self.assertEqual(self.next_connection(), "\nReceiving from client, packet size 2560 ... ")


class Interrupted(ServerCase):
    """SIGINT in the middle of a phase ends that side at once with status 0."""

    def interrupt(self, process):
        since = time.monotonic()
        status = process.interrupt(timeout=10)
        self.assertEqual(status, 0)
        self.assertLess(time.monotonic() - since, 3)


class InterruptTCP(Interrupted):

    def test_client_in_each_phase(self):
        self.start(("-t",))
        pid = program_pid(self.server)
        tcp_exchange(self.port)
        self.next_connection()
        descriptors = fd_count(pid)
        for phase, shown in ((" bytes: ", receiving(1024)), (" Tx, ", None)):
            with self.subTest(phase):
                client = pt.Process(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"])
                self.addCleanup(client.stop)
                client.wait_for(phase)
                self.interrupt(client)
                text = self.next_connection()
                if shown is not None:
                    self.assertEqual(text, shown)
                tcp_exchange(self.port)
                self.assertEqual(self.next_connection(), receiving(1024))
                self.assertEqual(fd_count(pid), descriptors)

    def test_server_in_each_phase(self):
        for phase, left in ((" bytes: ", "Tx, Done.\n"), (" Tx, ", " Rx.\nDone.\n")):
            with self.subTest(phase):
                self.start(("-t",))
                client = pt.Process(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"])
                self.addCleanup(client.stop)
                self.server.wait_for(TCP_ACCEPTED)
                client.wait_for(phase)
                self.interrupt(self.server)
                # The client notices at once or at the end of its phase.
                self.assertEqual(client.wait(20), 0)
                self.assertTrue(client.out.text().endswith(left + "\n"), client.out.text())


class InterruptUDP(Interrupted):

    def test_client_and_server_in_their_phases(self):
        pt.require_root(self)
        with pt.TwoHosts("i") as hosts:
            self.accepted = UDP_ACCEPTED
            self.start(("-u",), netns=hosts.server)
            args = ["-u", "-b", "8k", "-p", self.port, hosts.SERVER_ADDR]
            client = pt.Process(args, netns=hosts.client)
            self.addCleanup(client.stop)
            client.wait_for("Packet size  8k bytes: ")
            self.interrupt(client)
            self.assertEqual(self.next_connection(), receiving(8192))

            # The server serves the next client, and is interrupted itself
            # while it sends.
            client = pt.Process(args, netns=hosts.client)
            self.addCleanup(client.stop)
            client.wait_for(" Tx, ")
            self.interrupt(self.server)
            since = time.monotonic()
            self.assertEqual(client.wait(10), 0)
            self.assertLess(time.monotonic() - since, 3)
            self.assertTrue(client.out.text().endswith(" Tx, Done.\n\n"), client.out.text())


MEMCHECK = ["valgrind", "--error-exitcode=99", "--track-fds=yes"]
LEAKS = ["--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
         "--errors-for-leak-kinds=definite,indirect,possible"]


# The UDP client's receiver thread is still in recvfrom when the process
# exits, as designed; its thread block (from pthread_create) is in use, not
# lost.
LIVE_THREAD = """{
   live thread's own block
   Memcheck:Leak
   match-leak-kinds: possible
   fun:calloc
   ...
   fun:_dl_allocate_tls
   ...
   fun:pthread_create*
}
"""


def require_valgrind(test):
    if shutil.which("valgrind") is None:
        if pt.IN_CI:
            test.fail("CI must run the memcheck tests (scripts/setup.sh installs valgrind)")
        test.skipTest("valgrind is not installed")


class ValgrindClient(ServerCase):
    """Client runs under memcheck: no error, no leak, nothing left open."""

    def test_tcp_client(self):
        require_valgrind(self)
        self.start(("-t",))
        client = pt.run(["-t", "-b", "8k", "-p", self.port, "127.0.0.1"],
                        emulator=MEMCHECK + LEAKS, timeout=120)
        self.assertEqual(client.returncode, 0, client.stderr)
        assert_tcp_line(self, client.stdout, "8k")
        self.assertIn("ERROR SUMMARY: 0 errors", client.stderr)
        self.assertIn("FILE DESCRIPTORS: 3 open (3 std) at exit.", client.stderr)

    def test_udp_client(self):
        require_valgrind(self)
        pt.require_root(self)
        with pt.TwoHosts("v") as hosts:
            self.start(("-u",), netns=hosts.server)
            with tempfile.NamedTemporaryFile("w", suffix=".supp") as supp:
                supp.write(LIVE_THREAD)
                supp.flush()
                client = pt.run(["-u", "-b", "8k", "-p", self.port, hosts.SERVER_ADDR],
                                emulator=MEMCHECK + LEAKS + ["--suppressions=" + supp.name],
                                netns=hosts.client, timeout=120)
            self.assertEqual(client.returncode, 0, client.stderr)
            assert_udp_line(self, client.stdout, "8k")
            self.assertIn("ERROR SUMMARY: 0 errors", client.stderr)


class ValgrindServer(ServerCase):
    """A server session under memcheck: a TCP client and a UDP control peer
    with a sending phase at once, then hostile streams. SIGINT ends the
    server with _exit, so only errors are checked, not leaks."""

    def test_server_session(self):
        require_valgrind(self)
        self.port = PORTS.take()
        self.server = pt.Process(["-s", "-p", self.port], emulator=MEMCHECK + ["--leak-check=no"])
        self.addCleanup(self.server.stop)
        self.server.wait_for("TCP server listening.\n", timeout=60)
        self.server.wait_for("UDP server listening.\n", timeout=60)
        wait_for_receiver(self.port + 1, timeout=60)
        client = pt.Process(["-t", "-b", "8k", "-p", self.port, "127.0.0.1"])
        self.addCleanup(client.stop)
        # On loopback the server's datagrams go to its own receiver.
        with Peer(self.port + 1) as p:
            p.send_msg(CMD_C2S, 1024)
            self.assertEqual(p.recv_msg(), (CMD_C2S, 1024))
            p.send_msg(CMD_S2C, 1024)
            cmd, sent = p.recv_msg()
            self.assertEqual(cmd, CMD_RES)
            self.assertGreater(sent, 0)
            p.send_msg(CMD_RES, 0)
            self.assertEqual(p.recv_msg()[0], CMD_RES)
            p.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(p), "closed")
        self.assertEqual(client.wait(120), 0, client.err.text())
        assert_tcp_line(self, client.out.text(), "8k")
        rng = random.Random(8)
        for data in (message(CMD_C2S, 65537) + bytes(70000), message(CMD_S2C, 2**31),
                     message(7, 1024), message(CMD_C2S, 8192) + bytes(3000),
                     message(CMD_C2S, 512) + rng.randbytes(65536)):
            p = Peer(self.port)
            send_all(p, data)
            p.reset()
        tcp_exchange(self.port)
        udp_exchange(self.port + 1)
        self.assertEqual(self.server.interrupt(timeout=60), 0, self.server.err.text())
        self.assertIn("ERROR SUMMARY: 0 errors", self.server.err.text())
