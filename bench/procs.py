# SPDX-License-Identifier: BSD-2-Clause
"""Processes and network namespaces of the benchmark: every tool is started
here as a direct child, bounded in time, sampled for its peak memory while
it runs and stopped by its own PID; fresh loopback ports for each run; and
the two hosts that the UDP runs need.

Loopback ports used: 14000..14999 (timed runs), 15000..15999 (counted runs).
"""

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

# The namespaces are the end-to-end tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
from pivra_test import netns  # noqa: E402

RUN_LIMIT = 60.0       # a client that takes longer than this is stopped
PORT_BASE = 14000      # loopback ports of the timed runs: 14000..14999
PORT_SPAN = 1000
SERVER_ADDR = netns.TwoHosts.SERVER_ADDR
CLIENT_ADDR = netns.TwoHosts.CLIENT_ADDR
CLONE_NEWNET = 0x40000000

started = []           # PIDs of every process started here and not yet reaped
PIN = {}               # role ("client", "server") -> CPU, with --pin

libc = ctypes.CDLL(None, use_errno=True)


def child_setup(netns, role):
    """A pre-exec hook that moves the child into a named network namespace
    and onto its role's CPU, so the tool itself (not a wrapper like
    `ip netns exec` or `taskset`) is the child and its own accounting is
    what wait4 returns."""
    cpu = PIN.get(role)
    if netns is None and cpu is None:
        return None
    path = netns and "/run/netns/" + netns

    def hook():
        if path:
            fd = os.open(path, os.O_RDONLY)
            if libc.setns(fd, CLONE_NEWNET) != 0:
                os._exit(126)
            os.close(fd)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
    return hook


class Proc:
    """One started tool: its PID, its output file and, once reaped, its
    CPU seconds and peak resident memory."""

    def __init__(self, cmd, netns=None, role="client", env=None):
        self.cmd = cmd
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.popen = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
                                      preexec_fn=child_setup(netns, role), env=env)
        self.pid = self.popen.pid
        started.append(self.pid)
        self.status = None
        self.cpu = 0.0
        self.hwm_kib = 0

    def sample_memory(self):
        # wait4's ru_maxrss would include the forking Python's pages, so the
        # peak is read from the program's own address space while it runs.
        if self.status is not None:
            return
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
        except OSError:
            pass

    def poll(self):
        self.sample_memory()
        pid, status, usage = os.wait4(self.pid, os.WNOHANG)
        if pid == 0:
            return False
        started.remove(self.pid)
        self.popen.returncode = os.waitstatus_to_exitcode(status)
        self.status = self.popen.returncode
        self.cpu = usage.ru_utime + usage.ru_stime
        return True

    def wait(self, limit=RUN_LIMIT, alongside=()):
        """Waits for the process to end; the processes `alongside` (its
        server) are sampled meanwhile too, as a one-shot server may leave
        as soon as its client is done, before anyone else looks at it."""
        deadline = time.monotonic() + limit
        while not self.poll():
            for other in alongside:
                other.sample_memory()
            if time.monotonic() > deadline:
                self.stop(signal.SIGKILL)
                raise RuntimeError("%s did not finish within %.0f s" % (" ".join(self.cmd), limit))
            time.sleep(0.02)
        return self

    def stop(self, sig=signal.SIGINT):
        """Ends a server (pivra leaves on SIGINT with status 0) and reaps it."""
        if self.status is None:
            self.sample_memory()
            os.kill(self.pid, sig)
            self.wait(10.0)
        return self

    def output(self, stream=None):
        stream = stream or self.out
        stream.seek(0)
        return stream.read().decode(errors="replace")

    def everything(self):
        return "%s\n%s" % (self.output(), self.output(self.err))


def listening(pid, proto, port):
    """True once the process's network namespace has a socket bound to the
    port: a TCP one listening, or a UDP one."""
    want_state = "0A" if proto == "tcp" else "07"
    # iperf3 listens on a dual-stack IPv6 socket, pivra on an IPv4 one.
    for table in (proto, proto + "6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].split(":")[-1], 16) == port and fields[3] == want_state:
                        return True
        except OSError:
            pass
    return False


def start_server(cmd, ready, netns=None, role="server", limit=10.0, env=None):
    """Starts a server and waits, with a bound, for each (proto, port) of
    `ready` to be bound in its namespace."""
    server = Proc(cmd, netns, role, env)
    deadline = time.monotonic() + limit
    while not all(listening(server.pid, proto, port) for proto, port in ready):
        if server.poll() or time.monotonic() > deadline:
            server.stop(signal.SIGKILL)
            raise RuntimeError("server did not come up: %s\n%s" % (" ".join(cmd), server.everything()))
        time.sleep(0.01)
    return server


def stop_all():
    """Kills and reaps whatever is still running, on the way out."""
    for pid in list(started):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except OSError:
            pass
        started.remove(pid)


def ports_in_use():
    """Local ports of every TCP and UDP socket of this network namespace,
    in any state."""
    used = set()
    for table in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open("/proc/self/net/" + table) as f:
                next(f)
                used.update(int(line.split()[1].split(":")[-1], 16) for line in f)
        except OSError:
            pass
    return used


class Ports:
    """Fresh ports for every run: the servers set no SO_REUSEADDR, so a
    port still held by anyone, in TIME_WAIT after an earlier run for one,
    is skipped."""

    def __init__(self, base=PORT_BASE, span=PORT_SPAN):
        self.base, self.span = base, span
        self.next = base

    def take(self, count=2):
        used = ports_in_use()
        for _ in range(self.span):
            port = self.next
            self.next = port + count if port + 2 * count <= self.base + self.span else self.base
            if not used.intersection(range(port, port + count)):
                return port
        raise RuntimeError("no free port pair in %d..%d" % (self.base, self.base + self.span - 1))


@dataclass
class Datagrams:
    """One direction's datagrams as the kernel counted them: OutDatagrams
    of the sending namespace, InDatagrams of the receiving one."""
    sent: int
    received: int


class TwoHosts(netns.TwoHosts):
    """The tests' two hosts (tests/e2e/pivra_test): two network namespaces
    joined by a veth pair, made on entry and removed on exit, the server at
    SERVER_ADDR, the client at CLIENT_ADDR; here each with a bounded idle
    process whose /proc/PID/net shows the namespace's counters between
    runs."""

    def __init__(self):
        super().__init__("b")
        self.anchors = {}

    def _make(self):
        super()._make()
        for ns in self.names:
            self.anchors[ns] = Proc(["sleep", "7200"], ns, None)

    def __exit__(self, *exc):
        for anchor in self.anchors.values():
            anchor.stop(signal.SIGKILL)
        super().__exit__()

    def udp_counters(self, ns):
        """The namespace's UDP datagram counters from /proc/net/snmp."""
        with open("/proc/%d/net/snmp" % self.anchors[ns].pid) as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        return dict(zip(rows[0][1:], (int(v) for v in rows[1][1:])))

    def snapshot(self):
        return {ns: self.udp_counters(ns) for ns in (self.server, self.client)}

    def counts(self, before, after, direction):
        """One direction's datagrams between two snapshots: the same count
        for every tool, whatever each program reports."""
        def delta(ns, key):
            return after[ns][key] - before[ns][key]
        if direction == "c2s":
            return Datagrams(delta(self.client, "OutDatagrams"), delta(self.server, "InDatagrams"))
        return Datagrams(delta(self.server, "OutDatagrams"), delta(self.client, "InDatagrams"))
