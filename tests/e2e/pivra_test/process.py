# SPDX-License-Identifier: BSD-2-Clause
"""The pivra processes of a test and their output: a server's standard
output read through a pseudo-terminal as a user's terminal shows it, error
streams kept whole or, where a phase can report millions of failed calls,
tallied; the clean-up of whatever a failed test left running; and what
the kernel shows of a running program.

Environment, set by CTest: PIVRA (the binary), PIVRA_EMULATOR (its
emulator command, empty for a native build).
"""
import array
import atexit
import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from .netns import Ports, netns_prefix
from .texts import DONE, TCP_ACCEPTED

BINARY = os.environ.get("PIVRA", "pivra")
EMULATOR = os.environ.get("PIVRA_EMULATOR", "").split()


def command(args, binary=None, emulator=None, netns=None):
    """The argument vector that runs pivra with args, optionally another
    build of it (binary, emulator) and optionally inside a namespace."""
    binary = binary or BINARY
    emulator = EMULATOR if emulator is None else emulator
    return netns_prefix(netns) + list(emulator) + [binary] + [str(a) for a in args]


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
        os.set_blocking(fd, False)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        # Bytes are read and kept under the lock, so that settle() can tell
        # from an empty pipe that everything written has been kept.
        while True:
            select.select([self._fd], [], [])
            with self._lock:
                try:
                    data = os.read(self._fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._chunks.append(None)
                    self._changed.notify_all()
                    return
                self._chunks.append(data)
                self._changed.notify_all()

    def settle(self, timeout=30.0):
        """Waits until everything written to the descriptor so far is in
        the text: a stream read apart from another (a server's error pipe
        beside its terminal) may lag behind what the other has shown."""
        pending = array.array("i", [0])
        deadline = time.monotonic() + timeout
        with self._lock:
            while not (self._chunks and self._chunks[-1] is None):
                try:
                    fcntl.ioctl(self._fd, termios.FIONREAD, pending)
                except OSError:
                    return
                if pending[0] == 0:
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d bytes still unread after %.0f s" % (pending[0], timeout))
                self._changed.wait(min(left, 0.5))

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


def wait_count(collector, pattern, count, timeout=30.0):
    """Waits until pattern has appeared count times in what collector read."""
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


class ErrorTally:
    """Reads an error stream on a thread of its own, keeping its first 64 KB
    and its last lines and counting its lines: a peer that goes away in a
    sending phase makes pivra report millions of failed sends."""

    KEEP = 1 << 16

    def __init__(self, fd):
        self._fd = fd
        self._head = bytearray()
        self._tail = b""
        self._ended = False
        self.lines = 0
        self._changed = threading.Condition()
        os.set_blocking(fd, False)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        # Bytes are read and counted under the lock, so that settle() can
        # tell from an empty pipe that everything written has been counted.
        while True:
            select.select([self._fd], [], [])
            with self._changed:
                try:
                    data = os.read(self._fd, 1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._ended = True
                    self._changed.notify_all()
                    return
                self.lines += data.count(b"\n")
                if len(self._head) < self.KEEP:
                    self._head += data[:self.KEEP - len(self._head)]
                self._tail = (self._tail + data)[-4096:]
                self._changed.notify_all()

    def settle(self, timeout=30.0):
        """Waits until everything written to the stream so far is counted."""
        pending = array.array("i", [0])
        deadline = time.monotonic() + timeout
        with self._changed:
            while not self._ended:
                fcntl.ioctl(self._fd, termios.FIONREAD, pending)
                if pending[0] == 0:
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("error stream still full after %.0f s" % timeout)
                self._changed.wait(min(left, 0.5))

    def text(self):
        """The first 64 KB."""
        with self._changed:
            return self._head.decode("latin-1")

    def sample(self):
        """The complete lines of the first and the last 4 KB."""
        with self._changed:
            head = self._head[:4096].decode("latin-1")
            tail = self._tail.decode("latin-1")
        head_lines = head.split("\n")[:-1]
        tail_lines = tail.split("\n")[1:-1] if len(tail) == 4096 else tail.split("\n")[:-1]
        return head_lines + tail_lines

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
    terminal) and whose error stream is a pipe, kept whole by a Collector
    or, with tally, counted by an ErrorTally. Both are read by hand, not
    with pexpect: its child has one terminal for both streams, and its
    buffer gives up what it matched, where the tests look back at the
    whole text by offset."""

    def __init__(self, args, tally=False, **where):
        master, slave = pty.openpty()
        # No echo and no output translation on our side of the terminal.
        self.proc = subprocess.Popen(command(args, **where), stdin=subprocess.DEVNULL,
                                     stdout=slave, stderr=subprocess.PIPE,
                                     start_new_session=True)
        os.close(slave)
        self.out = Collector(master)
        self.err = (ErrorTally if tally else Collector)(self.proc.stderr.fileno())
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


def start_server(port, extra=(), wait_lines=None, tally=False, **where):
    """Starts `pivra -s <extra> -p port` and waits until its listeners
    print their waiting lines (by default those its options imply)."""
    server = Process(["-s", *extra, "-p", port], tally=tally, **where)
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
    probe = netns_prefix(netns) + ["ss", "-Hlun", "sport = :%d" % port]
    while not subprocess.run(probe, capture_output=True, text=True, timeout=30).stdout.strip():
        if "bind(DGRAM)" in server.err.text():
            return
        if time.monotonic() > deadline:
            server.stop()
            raise AssertionError("UDP port %d never bound: %r" % (port, server.err.text()))
        time.sleep(0.05)


def _run_delay(pid):
    """Nanoseconds the kernel has kept pid's main thread waiting for a
    processor while it could have run (its schedstat run delay)."""
    with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
        return int(f.read().split()[1])


def fill_pipe(path, byte=b"\0"):
    """Fills the pipe that path (a /proc descriptor link) leads to, so that
    its writer stops in its next write. Filled through an open file
    description of its own, so that the writer's stays blocking; closed at
    once, so that the writer's end is still the pipe's only one."""
    filler = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, byte)
    except BlockingIOError:
        pass
    finally:
        os.close(filler)


def run_held_back(args, hold_at, timeout=120, **where):
    """Runs pivra to completion as run() does, and measures how long the
    machine kept its main thread waiting for a processor from the moment
    it printed the text after hold_at to its end. Its standard output is a
    pipe that the test fills once hold_at has appeared, so that the program
    stops in its next write until the test has read its run delay; a
    measure of the rest of the run, not of what came before. Returns the
    CompletedProcess and those seconds."""
    out_r, out_w = os.pipe()
    fcntl.fcntl(out_w, fcntl.F_SETPIPE_SZ, 4096)
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(command(args, **where), stdin=subprocess.DEVNULL, stdout=out_w, stderr=err)
        os.close(out_w)
        deadline = time.monotonic() + timeout
        out, held_from, ended = b"", None, False

        def read_some(wait):
            nonlocal out, ended
            if select.select([out_r], [], [], wait)[0]:
                data = os.read(out_r, 65536)
                ended = not data
                out += data

        try:
            while not ended:
                if time.monotonic() > deadline:
                    raise AssertionError("pivra %r still running after %d s: %r" % (args, timeout, out))
                if held_from is None and hold_at.encode() in out:
                    fill_pipe("/proc/%d/fd/1" % proc.pid)
                    # Held once its main thread waits to write; if it ends
                    # instead, there is nothing more to measure.
                    while proc.poll() is None:
                        try:
                            with open("/proc/%d/task/%d/wchan" % (proc.pid, proc.pid)) as f:
                                if "pipe_write" in f.read():
                                    break
                        except OSError:
                            break
                        if time.monotonic() > deadline:
                            raise AssertionError("pivra %r never wrote after %r" % (args, hold_at))
                        time.sleep(0.005)
                    try:
                        held_from = _run_delay(proc.pid)
                    except OSError:
                        held_from = 0
                    held_to = held_from
                if held_from is not None:
                    try:
                        held_to = _run_delay(proc.pid)
                    except OSError:
                        pass
                read_some(0.02)
            status = proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(out_r)
        err.seek(0)
        done = subprocess.CompletedProcess(proc.args, status, out.replace(b"\0", b"").decode("latin-1"),
                                           err.read().decode("latin-1"))
    if held_from is None:
        raise AssertionError("pivra %r never printed %r: %r" % (args, hold_at, done.stdout))
    return done, (held_to - held_from) / 1e9


def run_client(args, timeout=300):
    """Runs a pivra client to completion; returns its status, its standard
    output and the tally of its error stream."""
    proc = subprocess.Popen(command(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Collector(proc.stdout.fileno())
    err = ErrorTally(proc.stderr.fileno())
    try:
        status = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("client still running after %d s: %r" % (timeout, out.text()))
    out.join()
    err.join()
    proc.stdout.close()
    proc.stderr.close()
    return status, out.text(), err


class ServerTest(unittest.TestCase):
    """One server per test; `cursor` is the offset in its output up to which
    every connection so far has been accounted for, `accepted` the text
    with which the server takes the connections the test counts."""

    extra = ()
    accepted = TCP_ACCEPTED
    ports = Ports()

    def start(self, extra=None, **where):
        self.port = self.ports.take()
        self.server = start_server(self.port, self.extra if extra is None else extra, **where)
        self.addCleanup(self.server.stop)
        self.cursor = 0

    def assert_errors(self, expected, start=0):
        """The server's error stream from start on is expected; its pipe is
        read apart from the terminal, so a report may arrive a little later,
        and whatever the server wrote before it is taken in first."""
        if expected:
            self.server.err.wait_for(expected, timeout=10, start=start)
        self.server.err.settle()
        self.assertEqual(self.server.err.text()[start:], expected)

    def next_connection(self, timeout=30.0):
        """Waits until the server has finished the next connection; returns
        what it printed between its accepted text and "Done."."""
        end = self.server.wait_for(DONE, timeout=timeout, start=self.cursor)
        text = self.server.out.text()
        at = text.index(self.accepted, self.cursor)
        self.cursor = end
        return text[at + len(self.accepted):end - len(DONE)]


# ---- The program's process as the kernel sees it.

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
    binary = os.path.basename(BINARY)
    while True:
        named = [c for c in _children(pid) if any(os.path.basename(a) == binary for a in _cmdline(c))]
        if not named:
            return pid
        pid = named[0]


def traced(calls, path, emulator=None):
    """The emulator argument of command() that runs pivra (under its own
    emulator, if any) beneath strace, which writes each call named in calls,
    of every thread, to path: only those calls stop the program, so its
    data loops keep their pace."""
    emulator = EMULATOR if emulator is None else emulator
    # LeakSanitizer cannot run under ptrace: a sanitized build's leak check
    # would end the traced program with a failure of its own.
    no_leak_check = "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")
    return ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=" + ",".join(calls),
            "-e", "signal=none", "-E", no_leak_check, "-o", path] + list(emulator)


_TRACED_CALL = re.compile(r"^(?:\d+ +)?(\w+)\((.*)$")


def traced_calls(path):
    """The calls that strace wrote to path, in order, as (name, text after
    the opening parenthesis); a call that another thread's interrupted is
    listed once, where it began, with the text it began with."""
    with open(path) as f:
        return [m.groups() for m in map(_TRACED_CALL.match, f) if m is not None]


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
