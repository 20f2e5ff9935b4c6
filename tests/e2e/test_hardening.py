# SPDX-License-Identifier: BSD-2-Clause
"""The servers and clients against what a peer, a launcher or the
environment can do to hold, flood or quietly disable them: peers that
trickle, a parent that leaks descriptors, phases that overlap, stray
signals, an odd signal mask or environment, a failing accept.
"""
import ctypes
import os
import platform
import resource
import signal
import socket
import sys
import threading
import time
import unittest

import pivra_test as pt
from pivra_test import (CMD_C2S, CMD_QUIT, CMD_S2C, DONE, TCP_LISTENING, UDP_ACCEPTED, Peer, ending,
                        message, program_pid, tcp_exchange, udp_exchange, wait_count,
                        wait_for_receiver)

# CTest: an entry per class (tests/e2e/entries.py).
CTEST = {"label": "hostile"}

PORTS = pt.Ports()


def start(test, extra=(), **kwargs):
    port = PORTS.take()
    server = pt.start_server(port, extra, **kwargs)
    test.addCleanup(server.stop)
    return port, server


# A launcher that leaks descriptors 3 and up to its program.
LEAKED = 1100
LEAK_AND_EXEC = """
import os, sys
for _ in range(int(sys.argv[1])):
    os.set_inheritable(os.open(os.devnull, os.O_RDONLY), True)
os.execvp(sys.argv[2], sys.argv[2:])
"""


class HighDescriptors(unittest.TestCase):
    """A server started by a parent that leaks descriptors gets its
    listening sockets above 1023, where select cannot look."""

    def test_listeners_above_1023_serve(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < LEAKED + 100:
            self.fail("the hard descriptor limit %d is too low for this test" % hard)
        # The parent's raised limit is inherited by the launcher and the server.
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, LEAKED + 100), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        launcher = [sys.executable, "-c", LEAK_AND_EXEC, str(LEAKED)] + pt.EMULATOR
        port, server = start(self, emulator=launcher)
        pid = program_pid(server)
        sockets = [int(fd) for fd in os.listdir("/proc/%d/fd" % pid)
                   if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")]
        self.assertTrue(sockets and min(sockets) > 1023, sockets)
        tcp_exchange(port)
        wait_for_receiver(port + 1)
        udp_exchange(port + 1)
        self.assertEqual(server.err.text(), "")


def read_stream(sock, size, pace=None, bound=30.0):
    """Reads a block stream of size-byte blocks up to its end-marker block;
    pace (seconds per 8 KiB read) makes a slow reader. Fails when the
    stream has not ended after bound seconds."""
    deadline = time.monotonic() + bound
    offset = 0
    while True:
        if time.monotonic() > deadline:
            raise AssertionError("the sending phase still runs after %.0f s" % bound)
        chunk = sock.recv(min(8192, size - offset % size))
        if not chunk:
            raise AssertionError("stream ended before its end marker")
        if offset % size == 0 and chunk[0] != 0:
            rest = size - len(chunk)
            while rest:
                got = sock.recv(rest)
                if not got:
                    raise AssertionError("end-marker block cut short")
                rest -= len(got)
            return
        offset += len(chunk)
        if pace:
            time.sleep(pace)


class OverlappingPhases(unittest.TestCase):
    """A TCP sending phase to a slow reader, still inside a blocking send,
    beside a UDP peer that asks for sending phases back to back: each new
    UDP phase must not hide the alarm from the TCP phase."""

    def test_slow_tcp_reader_beside_udp_sender(self):
        port, server = start(self)
        wait_for_receiver(port + 1)
        done = threading.Event()
        udp_error = []

        def ask_back_to_back():
            try:
                with Peer(port + 1, timeout=30) as udp:
                    while not done.is_set():
                        udp.send_msg(CMD_S2C, 1024)
                        udp.recv_msg()
                    udp.send_msg(CMD_QUIT, 0)
                    ending(udp)
            except Exception as exc:  # reported by the test thread
                udp_error.append(exc)

        asker = threading.Thread(target=ask_back_to_back, daemon=True)
        asker.start()
        server.wait_for(UDP_ACCEPTED + "\nSending to client")
        time.sleep(1)  # the TCP phase starts a second into a UDP phase
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(60)
        sock.connect(("127.0.0.1", port))
        try:
            sock.sendall(message(CMD_S2C, 65536))
            began = time.monotonic()
            read_stream(sock, 65536, pace=0.01)
            took = time.monotonic() - began
            sock.sendall(message(CMD_QUIT, 0))
        finally:
            done.set()
            sock.close()
        asker.join(30)
        self.assertEqual(udp_error, [])
        # Six seconds, the block under way and what the buffers held.
        self.assertGreater(took, 5.5)
        self.assertLess(took, 10.5)
        self.assertEqual(server.err.text(), "")


SYS_TGKILL = {"x86_64": 234, "i686": 270, "i386": 270, "aarch64": 131}


def tgkill(pid, tid, sig):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(SYS_TGKILL[platform.machine()], pid, tid, sig) != 0:
        raise OSError(ctypes.get_errno(), "tgkill")


def signal_each_thread(pid, sig=signal.SIGALRM):
    tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    for tid in tids:
        tgkill(pid, tid, sig)
    return tids


class SignalEachThread(unittest.TestCase):
    """SIGALRM sent to each thread of a server, idle and in the middle of
    a phase: no listener ends, and no phase ends before its time."""

    def test_both_services_survive(self):
        port, server = start(self)
        pid = program_pid(server)
        wait_for_receiver(port + 1)
        # Main and the three server threads; a sanitizer may add its own.
        self.assertGreaterEqual(len(signal_each_thread(pid)), 4)
        tcp_exchange(port)
        udp_exchange(port + 1)

        with Peer(port) as peer:
            peer.send_msg(CMD_C2S, 1024)
            peer.send(bytes(512))
            signal_each_thread(pid)
            peer.send(bytes(512) + b"\x01" + bytes(1023))
            peer.send_msg(CMD_S2C, 1024)
            began = time.monotonic()
            peer.recv_exact(1024)
            signal_each_thread(pid)
            read_stream(peer.sock, 1024)
            took = time.monotonic() - began
            peer.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(peer), "closed")
        self.assertGreater(took, 5.5)
        self.assertLess(took, 10.5)

        signal_each_thread(pid)
        tcp_exchange(port)
        udp_exchange(port + 1)
        self.assertIsNone(server.proc.poll())
        self.assertEqual(server.err.text(), "")


class Launch(unittest.TestCase):
    """What the launcher leaves behind must not change what the program
    does: a blocked SIGALRM, POSIXLY_CORRECT, a -p value above 32 bits."""

    def test_sigalrm_blocked_by_the_launcher(self):
        old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        try:
            port, server = start(self, ("-t",))
            client = pt.run(["-t", "-b", "1k", "-p", port, "127.0.0.1"], timeout=60)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
        self.assertEqual(client.returncode, 0)
        self.assertEqual(len(pt.result_lines(client.stdout)), 1, client.stdout)
        self.assertEqual(client.stderr, "")
        server.wait_for(DONE)

    def test_posixly_correct_still_takes_options_after_the_operand(self):
        port = PORTS.take()  # nobody listens here
        os.environ["POSIXLY_CORRECT"] = "1"
        try:
            client = pt.run(["127.0.0.1", "-t", "-p", port], timeout=30)
        finally:
            del os.environ["POSIXLY_CORRECT"]
        self.assertEqual(client.returncode, 0)
        self.assertEqual(client.stderr, "connect(): Connection refused\n")

    def test_port_above_32_bits_keeps_the_low_32(self):
        port = PORTS.take()
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", port))
            listener.listen(1)
            listener.settimeout(30)
            client = pt.Process(["-t", "-b", "1", "-p", port + 2**32, "127.0.0.1"])
            self.addCleanup(client.stop)
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)
                self.assertEqual(conn.recv(8), message(CMD_C2S, 1))
        self.assertEqual(client.wait(30), 0)


class Floods(unittest.TestCase):
    """A data phase reports a failing call once for each distinct error."""

    def test_udp_server_oversize_request_reports_once(self):
        port, server = start(self, ("-u",))
        wait_for_receiver(port + 1)
        with Peer(port + 1) as peer:
            peer.send_msg(CMD_S2C, 65536)
            cmd, passes = peer.recv_msg()
            # Every failed datagram still counts as sent.
            self.assertGreater(passes, 1000)
            peer.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(peer), "closed")
        server.wait_for(DONE)
        self.assertEqual(server.err.text(), "sendto(): Message too long\n")
        udp_exchange(port + 1)


EMFILE_REPORT = "accept(): Too many open files\n"


def starve(pid):
    """Lowers the process's descriptor limit to the descriptors it holds,
    so that its next accept fails; returns the limits to put back."""
    open_fds = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    lowest_free = min(set(range(len(open_fds) + 1)) - open_fds)
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
    return limits


def cpu_seconds(pid):
    """The CPU time all threads of the process have used, user and system."""
    with open("/proc/%d/stat" % pid) as f:
        # Fields 14 and 15 of the line; the name in parentheses may hold blanks.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class AcceptFails(unittest.TestCase):
    """Out of descriptors, accept fails at once as long as a client waits:
    one report, a second's pause between tries, one waiting line."""

    def test_accept_backs_off_and_recovers(self):
        port, server = start(self, ("-t",))
        pid = program_pid(server)
        open_fds = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
        lowest_free = min(set(range(len(open_fds) + 1)) - open_fds)
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
        with Peer(port) as peer:
            server.err.wait_for("accept(): Too many open files\n", timeout=10)
            # Bounded look at what a spinning listener would do meanwhile.
            time.sleep(3)
            self.assertEqual(server.err.text(), "accept(): Too many open files\n")
            self.assertEqual(server.out.text().count(TCP_LISTENING.rstrip("\n")), 1)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
            peer.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(peer), "closed")
        server.wait_for(DONE + TCP_LISTENING)
        tcp_exchange(port)
        self.assertEqual(server.err.text(), "accept(): Too many open files\n")


class AcceptStarved(unittest.TestCase):
    """A listener out of descriptors waits between its tries instead of
    spinning on the client in its backlog, and each run of failures, one
    after another with a client served between, is reported."""

    def test_starved_listener_uses_no_cpu(self):
        port, server = start(self, ("-t",))
        pid = program_pid(server)
        limits = starve(pid)
        with Peer(port) as peer:
            server.err.wait_for(EMFILE_REPORT, timeout=10)
            began, used = time.monotonic(), cpu_seconds(pid)
            # The window over which the CPU time is measured: a spinning
            # listener takes a whole core, one that waits a second between
            # tries next to nothing.
            time.sleep(3)
            used = cpu_seconds(pid) - used
            span = time.monotonic() - began
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
            peer.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(peer), "closed")
            peer.reset()  # no TIME_WAIT left on the server's port
        self.assertLess(used, span / 10, "%.2f s of CPU in %.2f s out of descriptors" % (used, span))
        server.wait_for(DONE + TCP_LISTENING)
        self.assertEqual(server.err.text(), EMFILE_REPORT)

    def test_each_starvation_after_a_served_client_is_reported(self):
        port, server = start(self, ("-t",))
        pid = program_pid(server)
        for starvation in (1, 2):
            with self.subTest(starvation=starvation):
                limits = starve(pid)
                with Peer(port) as peer:
                    wait_count(server.err, EMFILE_REPORT, starvation, timeout=10)
                    resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
                    peer.send_msg(CMD_QUIT, 0)
                    self.assertEqual(ending(peer), "closed")
                    peer.reset()
                wait_count(server.out, DONE + TCP_LISTENING, starvation)
        tcp_exchange(port)
        self.assertEqual(server.err.text(), EMFILE_REPORT * 2)
