# SPDX-License-Identifier: BSD-2-Clause
"""The servers and clients against what a peer, a launcher or the
environment can do to hold, flood or quietly disable them: peers that
trickle, a parent that leaks descriptors, phases that overlap, stray
signals, an odd signal mask or environment, a failing accept.
"""
import ctypes
import os
import platform
import re
import resource
import select
import signal
import socket
import sys
import threading
import time
import unittest

import pivra_test as pt
from pivra_test import CMD_C2S, CMD_QUIT, CMD_S2C, Peer, message
from test_hostile import ending, program_pid, tcp_exchange, udp_exchange, wait_count, wait_for_receiver

PORTS = pt.Ports()

IDLE = 60      # the servers' limit for a whole control message or block
STEP = 10      # a trickling peer's pause between bytes: far below the limit
DONE = "\nDone.\n"
TIMED_OUT = "recv(): Resource temporarily unavailable\n"
RESULT = re.compile(r"^Packet size +\S+ bytes:  \d+ K?Byte/s Tx,  \d+ K?Byte/s Rx\.$", re.M)


def start(test, extra=(), **kwargs):
    port = PORTS.take()
    server = pt.start_server(port, extra, **kwargs)
    test.addCleanup(server.stop)
    return port, server


def trickle(peer, data, step=STEP, bound=IDLE + 40):
    """Sends data one byte every step seconds, the first at once, until the
    server closes the connection; returns the seconds that took, or fails
    when the server still holds it after bound seconds."""
    began = time.monotonic()
    due = began
    sent = 0
    while time.monotonic() - began < bound:
        if sent < len(data) and time.monotonic() >= due:
            try:
                peer.send(data[sent:sent + 1])
            except (BrokenPipeError, ConnectionResetError):
                return time.monotonic() - began
            sent += 1
            due += step
        wait = max(0.0, min(due - time.monotonic(), 1.0))
        if select.select([peer.sock], [], [], wait)[0]:
            try:
                if peer.sock.recv(1) == b"":
                    return time.monotonic() - began
            except ConnectionResetError:
                return time.monotonic() - began
            raise AssertionError("the server sent a byte to a trickling peer")
    raise AssertionError("the server held a trickling peer for %.0f s" % bound)


class Trickle:
    """A peer that sends a byte every STEP seconds defeats a limit per call;
    the limit counts from the moment the server began to wait for the
    message or block, and the next client is served afterwards."""

    extra = ()
    aux = 0            # 1 for the UDP server's control port

    def assert_trickle_given_up(self, prefix, unit, errors=""):
        port, server = start(self, self.extra)
        with Peer(port + self.aux) as peer:
            if prefix:
                peer.send(prefix)
            held = trickle(peer, unit)
            self.assertGreater(held, IDLE - 5)
            self.assertLess(held, IDLE + 15)
        with Peer(port + self.aux) as after:
            after.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(after), "closed")
        wait_count(server.out, DONE, 2)
        if errors:
            server.err.wait_for(errors, timeout=10)
        self.assertEqual(server.err.text(), errors)


class TrickleTCPMessage(Trickle, unittest.TestCase):
    extra = ("-t",)

    def test_message_trickled(self):
        self.assert_trickle_given_up(b"", message(CMD_C2S, 1024)[:7])


class TrickleUDPMessage(Trickle, unittest.TestCase):
    extra = ("-u",)
    aux = 1

    def test_message_trickled(self):
        self.assert_trickle_given_up(b"", message(CMD_C2S, 1024)[:7])


class TrickleTCPBlock(Trickle, unittest.TestCase):
    extra = ("-t",)

    def test_slow_but_steady_block_is_served(self):
        # 64 KiB over eight seconds: a slow link, not a hostile one.
        port, server = start(self, self.extra)
        with Peer(port) as peer:
            peer.send_msg(CMD_C2S, 65536)
            block = bytes(65536)
            for at in range(0, 65536, 4096):
                peer.send(block[at:at + 4096])
                time.sleep(0.5)
            peer.send(b"\x01" + bytes(65535) + message(CMD_QUIT, 0))
            self.assertEqual(ending(peer), "closed")
        server.wait_for("packet size 64k ... " + DONE)
        self.assertEqual(server.err.text(), "")

    def test_block_trickled(self):
        self.assert_trickle_given_up(message(CMD_C2S, 1024) + bytes(1024), bytes(100), errors=TIMED_OUT)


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
        server.wait_for("UDP connection established ... \nSending to client")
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
        self.assertEqual(len(RESULT.findall(client.stdout)), 1, client.stdout)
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
            self.assertEqual(server.out.text().count("TCP server listening."), 1)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
            peer.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(peer), "closed")
        server.wait_for(DONE + "TCP server listening.\n")
        tcp_exchange(port)
        self.assertEqual(server.err.text(), "accept(): Too many open files\n")
