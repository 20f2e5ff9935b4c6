# SPDX-License-Identifier: BSD-2-Clause
"""Shared fixture of the end-to-end tests: runs the real pivra binary (under
its emulator for a cross build), reads a server's output through a
pseudo-terminal as a user's terminal shows it, speaks raw control messages
as a scripted peer, and builds two-host networks out of namespaces.

Environment, set by CTest: PIVRA (the binary), PIVRA_EMULATOR (its
emulator command, empty for a native build), PIVRA_PORT (first of the 20
ports this test class owns).
"""
import atexit
import os
import pty
import signal
import socket
import struct
import subprocess
import threading
import time

BINARY = os.environ.get("PIVRA", "pivra")
EMULATOR = os.environ.get("PIVRA_EMULATOR", "").split()
PORT = int(os.environ.get("PIVRA_PORT", "20000"))
IN_CI = os.environ.get("CI", "") == "true"

CMD_QUIT, CMD_C2S, CMD_S2C, CMD_RES = 0, 1, 2, 3

BANNER = "\nPIVRA - Network Throughput Benchmark, Version 1.26\n"


class Ports:
    """Hands out the ports of one test class, two at a time (nPort and
    nPort + 1), so that no two servers of a class ever share a port: a
    server's port may stay in TIME_WAIT after it is gone."""

    def __init__(self, base=PORT):
        self._next = base

    def take(self):
        port = self._next
        self._next += 2
        return port


def command(args, binary=None, emulator=None, netns=None):
    """The argument vector that runs pivra with args, optionally another
    build of it (binary, emulator) and optionally inside a namespace."""
    binary = binary or BINARY
    emulator = EMULATOR if emulator is None else emulator
    prefix = ["ip", "netns", "exec", netns] if netns else []
    return prefix + list(emulator) + [binary] + [str(a) for a in args]


def run(args, timeout=120, **where):
    """Runs pivra to completion; returns the CompletedProcess (text)."""
    return subprocess.run(command(args, **where), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)


class Collector:
    """Reads a file descriptor into a growing text on a thread of its own."""

    def __init__(self, fd):
        self._fd = fd
        self._chunks = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        while True:
            try:
                data = os.read(self._fd, 65536)
            except OSError:
                data = b""
            with self._lock:
                if not data:
                    self._chunks.append(None)
                    self._changed.notify_all()
                    return
                self._chunks.append(data)
                self._changed.notify_all()

    def text(self):
        with self._lock:
            data = b"".join(c for c in self._chunks if c is not None)
        return data.decode("latin-1").replace("\r\n", "\n")

    def closed(self):
        with self._lock:
            return bool(self._chunks) and self._chunks[-1] is None

    def wait_for(self, pattern, timeout=30.0, start=0):
        """Waits until pattern appears at or after offset start; returns
        the offset just past it. Fails with the text seen so far."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                data = b"".join(c for c in self._chunks if c is not None)
                text = data.decode("latin-1").replace("\r\n", "\n")
                at = text.find(pattern, start)
                if at >= 0:
                    return at + len(pattern)
                left = deadline - time.monotonic()
                if left <= 0 or (self._chunks and self._chunks[-1] is None):
                    raise AssertionError("%r not seen within %.0f s; got %r"
                                         % (pattern, timeout, text[-2000:]))
                self._changed.wait(min(left, 0.5))

    def join(self, timeout=10.0):
        self._thread.join(timeout)


_LIVE = set()


@atexit.register
def _stop_leftovers():
    # A test that failed before its clean-up ran must not leave a server
    # holding its ports for the tests that follow.
    for process in list(_LIVE):
        process.stop()


class Process:
    """A pivra process whose standard output is a pseudo-terminal (so a
    server's unflushed progress texts show line by line, as on a user's
    terminal) and whose error stream is a pipe."""

    def __init__(self, args, **where):
        master, slave = pty.openpty()
        # No echo and no output translation on our side of the terminal.
        self.proc = subprocess.Popen(command(args, **where), stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=subprocess.PIPE,
                                     start_new_session=True)
        os.close(slave)
        self.out = Collector(master)
        self.err = Collector(self.proc.stderr.fileno())
        self._master = master
        _LIVE.add(self)

    def wait_for(self, pattern, timeout=30.0, start=0):
        return self.out.wait_for(pattern, timeout, start)

    def wait(self, timeout=120.0):
        """Waits for the process to end by itself; returns its status."""
        status = self.proc.wait(timeout)
        self.out.join()
        self.err.join()
        return status

    def interrupt(self, timeout=20.0):
        """Sends SIGINT (as Ctrl-C would) and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def stop(self):
        _LIVE.discard(self)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.out.join(2)
        self.err.join(2)
        try:
            os.close(self._master)
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_server(port, extra=(), wait_lines=None, **where):
    """Starts `pivra -s <extra> -p port` and waits until its listeners
    print their waiting lines (by default those its options imply)."""
    server = Process(["-s", *extra, "-p", port], **where)
    if wait_lines is None:
        wait_lines = []
        if "-u" not in extra:
            wait_lines.append("TCP server listening.")
        if "-t" not in extra:
            wait_lines.append("UDP server listening.")
    deadline = time.monotonic() + 60
    for line in wait_lines:
        while True:
            try:
                server.wait_for(line + "\n", timeout=0.5)
                break
            except AssertionError:
                # A listener that cannot bind leaves the process idling;
                # say why at once instead of waiting out the minute.
                err = server.err.text()
                if "bind(): " in err or "bind(STREAM): " in err or time.monotonic() > deadline:
                    server.stop()
                    raise AssertionError("server did not start: %r %r"
                                         % (server.out.text(), server.err.text()))
    if "-t" not in extra:
        _wait_udp_bound(server, (int(port) + 1) & 0xFFFF, where.get("netns"), deadline)
    return server


def _wait_udp_bound(server, port, netns, deadline):
    """The UDP receiver sets up beside the control server, which may print
    its waiting line first; datagrams sent before the bind are lost. Waits
    until the port is bound (by the receiver, or by a test that took it)."""
    probe = (["ip", "netns", "exec", netns] if netns else []) + \
        ["ss", "-Hlun", "sport = :%d" % port]
    while not subprocess.run(probe, capture_output=True, text=True, timeout=30).stdout.strip():
        if "bind(DGRAM)" in server.err.text():
            return
        if time.monotonic() > deadline:
            server.stop()
            raise AssertionError("UDP port %d never bound: %r" % (port, server.err.text()))
        time.sleep(0.05)


def message(cmd, data):
    return struct.pack(">II", cmd & 0xFFFFFFFF, data & 0xFFFFFFFF)


class Peer:
    """A scripted peer that speaks raw bytes on one TCP connection."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def send(self, data):
        self.sock.sendall(data)

    def send_msg(self, cmd, data):
        self.sock.sendall(message(cmd, data))

    def recv_exact(self, count):
        """Reads exactly count bytes; fails on a premature end."""
        chunks, got = [], 0
        while got < count:
            chunk = self.sock.recv(count - got)
            if not chunk:
                raise AssertionError("stream ended after %d of %d bytes" % (got, count))
            chunks.append(chunk)
            got += len(chunk)
        return b"".join(chunks)

    def recv_msg(self):
        return struct.unpack(">II", self.recv_exact(8))

    def at_end(self, timeout=10.0):
        """True when the server closes the connection within timeout with
        no further byte; raises if bytes arrive instead."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except (ConnectionResetError, socket.timeout):
            return False
        if data:
            raise AssertionError("unexpected data %r" % data)
        return True

    def reset(self):
        """Closes with a reset (SO_LINGER 0) instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def count(peer):
    """The server's count now; CMD_RES resets nothing."""
    peer.send_msg(CMD_RES, 0)
    cmd, counted = peer.recv_msg()
    assert cmd == CMD_RES, cmd
    return counted


def count_until(peer, want, timeout=20.0):
    """Asks for the server's count until it reaches want (the receiver
    thread may not have taken in the last datagram yet) or the time is
    up; returns the last count."""
    deadline = time.monotonic() + timeout
    while True:
        counted = count(peer)
        if counted >= want or time.monotonic() > deadline:
            return counted
        time.sleep(0.01)


def udp_counters(netns):
    """The kernel's UDP counters of one namespace: datagrams read by
    programs (InDatagrams, counted as each is read) and datagrams sent
    (OutDatagrams)."""
    text = subprocess.run(["ip", "netns", "exec", netns, "cat", "/proc/net/snmp"],
                          check=True, capture_output=True, text=True, timeout=30).stdout
    names, values = [line.split()[1:] for line in text.splitlines() if line.startswith("Udp:")]
    counters = dict(zip(names, map(int, values)))
    return counters["InDatagrams"], counters["OutDatagrams"]


def loss(sent, received):
    """The loss figure as both ends compute it."""
    if sent == 0 or received >= sent:
        return 0
    return (sent - received) * 100 // sent


def require_root(test):
    """Network namespaces need root. In CI (always root) the tests must
    run; elsewhere they are skipped with a reason."""
    if os.geteuid() != 0:
        if IN_CI:
            test.fail("CI must run the namespace tests as root")
        test.skipTest("network namespaces need root")


class TwoHosts:
    """Two network namespaces joined by a veth pair: the server at
    198.18.0.1 and the client at 198.18.0.2, made and removed by the test.
    Namespaces are private, so every test may use the same addresses."""

    SERVER_ADDR = "198.18.0.1"
    CLIENT_ADDR = "198.18.0.2"

    def __init__(self, tag):
        stem = "pv%d%s" % (os.getpid(), tag)
        self.server = stem + "s"
        self.client = stem + "c"
        self._veth = "v%d%s" % (os.getpid() % 100000, tag)

    def _ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    def __enter__(self):
        try:
            self._ip("netns", "add", self.server)
            self._ip("netns", "add", self.client)
            a, b = self._veth + "a", self._veth + "b"
            self._ip("link", "add", a, "type", "veth", "peer", "name", b)
            self._ip("link", "set", a, "netns", self.server)
            self._ip("link", "set", b, "netns", self.client)
            for ns, dev, addr in ((self.server, a, self.SERVER_ADDR),
                                  (self.client, b, self.CLIENT_ADDR)):
                self._ip("-n", ns, "link", "set", "lo", "up")
                self._ip("-n", ns, "addr", "add", addr + "/30", "dev", dev)
                self._ip("-n", ns, "link", "set", dev, "up")
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for ns in (self.server, self.client):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)

    # ---- Shaping, for tests of slow links.

    def devices(self):
        """The veth ends: the server's and the client's."""
        return self._veth + "a", self._veth + "b"

    def shape(self, rate_bits, burst=4096, latency="10s"):
        """Paces both directions with a token bucket of rate_bits per
        second. tbf charges each frame from its Ethernet header on (no
        preamble, gap or check sequence); its queue holds latency's worth
        of traffic, more than a sender's buffers, so nothing is dropped."""
        for ns, dev in zip((self.server, self.client), self.devices()):
            subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf",
                            "rate", "%dbit" % rate_bits, "burst", str(burst), "latency", latency],
                           check=True, capture_output=True, timeout=30)
