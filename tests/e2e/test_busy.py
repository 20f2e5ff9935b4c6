# SPDX-License-Identifier: BSD-2-Clause
"""A server serves one client at a time. A further client that arrives
meanwhile is turned away at once, on either service, and says so, instead
of timing its own queueing; the client being served does not notice. And
one peer cannot hold a server for as long as it likes, one whole unit at a
time inside the per-unit minute: a connection has a limit in all, after
which the next client is served.

Environment: PIVRA_SHORT_LIMIT, the program built with a connection limit
of 150 s (set by CTest).
"""
import fcntl
import os
import re
import select
import socket
import subprocess
import sys
import time
import unittest

from pivra_test import (ACCEPTED, CLOSED, CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, DONE, LISTENING, SHAPED_RATE,
                        JoinedHost, Peer, Ports, Process, blocks, command, drop, figures, fill_pipe, message,
                        payload_rate, phase_begun, receiving, require_root, run, sending, shaped_hosts,
                        start_server, tcp_states, wait_count)

# CTest: an entry per class, side by side (tests/e2e/entries.py).
CTEST = {"label": "hostile"}

PORTS = Ports()

SHORT_LIMIT = os.environ.get("PIVRA_SHORT_LIMIT", "")
CONNECTION_LIMIT = 150   # the short-limit program's, in seconds

# What a client turned away prints: the connection line, its first size's
# partial line with no figure but 0, "Done."; and one report.
TURNED_AWAY = re.compile(r"\n(?:TCP|UDP) connection established\.\n"
                         r"Packet size  1k bytes: (?P<partial>[^\n]*)Done\.\n\n\Z")
REFUSED = re.compile(r"^(send|recv)\(\): (Connection reset by peer|Broken pipe)$")


def session(size_label):
    return receiving(size_label) + sending(size_label)


def enter(test, context):
    """Enters context for the rest of the test."""
    value = context.__enter__()
    test.addCleanup(context.__exit__, None, None, None)
    return value


def assert_turned_away(test, second, status, took, bound, server):
    """The second client, ended with status after took seconds, was turned
    away within bound seconds, with no figure and one report, while the
    server still served the first."""
    out, err = second.out.text(), second.err.text()
    test.assertEqual(status, 0, err)
    ended = TURNED_AWAY.search(out)
    test.assertIsNotNone(ended, out)
    partial = ended.group("partial")
    test.assertNotIn("Rx", partial)
    test.assertTrue(all(n == "0" for n in re.findall(r"\d+", partial)), out)
    test.assertEqual(len(err.splitlines()), 1, err)
    test.assertRegex(err, REFUSED)
    test.assertLess(took, bound, out)
    test.assertNotIn(DONE, server.out.text())


class TurnedAway:
    """A real client of one block size on a link shaped to 10 Mbit/s; in
    each of its phases a second client, from a host of its own, is turned
    away at once. The first's figures are what the link carries."""

    protocol = None
    tag = None

    def test_second_client_turned_away(self):
        hosts = shaped_hosts(self, self.tag)
        other = enter(self, JoinedHost(hosts, self.tag))
        port = PORTS.take()
        server = start_server(port, (self.protocol,), netns=hosts.server)
        self.addCleanup(server.stop)
        before = server.out.text()
        self.assertTrue(before.endswith(LISTENING[self.protocol]), before)

        first = Process([self.protocol, "-b", "8k", "-p", port, hosts.SERVER_ADDR], netns=hosts.client)
        self.addCleanup(first.stop)
        for phase in ("receiving", "sending"):
            with self.subTest(during=phase):
                phase_begun(server, phase, " 8k", start=len(before))
                began = time.monotonic()
                second = Process([self.protocol, "-p", port, other.SERVER_ADDR], netns=other.netns)
                try:
                    status = second.wait(30)
                finally:
                    # Its receiver's port free for the next.
                    second.stop()
                assert_turned_away(self, second, status, time.monotonic() - began, 5, server)

        self.assertEqual(first.wait(60), 0, first.err.text())
        self.assertEqual(first.err.text(), "")
        want = payload_rate(SHAPED_RATE, self.protocol, 8192)
        for label, got in zip(("Tx", "Rx"), figures(self, self.protocol, first.out.text())):
            self.assertLess(abs(got - want), 0.1 * want, "%s %.0f Byte/s, the link carries %.0f" % (label, got, want))
        # The server's output holds the first client's session only.
        server.wait_for(DONE + LISTENING[self.protocol], start=len(before))
        self.assertEqual(server.out.text()[len(before):],
                         ACCEPTED[self.protocol] + session(" 8k") + DONE + LISTENING[self.protocol])
        self.assertEqual(server.err.text(), "")


class TurnedAwayTCP(TurnedAway, unittest.TestCase):
    protocol, tag = "-t", "t"


class TurnedAwayUDP(TurnedAway, unittest.TestCase):
    protocol, tag = "-u", "u"


def listener_queue(port):
    """Connections waiting in the accept queue of the TCP listener on port."""
    out = subprocess.run(["ss", "-Htln", "sport = :%d" % port], capture_output=True, text=True,
                         timeout=30, check=True).stdout.split()
    return int(out[1])


def times_run(pid):
    """How often the kernel has put pid's main thread on a processor."""
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[2])


def wait_until(test, condition, what, bound=30.0):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            test.fail("%s not within %.0f s" % (what, bound))
        time.sleep(0.01)


class ClosedClientLeaving(unittest.TestCase):
    """A client that closed its connection while its server waits for a
    command is leaving, and the next client, started right after it, is
    served, not turned away. The server is held in that moment for as long
    as the test likes by its standard output, a pipe the test has filled:
    it has taken the first client and is writing its accepted text. The
    first client closes; the second connects, and the watcher, woken by it
    and then by its own time-out, must leave it queued."""

    def test_client_after_a_closed_one_is_served(self):
        port = PORTS.take()
        out_r, out_w = os.pipe()
        server = subprocess.Popen(command(["-s", "-t", "-p", port]), stdin=subprocess.DEVNULL, stdout=out_w,
                                  stderr=subprocess.PIPE)
        self.addCleanup(self.end, server, out_r, out_w)
        shown = b""
        deadline = time.monotonic() + 30
        while LISTENING["-t"].encode() not in shown:
            self.assertLess(time.monotonic(), deadline, shown)
            if select.select([out_r], [], [], 1.0)[0]:
                shown += os.read(out_r, 4096)
        # A full pipe: the server's next write waits until the test reads.
        fcntl.fcntl(out_w, fcntl.F_SETPIPE_SZ, 4096)
        fill_pipe("/proc/self/fd/%d" % out_w, b".")

        first = Peer(port)
        wait_until(self, lambda: listener_queue(port) == 0, "the first client accepted")
        first.close()
        # The server's end has read the close: it waits in CLOSE-WAIT.
        wait_until(self, lambda: "CLOSE-WAIT" in tcp_states(None, port), "the first client's close seen")
        try:
            second = Peer(port)
        except ConnectionResetError:
            self.fail("the second client was turned away as it connected")
        self.addCleanup(second.close)
        # The watcher runs when the second client arrives and, while the
        # first is leaving, again at each of its short time-outs: once it
        # has run a few times, or taken the second from the queue, it has
        # decided.
        looked = times_run(server.pid)
        wait_until(self, lambda: times_run(server.pid) >= looked + 3 or listener_queue(port) == 0,
                   "the watcher running")
        self.assertEqual(listener_queue(port), 1, "the second client was taken from the queue")
        second.sock.setblocking(False)
        try:
            second.sock.recv(1)
            self.fail("the second client got an end or a byte before it was served")
        except BlockingIOError:
            pass
        except ConnectionResetError:
            self.fail("the second client was turned away")

        # Let the server write: it ends the first session and serves the second.
        second.sock.setblocking(True)
        second.sock.settimeout(30)
        second.send(message(CMD_C2S, 1024) + blocks(1024, 3) + message(CMD_QUIT, 0))
        told = b""
        deadline = time.monotonic() + 30
        while told.count((DONE + LISTENING["-t"]).encode()) < 2:
            self.assertLess(time.monotonic(), deadline, told[-400:])
            if select.select([out_r], [], [], 1.0)[0]:
                told += os.read(out_r, 65536)
        self.assertEqual(second.ending(), CLOSED)
        self.assertEqual(told.decode("latin-1").lstrip("."),
                         ACCEPTED["-t"] + DONE + LISTENING["-t"] + ACCEPTED["-t"]
                         + "\nReceiving from client, packet size  1k ... " + DONE + LISTENING["-t"])
        self.assertEqual(server.poll(), None)

    @staticmethod
    def end(server, *fds):
        if server.poll() is None:
            server.send_signal(2)
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(10)
        server.stderr.close()
        for fd in fds:
            os.close(fd)


# A peer that sends one whole unit every PERIOD seconds, the first FIRST
# seconds after it connected, each well inside the per-unit minute: on the
# UDP control connection a count request (whose reply it reads), on the TCP
# server the announcement of 1-byte blocks, then a block at a time. It
# prints "closed <seconds since it connected>" when the server ends the
# connection, or "held" after BOUND seconds. It takes no notice of the end
# of the stream: it goes on sending a unit every 0.2 s, as a peer that
# ignores it would, for up to KEEP seconds, and prints "refused <seconds>"
# once a send fails (the server has let go of the connection) or "kept"
# if none did.
WHOLE_UNIT_PEER = r"""
import select, socket, struct, sys, time
host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
FIRST, PERIOD, BOUND, KEEP = 10, 50, 220, 40
sock = socket.create_connection((host, port), timeout=30)
began = time.monotonic()
print("connected", flush=True)
sent = 0
def unit():
    if mode == "-u":
        return struct.pack(">II", 3, 0)
    return struct.pack(">II", 1, 1) if sent == 0 else b"\0"
def closed():
    print("closed %.1f" % (time.monotonic() - began), flush=True)
    until = time.monotonic() + KEEP
    while time.monotonic() < until:
        try:
            sock.sendall(unit())
        except OSError:
            print("refused %.1f" % (time.monotonic() - began), flush=True)
            sys.exit(0)
        time.sleep(0.2)
    print("kept", flush=True)
    sys.exit(0)
due = began + FIRST
while time.monotonic() - began < BOUND:
    if select.select([sock], [], [], max(0.0, min(due - time.monotonic(), 1.0)))[0]:
        try:
            if not sock.recv(8):
                closed()
        except ConnectionResetError:
            closed()
        continue
    if time.monotonic() >= due:
        try:
            sock.sendall(unit())
        except OSError:
            closed()
        sent, due = sent + 1, due + PERIOD
print("held", flush=True)
"""


class ConnectionLimit:
    """The whole-unit peer is ended at the connection limit, 150 s after
    it was accepted, long before its next unit's minute ran out, though it
    goes on sending after the end of the stream: the server has let go of
    the connection, both ways, and a real client started while the peer
    still sends is served."""

    # Waited out side by side in the program built with a limit of 150 s;
    # their cost starts them first, as they are the longest entries.
    CTEST = {"label": "timeout", "cost": 200, "needs": "pivra_short_limit",
             "env": {"PIVRA_SHORT_LIMIT": "$<TARGET_FILE:pivra_short_limit>"}}
    protocol = None
    tag = None

    def test_whole_unit_peer_ended_at_the_limit(self):
        require_root(self)
        if not os.path.isfile(SHORT_LIMIT):
            self.fail("PIVRA_SHORT_LIMIT names no program: %r" % SHORT_LIMIT)
        hosts = shaped_hosts(self, self.tag)
        port = PORTS.take()
        server = start_server(port, (self.protocol,), binary=SHORT_LIMIT, netns=hosts.server)
        self.addCleanup(server.stop)
        at = len(server.out.text())
        control = port + (self.protocol == "-u")
        peer = subprocess.Popen(["ip", "netns", "exec", hosts.client, sys.executable, "-c", WHOLE_UNIT_PEER,
                                 hosts.SERVER_ADDR, str(control), self.protocol],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end, peer)
        # Each line comes within the peer's own bounds.
        lines = [peer.stdout.readline().split() for _ in range(2)]
        self.assertEqual([line[:1] for line in lines], [["connected"], ["closed"]],
                         (lines, server.out.text(), server.err.text()))
        held = float(lines[1][1])
        # The next unit would have been due at 160 s, its minute out at 170.
        self.assertGreater(held, CONNECTION_LIMIT - 5, lines)
        self.assertLess(held, CONNECTION_LIMIT + 10, lines)
        server.wait_for(DONE + LISTENING[self.protocol], start=at)

        client = run([self.protocol, "-b", "1k", "-p", port, hosts.SERVER_ADDR], timeout=60, netns=hosts.client)
        rest, _ = peer.communicate(timeout=60)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertEqual(client.stderr, "", rest)
        self.assertRegex(client.stdout, r"\nPacket size  1k bytes:  \d+ K?Byte/s (\(\d+%\) )?Tx,  "
                                        r"\d+ K?Byte/s (\(\d+%\) )?Rx\.\nDone\.\n")
        self.assertRegex(rest, r"^refused ", rest)

    @staticmethod
    def end(peer):
        if peer.poll() is None:
            peer.kill()
            peer.wait(10)
        peer.stdout.close()


class ConnectionLimitTCP(ConnectionLimit, unittest.TestCase):
    protocol, tag = "-t", "e"


class ConnectionLimitUDP(ConnectionLimit, unittest.TestCase):
    protocol, tag = "-u", "f"


class HalfClosed(unittest.TestCase):
    """A client that asks for the server's stream of 64 KiB blocks and then
    shuts down its sending half, reading nothing, is still being served:
    a second client is turned away at once, not left to queue behind it."""

    def test_second_client_turned_away(self):
        port = PORTS.take()
        server = start_server(port, ("-t",))
        self.addCleanup(server.stop)
        first = Peer(port)
        self.addCleanup(drop, first)
        first.send_msg(CMD_S2C, 65536)
        first.sock.shutdown(socket.SHUT_WR)
        # Its sending phase has begun, and its end has seen our half-close.
        server.wait_for(ACCEPTED["-t"] + "\n")
        deadline = time.monotonic() + 30
        while "CLOSE-WAIT" not in tcp_states(None, port):
            self.assertLess(time.monotonic(), deadline, "the server never saw the half-close")
            time.sleep(0.02)
        began = time.monotonic()
        second = Process(["-t", "-b", "1k", "-p", port, "127.0.0.1"])
        self.addCleanup(second.stop)
        try:
            status = second.wait(10)
        except subprocess.TimeoutExpired:
            self.fail("the second client still runs after 10 s, queued: %r" % second.out.text())
        assert_turned_away(self, second, status, time.monotonic() - began, 3, server)
        drop(first)
        server.wait_for(DONE + LISTENING["-t"])


def short_tcp_session(port):
    """A TCP session as short as a client's can be, ended as the client
    ends it: the quit, and the close at once, not waiting for the server."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        sock.sendall(message(CMD_C2S, 1024) + blocks(1024, 3) + message(CMD_QUIT, 0))
    finally:
        sock.close()


def short_udp_session(port):
    """The same on the UDP control connection, whose echo shows that the
    session was served (a client turned away reads a reset instead)."""
    with Peer(port + 1) as p:
        p.send_msg(CMD_C2S, 1024)
        assert p.recv_msg() == (CMD_C2S, 1024)
        p.send_msg(CMD_RES, 1024)
        assert p.recv_msg()[0] == CMD_RES
        p.send_msg(CMD_QUIT, 0)


class BackToBack(unittest.TestCase):
    """Twenty short sessions on each service, each starting right after
    the one before ended, as a script runs clients: all are served, none is
    turned away."""

    ROUNDS = 20

    def test_all_served(self):
        port = PORTS.take()
        server = start_server(port)
        self.addCleanup(server.stop)
        for _ in range(self.ROUNDS):
            short_tcp_session(port)
        # The two services' texts apart, so that each session's shows whole.
        wait_count(server.out, DONE, self.ROUNDS)
        for _ in range(self.ROUNDS):
            short_udp_session(port)
        # A session turned away leaves no trace in the server's output.
        wait_count(server.out, DONE, 2 * self.ROUNDS)
        out = server.out.text()
        self.assertEqual(out.count(ACCEPTED["-t"] + receiving(1024) + DONE), self.ROUNDS, out)
        self.assertEqual(out.count(ACCEPTED["-u"] + receiving(1024) + DONE), self.ROUNDS, out)
        self.assertEqual(server.err.text(), "")


if __name__ == "__main__":
    unittest.main()
