# SPDX-License-Identifier: BSD-2-Clause
"""What users do to a server every day: restart it right after a session,
stop it while a client measures, and log it to a pipe or a file.

A restarted server takes both its ports at once, whatever the last session
left in TIME-WAIT. A server stopped in any phase of either protocol (SIGINT
as `systemctl stop` sends it, SIGTERM, SIGKILL, or a server that closes)
leaves the client's line partial: no figure for the phase the server never
confirmed (the Tx figure stays when only the receiving phase was cut), then
"Done.", status 0 and the system's report where it gave one; pivra-report
counts such a run as stopped. And each line of a server's output reaches
its pipe or file once it is complete, so that a stop loses at most the
line being written.
"""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from pivra_test import (BANNER, CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, CONNECTED, DONE, NO_FIGURE, TCP_ACCEPTED,
                        TCP_LISTENING, TX_ONLY, UDP_ACCEPTED, UDP_LISTENING, Collector, Dropped, Peer, Ports,
                        Process, ScriptedListener, ScriptedServer, TwoHosts, blocks, command, drop, inside, message,
                        receiving, report_records, require_root, run, sending, start_server, tcp_send_queue,
                        tcp_states)

# CTest: an entry per class (tests/e2e/entries.py), side by side; each
# protocol's classes carry its label, so that every target runs them.
CTEST = {"label": "tcp"}

PORTS = Ports()
SERVER = TwoHosts.SERVER_ADDR
CLIENT = TwoHosts.CLIENT_ADDR

PHASE = 6          # a timed phase
RESTART_LIMIT = 1  # seconds a restarted server may take to serve both services

# The reports a client may give of a server that went away: the system's
# text for a reset, a closed pipe or, from an ICMP message, a refused port.
GONE = re.compile(r"^(send|recv|sendto)\(\): (Connection reset by peer|Broken pipe|Connection refused)$")



def enter(test, context):
    """Enters context for the rest of the test."""
    value = context.__enter__()
    test.addCleanup(context.__exit__, None, None, None)
    return value


def wait_until(what, probe, timeout=30.0):
    """Probes until probe() gives a true value, within timeout; returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s: not so after %.0f s" % (what, timeout))
        time.sleep(0.02)


# ---- Restart.

def tcp_session(port, host):
    """A short TCP session that the server ends (it closes first after the
    quit, and we after it), so that its end of the connection waits out
    TIME-WAIT, as a real client's session leaves it when the server's close
    goes out before the client's."""
    with Peer(port, host=host) as p:
        p.send(message(CMD_C2S, 1024) + blocks(1024, 3) + message(CMD_QUIT, 0))
        assert p.ending() == "closed"


def udp_session(port, host):
    """The same on the UDP server's control connection: an announcement,
    a count, the quit."""
    with Peer(port + 1, host=host) as p:
        p.send_msg(CMD_C2S, 1024)
        assert p.recv_msg() == (CMD_C2S, 1024)
        p.send_msg(CMD_RES, 1024)
        assert p.recv_msg()[0] == CMD_RES
        p.send_msg(CMD_QUIT, 0)
        assert p.ending() == "closed"


def serves_tcp(port, host):
    """A TCP exchange served whole: blocks received, then the quit."""
    with Peer(port, host=host, timeout=RESTART_LIMIT + 2) as p:
        p.send(message(CMD_C2S, 1024) + blocks(1024, 3) + message(CMD_QUIT, 0))
        assert p.ending(RESTART_LIMIT + 2) == "closed"
        drop(p)


def serves_udp(port, host, deadline):
    """The UDP server answers on its control connection and its receiver
    counts a datagram from the client's host and port (nAuxPort), the one
    peer it counts."""
    aux = port + 1
    with Peer(aux, host=host, timeout=RESTART_LIMIT + 2) as p, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("0.0.0.0", aux))
        p.send_msg(CMD_C2S, 1)
        assert p.recv_msg() == (CMD_C2S, 1)
        while True:
            udp.sendto(b"\0", (host, aux))
            p.send_msg(CMD_RES, 1)
            cmd, counted = p.recv_msg()
            assert cmd == CMD_RES
            if counted > 0:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the restarted server's receiver counts nothing")
            time.sleep(0.01)
        p.send_msg(CMD_QUIT, 0)
        assert p.ending(RESTART_LIMIT + 2) == "closed"
        drop(p)


class Restart:
    """A server stopped by SIGINT right after a session of the protocol,
    and started again at once on the same ports, serves both services
    within a second: after a scripted session that leaves the server's end
    in TIME-WAIT for certain, and after a real client's -b 1k run."""

    protocol = None
    tag = None

    def session(self, how, hosts, port):
        if how == "client":
            done = run([self.protocol, "-b", "1k", "-p", port, SERVER], timeout=60, netns=hosts.client)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stderr, "")
            self.assertIn("Rx.\nDone.\n", done.stdout)
            return
        with inside(hosts.client):
            (tcp_session if self.protocol == "-t" else udp_session)(port, SERVER)
        control = port if self.protocol == "-t" else port + 1
        wait_until("the server's end of the session in TIME-WAIT",
                   lambda: "TIME-WAIT" in tcp_states(hosts.server, control))

    def test_restart_right_after_a_session(self):
        require_root(self)
        hosts = enter(self, TwoHosts(self.tag))
        for how in ("scripted", "client"):
            with self.subTest(after=how):
                port = PORTS.take()
                first = start_server(port, netns=hosts.server)
                self.addCleanup(first.stop)
                self.session(how, hosts, port)
                self.assertEqual(first.interrupt(10), 0)
                began = time.monotonic()
                again = start_server(port, netns=hosts.server)
                self.addCleanup(again.stop)
                with inside(hosts.client):
                    serves_tcp(port, SERVER)
                    serves_udp(port, SERVER, began + RESTART_LIMIT)
                took = time.monotonic() - began
                self.assertEqual(again.err.text(), "")
                self.assertLess(took, RESTART_LIMIT, "both services served %.2f s after the restart" % took)
                print("after the %s session: both services served %.3f s after the restart" % (how, took))
                again.stop()


class RestartAfterTCP(Restart, unittest.TestCase):
    protocol, tag = "-t", "rt"


class RestartAfterUDP(Restart, unittest.TestCase):
    CTEST = {"label": "udp"}
    protocol, tag = "-u", "ru"


# ---- Stops in each phase.

STOPS = ("SIGINT", "SIGTERM", "SIGKILL", "close")


def udp_close_in(phase):
    """A scripted UDP server that closes its control connection in phase:
    at once after the echo (counting), on the count request (request), or
    in the middle of its sending phase, before its reply (sending)."""
    def script(server, conn):
        p = Peer.on(conn)
        cmd, size = p.recv_msg()
        assert cmd == CMD_C2S, cmd
        p.send_msg(CMD_C2S, size)
        if phase == "counting":
            return
        cmd, _ = p.recv_msg()
        assert cmd == CMD_RES, cmd
        if phase == "request":
            return
        p.send_msg(CMD_RES, server.datagrams)
        cmd, size = p.recv_msg()
        assert cmd == CMD_S2C, cmd
        for _ in range(1000):
            server.udp.sendto(b"\0" * size, (CLIENT, server.port))
    return script


class Stops:
    """The server stopped, one way per case, in one phase of the client's
    first -b 1k size: a real server by a signal once its progress text shows
    the phase begun, or a scripted server that closes in it."""

    protocol = None
    tag = None       # of the two hosts a UDP case runs on
    phase = None     # the client's phase the stop falls in
    tx_kept = False  # the Tx figure was confirmed before the phase
    report = False   # the system gives a report for certain

    def setUp(self):
        self.hosts = None
        if self.protocol == "-u":
            require_root(self)
            self.hosts = enter(self, TwoHosts(self.tag))

    def server_host(self):
        return SERVER if self.hosts else "127.0.0.1"

    def client(self, port):
        where = dict(netns=self.hosts.client) if self.hosts else {}
        client = Process([self.protocol, "-b", "1k", "-p", port, self.server_host()], **where)
        self.addCleanup(client.stop)
        return client

    def stop_real(self, way, port):
        where = dict(netns=self.hosts.server) if self.hosts else {}
        server = start_server(port, (self.protocol,), **where)
        self.addCleanup(server.stop)
        client = self.client(port)
        accepted = TCP_ACCEPTED if self.protocol == "-t" else UDP_ACCEPTED
        # A progress text begins with a line feed, which completes the line
        # before it at once: the phase has begun.
        if self.phase in ("transmit", "counting", "request"):
            server.wait_for(accepted + "\n", timeout=60)
        else:
            server.wait_for(receiving(1024) + "\n", timeout=60)
        held = None
        if self.phase == "request":
            # The count request is held on the path until the client has
            # sent it; the server stops while the client waits for the reply.
            held = enter(self, Dropped(self.hosts.server, "tcp dport %d" % (port + 1)))
            wait_until("the client's count request sent",
                       lambda: tcp_send_queue(self.hosts.client, port + 1), timeout=PHASE + 30)
        server.proc.send_signal(getattr(signal, way))
        server.proc.wait(10)
        if held is not None:
            held.lift()
        return client

    def stop_scripted(self, port):
        if self.protocol == "-t":
            scripted = ScriptedServer(port, leave={"transmit": "close_while_receiving",
                                                   "receive": "close_while_sending"}[self.phase])
        else:
            scripted = ScriptedListener(port + 1, udp_close_in(self.phase), host=SERVER,
                                        netns=self.hosts.server, datagrams=True, accept_timeout=60,
                                        conn_timeout=60)
        client = self.client(port)
        client.wait(PHASE * 2 + 30)
        scripted.join()
        return client

    def test_stopped_in_the_phase(self):
        for way in STOPS:
            with self.subTest(stop=way):
                port = PORTS.take()
                client = self.stop_scripted(port) if way == "close" else self.stop_real(way, port)
                status = client.wait(PHASE * 2 + 30)
                out, err = client.out.text(), client.err.text()
                self.assertEqual(status, 0, err)
                self.assertIn(CONNECTED[self.protocol], out)
                self.assertRegex(out, TX_ONLY[self.protocol] if self.tx_kept else NO_FIGURE)
                reports = err.splitlines()
                self.assertTrue(all(GONE.match(line) for line in reports), err)
                self.assertLessEqual(len(reports), 3, err)
                if self.report:
                    self.assertTrue(reports, out)
                records = report_records(out)
                self.assertEqual(len(records), 1, records)
                self.assertTrue(records[0]["stopped_early"], records)
                self.assertIsNone(records[0]["rx_bytes_per_s"], records)
                if not self.tx_kept:
                    self.assertIsNone(records[0]["tx_bytes_per_s"], records)


class StopTCPTransmit(Stops, unittest.TestCase):
    protocol, phase, report = "-t", "transmit", True


class StopTCPReceive(Stops, unittest.TestCase):
    protocol, phase, tx_kept = "-t", "receive", True


class StopUDPCounting(Stops, unittest.TestCase):
    CTEST = {"label": "udp", "cost": 60}
    protocol, phase, tag = "-u", "counting", "sc"


class StopUDPRequest(Stops, unittest.TestCase):
    CTEST = {"label": "udp", "cost": 60}
    protocol, phase, tag = "-u", "request", "sr"


class StopUDPSending(Stops, unittest.TestCase):
    CTEST = {"label": "udp", "cost": 60}
    protocol, phase, tx_kept, tag = "-u", "sending", True, "ss"


# ---- The server's output through a pipe and into a file.

class FileText:
    """The text of a file that a process writes, read afresh on each look."""

    def __init__(self, path):
        self.path = path

    def text(self):
        with open(self.path, encoding="latin-1") as f:
            return f.read()

    def wait_for(self, pattern, timeout, start=0):
        deadline = time.monotonic() + timeout
        while True:
            text = self.text()
            at = text.find(pattern, start)
            if at >= 0:
                return at + len(pattern)
            if time.monotonic() > deadline:
                raise AssertionError("%r not in the file within %.1f s; got %r" % (pattern, timeout, text))
            time.sleep(0.01)


class Sink:
    """A server (both services) whose standard output goes into a pipe or
    a file, as under the board kit's init script, `| tee` or a container."""

    def __init__(self, test, kind, port):
        self.kind = kind
        err = tempfile.TemporaryFile()
        test.addCleanup(err.close)
        if kind == "file":
            fd, path = tempfile.mkstemp(prefix="pivra-out")
            test.addCleanup(os.unlink, path)
            with os.fdopen(fd, "w") as out:
                self.proc = subprocess.Popen(command(["-s", "-p", port]), stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err)
            self.out = FileText(path)
        else:
            self.proc = subprocess.Popen(command(["-s", "-p", port]), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err)
            self.out = Collector(self.proc.stdout.fileno())
        test.addCleanup(self.end)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        if self.kind == "pipe":
            self.out.join(5)
            self.proc.stdout.close()


class ServerOutput(unittest.TestCase):
    """Each line of the server's output is in its pipe or file within a
    second of being complete (a progress text begins with a line feed, so
    the line before is complete when the next text starts), and after a
    stop by SIGINT or SIGTERM every line printed before it is there."""
    CTEST = {"label": "cli"}

    LINE = 1.0  # seconds

    def test_lines_reach_a_pipe_and_a_file(self):
        for kind in ("pipe", "file"):
            for stop in ("SIGINT", "SIGTERM"):
                with self.subTest(output=kind, stop=stop):
                    self.run_sessions(kind, getattr(signal, stop))

    def run_sessions(self, kind, stop):
        port = PORTS.take()
        server = Sink(self, kind, port)
        out = server.out
        # Set-up may take a while under an emulator; then the lines are due.
        end = out.wait_for(BANNER, timeout=10)
        out.wait_for(TCP_LISTENING, timeout=10, start=end)
        out.wait_for(UDP_LISTENING, timeout=10, start=end)
        start = len(out.text())
        lines = TCP_ACCEPTED + receiving(1024) + sending(1024) + DONE + TCP_LISTENING

        # A TCP session, each line looked for as soon as it is complete.
        with Peer(port) as p:
            p.send_msg(CMD_C2S, 1024)
            out.wait_for(TCP_ACCEPTED + "\n", self.LINE, start)
            p.send(blocks(1024, 3))
            p.send_msg(CMD_S2C, 1024)
            out.wait_for(receiving(1024) + "\n", self.LINE, start)
            p.recv_exact(1024)
            # The reset ends the sending phase and the exchange.
            p.reset()
        out.wait_for(lines, self.LINE, start)

        # A UDP control session, the same.
        with Peer(port + 1) as p:
            p.send_msg(CMD_C2S, 1024)
            self.assertEqual(p.recv_msg(), (CMD_C2S, 1024))
            out.wait_for(UDP_ACCEPTED + "\n", self.LINE, start)
            p.send_msg(CMD_QUIT, 0)
            self.assertEqual(p.ending(), "closed")
            drop(p)
        lines += UDP_ACCEPTED + receiving(1024) + DONE + UDP_LISTENING
        out.wait_for(lines, self.LINE, start)

        # A last session, stopped at once: nothing of it was looked for.
        with Peer(port + 1) as p:
            p.send_msg(CMD_C2S, 2048)
            self.assertEqual(p.recv_msg(), (CMD_C2S, 2048))
            p.send_msg(CMD_QUIT, 0)
            self.assertEqual(p.ending(), "closed")
            drop(p)
        server.proc.send_signal(stop)
        server.proc.wait(10)
        if kind == "pipe":
            out.join(5)
        text = out.text()[start:]
        # The waiting line after the last "Done." may be the line being
        # written at the stop; every line before it is there.
        last = UDP_ACCEPTED + receiving(2048) + DONE
        self.assertIn(text, (lines + last, lines + last + UDP_LISTENING))


if __name__ == "__main__":
    unittest.main()
