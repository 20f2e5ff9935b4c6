# SPDX-License-Identifier: BSD-2-Clause
"""Hostile and failing peers: streams no pivra client sends, peers that
reset, stall or fall silent in every phase, a thousand short clients, two
clients at once and interrupted runs. After each, the servers must go on
serving, with no descriptor or memory left behind.
"""
import random
import shutil
import socket
import tempfile
import time

import pivra_test as pt
from pivra_test import (CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, DONE, RESET_REPORT, TCP_ACCEPTED, TCP_LISTENING,
                        UDP_ACCEPTED, UDP_LISTENING, Peer, ServerTest, blocks, drain, ending, fd_count,
                        maps_library, message, program_pid, receiving, rss_kb, send_all, sending, tcp_exchange,
                        udp_exchange, wait_count, wait_for_receiver)

# CTest: an entry per class (tests/e2e/entries.py).
CTEST = {"label": "hostile"}

# Sizes outside 1..65536 as they arrive on the wire; -1 and 2^32-1 are the
# same four bytes.
BAD_SIZES = (0, -1, 65537, 2**31 - 1, 2**31)
UNKNOWN_COMMANDS = (4, 7, 0x80000000, 0xFFFFFFFF)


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


def refused_messages():
    """Unknown commands and block sizes out of range, each a case that the
    server ends without a byte of reply or a report."""
    table = [("command %#x" % cmd, stream(message(cmd, 1024)), "", "") for cmd in UNKNOWN_COMMANDS]
    for cmd, name in ((CMD_C2S, "C2S"), (CMD_S2C, "S2C")):
        table += [("%s size %d" % (name, size), stream(message(cmd, size)), "", "") for size in BAD_SIZES]
    return table


class HostileTable(ServerTest):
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
                # The last case's report, written before its "Done.", may
                # still be in the error pipe: it is not this case's.
                self.server.err.settle()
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
        table = refused_messages()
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
        self.assertEqual(len(result_lines(client.stdout, "tcp")), 1, client.stdout)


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
        table = refused_messages()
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


class SendingPhase(ServerTest):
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
        self.assertEqual(self.next_connection(timeout=30), sending(8192))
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
        self.assertEqual(self.next_connection(timeout=30), sending(1024))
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
        self.assertEqual(self.next_connection(timeout=30), sending(1024))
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
        self.assertEqual(self.next_connection(timeout=30), sending(8192))
        self.server.err.wait_for("send(): Broken pipe\n", timeout=10)
        self.assertRegex(self.server.err.text(), r"\A(send\(\): Broken pipe\n)+\Z")
        tcp_exchange(self.port)
        self.assertEqual(self.next_connection(), receiving(1024))


class SequentialLoad(ServerTest):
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


def result_lines(out, protocol):
    return [line for line in pt.result_lines(out) if line.protocol == protocol]


def assert_tcp_line(test, out, label):
    lines = result_lines(out, "tcp")
    test.assertEqual(len(lines), 1, out)
    test.assertEqual(lines[0].label.strip(), label)
    test.assertGreater(lines[0].tx, 0, out)
    test.assertGreater(lines[0].rx, 0, out)


def assert_udp_line(test, out, label):
    lines = result_lines(out, "udp")
    test.assertEqual(len(lines), 1, out)
    test.assertEqual(lines[0].label.strip(), label)
    test.assertGreater(lines[0].tx, 0, out)
    test.assertGreater(lines[0].rx, 0, out)
    test.assertLessEqual(lines[0].tx_loss, 100)
    test.assertLessEqual(lines[0].rx_loss, 100)


class TwoClientsAtOnce(ServerTest):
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


class Busy(ServerTest):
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
        self.assertEqual(self.next_connection(), receiving(1024) + sending(1024))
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
        self.assertEqual(self.next_connection(), receiving(2560))


class Interrupted(ServerTest):
    """SIGINT in the middle of a phase ends that side at once with status 0.
    A client prints its label before it sends the request, so what shows
    that a phase is under way is the server's progress text for it: its
    leading line feed, which completes the line before at once (the rest
    of it waits in the buffer of the server's terminal for the next)."""

    def wait_for_phase(self, before):
        """Waits until the server, in the connection from cursor on, has
        begun the progress text that follows the text before."""
        self.server.wait_for(before + "\n", start=self.cursor)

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
        # The client's Tx phase, once the server receives; its Rx phase,
        # once the server sends.
        for phase, before, shown in (("Tx", TCP_ACCEPTED, receiving(1024)),
                                     ("Rx", receiving(1024), receiving(1024) + sending(1024))):
            with self.subTest(phase):
                client = pt.Process(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"])
                self.addCleanup(client.stop)
                self.wait_for_phase(before)
                self.interrupt(client)
                self.assertEqual(self.next_connection(), shown)
                tcp_exchange(self.port)
                self.assertEqual(self.next_connection(), receiving(1024))
                self.assertEqual(fd_count(pid), descriptors)

    def test_server_in_each_phase(self):
        # The phase the server never finished has no figure.
        for phase, before, left in (("receiving", TCP_ACCEPTED, "Packet size  1k bytes: Done.\n"),
                                    ("sending", receiving(1024), " Tx, Done.\n")):
            with self.subTest(phase):
                self.start(("-t",))
                client = pt.Process(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"])
                self.addCleanup(client.stop)
                self.wait_for_phase(before)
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
            self.wait_for_phase(UDP_ACCEPTED)
            self.interrupt(client)
            self.assertEqual(self.next_connection(), receiving(8192))

            # The server serves the next client, and is interrupted itself
            # while it sends.
            client = pt.Process(args, netns=hosts.client)
            self.addCleanup(client.stop)
            self.wait_for_phase(receiving(8192))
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


# Memcheck runs the native program only: it cannot look into a program
# under qemu-user, and the sanitizer builds carry their own checks.
MEMCHECK_ENTRY = {"label": "valgrind", "native": True}


class ValgrindClient(ServerTest):
    """Client runs under memcheck: no error, no leak, nothing left open."""

    CTEST = MEMCHECK_ENTRY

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


class ValgrindServer(ServerTest):
    """A server session under memcheck: a TCP client and a UDP control peer
    with a sending phase at once, then hostile streams. SIGINT ends the
    server with _exit, so only errors are checked, not leaks."""

    CTEST = MEMCHECK_ENTRY

    def test_server_session(self):
        require_valgrind(self)
        self.port = self.ports.take()
        self.server = pt.Process(["-s", "-p", self.port], emulator=MEMCHECK + ["--leak-check=no"])
        self.addCleanup(self.server.stop)
        self.server.wait_for(TCP_LISTENING, timeout=60)
        self.server.wait_for(UDP_LISTENING, timeout=60)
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
