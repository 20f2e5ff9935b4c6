#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Benchmarks pivra against its two peers, iperf3 and nuttcp, and against
the machine's own limit, and writes bench/results.md.

The limit is bench/limit.c, built here with the system compiler at -O2: a
blocking sender and receiver that make one send or recv call per block (TCP)
or one sendto or recvfrom call per datagram (UDP) and nothing else, so its
rate is the fastest this kernel moves the same blocks through the same path.

TCP runs over loopback, UDP between two network namespaces joined by a veth
pair that this script makes and removes (198.18.0.1 and 198.18.0.2; the UDP
part needs root). The tools run in turn, size by size, for several
repetitions, the order rotating each repetition, so that a drift of the
machine's load shows on all of them alike.

    python3 bench/run.py [--reps 3] [--pivra build/native/pivra]
    python3 bench/run.py --quick

A full run takes about 8.5 minutes per repetition (TCP: 7 sizes x 4 tools x
12 s; UDP: 3 sizes x 4 tools x 12-14 s): --reps 3 about 26 minutes, --reps 5
about 43. --quick measures 1k and 32k over TCP only, pivra, nuttcp and the
limit, 2 repetitions, in about 2.5 minutes, for checking a change to a hot
loop before committing it; it prints its tables and writes build/bench/quick.md
instead of bench/results.md.

Every process started here is bounded in time and stopped by its own PID.
Loopback ports used: 14000..15999.
"""

import argparse
import ctypes
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TCP_SIZES = [1024, 2048, 4096, 8192, 16384, 32767, 65536]
UDP_SIZES = [1024, 8192, 32767]
QUICK_SIZES = [1024, 32767]
TOOLS = ("pivra", "iperf3", "nuttcp", "limit")
PEERS = ("iperf3", "nuttcp")
QUICK_TOOLS = ("pivra", "nuttcp", "limit")
PHASE = 6.0            # seconds each tool measures one direction
SOCKBUF = "128K"       # pivra's fixed SO_SNDBUF and SO_RCVBUF, 131072 bytes
RUN_LIMIT = 60.0       # a client that takes longer than this is stopped
PORT_BASE = 14000      # loopback ports used here: 14000..15999
SERVER_ADDR = "198.18.0.1"
CLIENT_ADDR = "198.18.0.2"
MIB = 1024.0 * 1024.0
GIB = 1024.0 * MIB
CLONE_NEWNET = 0x40000000
PACKAGES = ["iperf3", "nuttcp", "gcc", "libc6-dev", "iproute2", "binutils"]
LIMIT_SOURCE = os.path.join(ROOT, "bench", "limit.c")
LIMIT_PROGRAM = os.path.join(ROOT, "build", "bench", "limit")
# nuttcp paces UDP at 1 Mbps unless told a rate; this one is far above what
# any veth pair carries, so it never holds a datagram back.
NUTTCP_UDP_RATE = "-R100g"

started = []           # PIDs of every process this script started and has not reaped


# ---- Packages and the limit program ---------------------------------------

def check_packages():
    missing = []
    for name in PACKAGES:
        probe = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name],
                               capture_output=True, text=True)
        if "install ok installed" not in probe.stdout:
            missing.append(name)
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("the benchmark needs these Debian packages: %s\n"
                 "install them as root: apt-get install %s" % (" ".join(missing), " ".join(missing)))
    print("installing: " + " ".join(missing), flush=True)
    subprocess.run(["apt-get", "update", "-q"], check=True)
    subprocess.run(["apt-get", "install", "-y", "-q", *missing], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def build_limit():
    """Builds the limit program afresh, so that it always matches its source."""
    os.makedirs(os.path.dirname(LIMIT_PROGRAM), exist_ok=True)
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Wshadow", "-Wconversion", "-Wsign-conversion",
                    "-o", LIMIT_PROGRAM, LIMIT_SOURCE], check=True)


# ---- Processes ------------------------------------------------------------

libc = ctypes.CDLL(None, use_errno=True)


PIN = {}               # role ("client", "server") -> CPU, with --pin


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

    def __init__(self, cmd, netns=None, role="client"):
        self.cmd = cmd
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.popen = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                      stderr=self.err, preexec_fn=child_setup(netns, role))
        self.pid = self.popen.pid
        started.append(self.pid)
        self.status = None
        self.cpu = 0.0
        self.hwm_kib = 0

    def sample_memory(self):
        # wait4's ru_maxrss would include the forking Python's pages, so the
        # peak is read from the program's own address space while it runs.
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
        except OSError:
            pass

    def poll(self):
        pid, status, usage = os.wait4(self.pid, os.WNOHANG)
        if pid == 0:
            self.sample_memory()
            return False
        started.remove(self.pid)
        self.popen.returncode = os.waitstatus_to_exitcode(status)
        self.status = self.popen.returncode
        self.cpu = usage.ru_utime + usage.ru_stime
        return True

    def wait(self, limit=RUN_LIMIT):
        deadline = time.monotonic() + limit
        while not self.poll():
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


def start_server(cmd, ready, netns=None, role="server"):
    """Starts a server and waits, with a bound, for each (proto, port) of
    `ready` to be bound in its namespace."""
    server = Proc(cmd, netns, role)
    deadline = time.monotonic() + 10.0
    while not all(listening(server.pid, proto, port) for proto, port in ready):
        if server.poll() or time.monotonic() > deadline:
            server.stop(signal.SIGKILL)
            raise RuntimeError("server did not come up: %s\n%s" % (" ".join(cmd), server.everything()))
        time.sleep(0.01)
    return server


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

    def __init__(self):
        self.next = PORT_BASE

    def take(self, count=2):
        used = ports_in_use()
        for _ in range(1000):
            port = self.next
            self.next = port + count if port + 2 * count <= PORT_BASE + 2000 else PORT_BASE
            if not used.intersection(range(port, port + count)):
                return port
        raise RuntimeError("no free port pair in %d..%d" % (PORT_BASE, PORT_BASE + 1999))


# ---- Network namespaces ---------------------------------------------------

class TwoHosts:
    def __init__(self):
        stem = "pvb%d" % os.getpid()
        self.server, self.client = stem + "s", stem + "c"
        self.veth = stem
        self.anchors = {}

    def ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    def __enter__(self):
        try:
            self.ip("netns", "add", self.server)
            self.ip("netns", "add", self.client)
            a, b = self.veth + "a", self.veth + "b"
            self.ip("link", "add", a, "type", "veth", "peer", "name", b)
            self.ip("link", "set", a, "netns", self.server)
            self.ip("link", "set", b, "netns", self.client)
            for ns, dev, addr in ((self.server, a, SERVER_ADDR), (self.client, b, CLIENT_ADDR)):
                self.ip("-n", ns, "link", "set", "lo", "up")
                self.ip("-n", ns, "addr", "add", addr + "/30", "dev", dev)
                self.ip("-n", ns, "link", "set", dev, "up")
                # A bounded idle process whose /proc/PID/net shows the
                # namespace's counters between runs.
                self.anchors[ns] = Proc(["sleep", "7200"], ns, None)
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for anchor in self.anchors.values():
            anchor.stop(signal.SIGKILL)
        for ns in (self.server, self.client):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)

    def udp_counters(self, ns):
        """The namespace's UDP datagram counters from /proc/net/snmp."""
        with open("/proc/%d/net/snmp" % self.anchors[ns].pid) as f:
            rows = [line.split() for line in f if line.startswith("Udp:")]
        return dict(zip(rows[0][1:], (int(v) for v in rows[1][1:])))


# ---- pivra and iperf3 runs ------------------------------------------------

RESULT = re.compile(
    r"Packet size\s+\S+ bytes:\s+(?:\(failed\)\s+)?(-?\d+) (KByte|Byte)/s(?: \((\d+)%\))? Tx,"
    r"\s+(?:\(failed\)\s+)?(-?\d+) (KByte|Byte)/s(?: \((\d+)%\))? Rx\.")


def pivra_rates(text):
    """Bytes per second of the Tx and Rx halves of pivra's one result line,
    and its two loss figures (None over TCP)."""
    m = RESULT.search(text)
    if not m:
        raise RuntimeError("no pivra result line in:\n" + text)

    def rate(value, unit):
        # KByte/s is 1024 bytes per second; the Byte/s form is already bytes.
        return int(value) * (1024 if unit == "KByte" else 1)
    return (rate(m.group(1), m.group(2)), rate(m.group(4), m.group(5)),
            m.group(3) and int(m.group(3)), m.group(6) and int(m.group(6)))


def run_pivra_tcp(pivra, size, ports):
    port = ports.take()
    server = start_server([pivra, "-s", "-t", "-p", str(port)], [("tcp", port)])
    try:
        client = Proc([pivra, "-t", "-b", str(size), "-p", str(port), "127.0.0.1"]).wait()
    finally:
        server.stop()
    tx, rx, _, _ = pivra_rates(client.output())
    # pivra prints rates, not totals: each direction ran for the six-second
    # phase, so rate x 6 s is the bytes it moved.
    return {"c2s": tx, "s2c": rx, "bytes": (tx + rx) * PHASE,
            "cpu": client.cpu + server.cpu, "mem": (client.hwm_kib, server.hwm_kib)}


def iperf3_json(client):
    try:
        return json.loads(client.output())
    except ValueError:
        raise RuntimeError("iperf3 gave no JSON:\n" + client.everything())


def run_iperf3(size, ports, udp=False, reverse=False, hosts=None):
    port = ports.take()
    server_ns = hosts.server if hosts else None
    client_ns = hosts.client if hosts else None
    address = SERVER_ADDR if hosts else "127.0.0.1"
    server = start_server(["iperf3", "-s", "-1", "-p", str(port)], [("tcp", port)], server_ns)
    cmd = ["iperf3", "-c", address, "-p", str(port), "-l", str(size), "-w", SOCKBUF,
           "-t", "%d" % PHASE, "-J"]
    if udp:
        cmd += ["-u", "-b", "0"]
    if reverse:
        cmd.append("-R")
    try:
        client = Proc(cmd, client_ns).wait()
        server.wait(10.0)
    finally:
        server.stop(signal.SIGKILL)
    return client, server, iperf3_json(client)["end"]


def merge(result, client, server):
    """Adds one run's CPU seconds and peak memory to a tool's result."""
    result["cpu"] += client.cpu + server.cpu
    result["mem"] = (max(result["mem"][0], client.hwm_kib), max(result["mem"][1], server.hwm_kib))


def run_peer_tcp(run_peer, rate_and_bytes, size, ports):
    """Both directions of a peer tool's TCP run: the rate and the bytes
    moved that rate_and_bytes(result, reverse) reads off its result."""
    result = {"bytes": 0.0, "cpu": 0.0, "mem": (0, 0)}
    for direction, reverse in (("c2s", False), ("s2c", True)):
        client, server, got = run_peer(size, ports, reverse=reverse)
        rate, moved = rate_and_bytes(got, reverse)
        result[direction] = rate
        result["bytes"] += moved
        merge(result, client, server)
    return result


def iperf3_tcp_figures(end, reverse):
    # The side that pivra times in each direction: the sender for c2s,
    # the receiving client for s2c.
    side = end["sum_received"] if reverse else end["sum_sent"]
    return side["bits_per_second"] / 8.0, end["sum_received"]["bytes"]


def run_iperf3_tcp(size, ports):
    return run_peer_tcp(run_iperf3, iperf3_tcp_figures, size, ports)


def udp_counts(hosts, before, after):
    """Datagrams sent and received per direction, from the kernel's counters
    of the two namespaces: the same count for every tool, whatever each
    program reports."""
    def delta(ns, key):
        return after[ns][key] - before[ns][key]
    return {
        "c2s": (delta(hosts.client, "OutDatagrams"), delta(hosts.server, "InDatagrams")),
        "s2c": (delta(hosts.server, "OutDatagrams"), delta(hosts.client, "InDatagrams")),
    }


def snapshot(hosts):
    return {ns: hosts.udp_counters(ns) for ns in (hosts.server, hosts.client)}


def run_pivra_udp(pivra, size, ports, hosts):
    port = ports.take()
    server = start_server([pivra, "-s", "-u", "-p", str(port)],
                          [("tcp", port + 1), ("udp", port + 1)], hosts.server)
    before = snapshot(hosts)
    try:
        client = Proc([pivra, "-u", "-b", str(size), "-p", str(port), SERVER_ADDR], hosts.client).wait()
    finally:
        server.stop()
    after = snapshot(hosts)
    tx, rx, _, _ = pivra_rates(client.output())
    result = {"cpu": client.cpu + server.cpu, "mem": (client.hwm_kib, server.hwm_kib),
              # pivra's rates count received datagrams only: N x received / time.
              "own": {"c2s": tx / size, "s2c": rx / size}}
    result.update(udp_counts(hosts, before, after))
    return result


def run_peer_udp(run_peer, received_per_second, size, ports, hosts):
    """Both directions of a peer tool's UDP run: the kernel's counts, and
    the datagrams per second that the tool itself says arrived."""
    result = {"cpu": 0.0, "mem": (0, 0), "own": {}}
    for direction, reverse in (("c2s", False), ("s2c", True)):
        before = snapshot(hosts)
        client, server, got = run_peer(size, ports, udp=True, reverse=reverse, hosts=hosts)
        after = snapshot(hosts)
        result[direction] = udp_counts(hosts, before, after)[direction]
        result["own"][direction] = received_per_second(got) / size
        merge(result, client, server)
    return result


def run_iperf3_udp(size, ports, hosts):
    return run_peer_udp(run_iperf3, lambda end: end["sum_received"]["bytes"] / end["sum_received"]["seconds"],
                        size, ports, hosts)


# ---- nuttcp runs ----------------------------------------------------------

def nuttcp_figures(client):
    """The key=value pairs of nuttcp's -fparse result line (megabytes are
    MiB, rate_Mbps is 10^6 bits per second, both of the receiving side)."""
    for line in client.output().splitlines():
        if "rate_Mbps=" in line:
            try:
                return {k: float(v) for k, v in (field.split("=", 1) for field in line.split())}
            except ValueError:
                break
    raise RuntimeError("no nuttcp result line in:\n" + client.everything())


def run_nuttcp(size, ports, udp=False, reverse=False, hosts=None):
    """One direction: a one-shot server (`nuttcp -1`, kept in the foreground
    so its PID is the one started here), control on one port and data on
    the next; -r makes the server the transmitter."""
    port = ports.take()
    server_ns = hosts.server if hosts else None
    client_ns = hosts.client if hosts else None
    address = SERVER_ADDR if hosts else "127.0.0.1"
    server = start_server(["nuttcp", "-1", "--nofork", "-P", str(port)], [("tcp", port)], server_ns)
    cmd = ["nuttcp", "-P", str(port), "-p", str(port + 1), "-l%d" % size, "-w128",
           "-T%d" % PHASE, "-fparse"]
    if udp:
        cmd += ["-u", NUTTCP_UDP_RATE]
    if reverse:
        cmd.append("-r")
    cmd.append(address)
    try:
        client = Proc(cmd, client_ns).wait()
        server.wait(10.0)
    finally:
        server.stop(signal.SIGKILL)
    return client, server, nuttcp_figures(client)


def run_nuttcp_tcp(size, ports):
    return run_peer_tcp(run_nuttcp, lambda got, _: (got["rate_Mbps"] * 1e6 / 8.0, got["megabytes"] * MIB),
                        size, ports)


def run_nuttcp_udp(size, ports, hosts):
    return run_peer_udp(run_nuttcp, lambda got: got["megabytes"] * MIB / got["real_seconds"], size, ports, hosts)


# ---- limit runs -----------------------------------------------------------

def limit_figures(proc):
    """bytes, calls, errors and seconds from the limit program's one line."""
    m = re.search(r"bytes=(\d+) calls=(\d+) errors=(\d+) seconds=([0-9.]+)", proc.output())
    if not m or proc.status != 0:
        raise RuntimeError("limit failed: %s\n%s" % (" ".join(proc.cmd), proc.everything()))
    return {"bytes": int(m.group(1)), "calls": int(m.group(2)), "errors": int(m.group(3)),
            "seconds": float(m.group(4))}


def run_limit_tcp(size, ports):
    """Client→server: the connecting side sends and the listening side
    receives; server→client the other way round. The rate is the receiver's:
    what arrived, from its first byte to the end of the stream."""
    result = {"bytes": 0.0, "cpu": 0.0, "mem": (0, 0)}
    for direction, listener in (("c2s", "recv"), ("s2c", "send")):
        connector = "send" if listener == "recv" else "recv"
        port = ports.take()
        common = ["127.0.0.1", str(port), str(size)]
        server = start_server([LIMIT_PROGRAM, "tcp", "listen", listener, *common], [("tcp", port)])
        try:
            client = Proc([LIMIT_PROGRAM, "tcp", "connect", connector, *common]).wait()
            server.wait(10.0)
        finally:
            server.stop(signal.SIGKILL)
        got = limit_figures(server if listener == "recv" else client)
        result[direction] = got["bytes"] / got["seconds"]
        result["bytes"] += got["bytes"]
        merge(result, client, server)
    return result


def run_limit_udp(size, ports, hosts):
    """Both sides bind the same port on their own host, as pivra's do; the
    receiver is up before the sender starts and stops a second after the
    last datagram."""
    result = {"cpu": 0.0, "mem": (0, 0), "own": {}}
    for direction in ("c2s", "s2c"):
        port = ports.take()
        if direction == "c2s":
            send_ns, send_to, recv_ns, recv_from = hosts.client, SERVER_ADDR, hosts.server, CLIENT_ADDR
        else:
            send_ns, send_to, recv_ns, recv_from = hosts.server, CLIENT_ADDR, hosts.client, SERVER_ADDR
        before = snapshot(hosts)
        receiver = start_server([LIMIT_PROGRAM, "udp", "recv", recv_from, str(port), str(size)],
                                [("udp", port)], recv_ns, "server" if direction == "c2s" else "client")
        try:
            sender = Proc([LIMIT_PROGRAM, "udp", "send", send_to, str(port), str(size)], send_ns,
                          "client" if direction == "c2s" else "server").wait()
            receiver.wait(10.0)
        finally:
            receiver.stop(signal.SIGKILL)
        after = snapshot(hosts)
        result[direction] = udp_counts(hosts, before, after)[direction]
        result["own"][direction] = limit_figures(receiver)["calls"] / limit_figures(sender)["seconds"]
        client, server = (sender, receiver) if direction == "c2s" else (receiver, sender)
        merge(result, client, server)
    return result


# ---- Binary sizes ---------------------------------------------------------

# ELF machine number -> (processor, its strip tool)
TARGETS = {3: ("32-bit x86", "i686-linux-gnu-strip"), 20: ("32-bit PowerPC", "powerpc-linux-gnu-strip"),
           62: ("x86-64", "strip")}


def stripped_size(path):
    """The program's processor and its size in bytes once stripped, with
    the strip tool of that processor (read from the ELF header), into a
    temporary copy; None for the size where no such tool is installed."""
    with open(path, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        return "not ELF", None
    machine = int.from_bytes(header[18:20], "big" if header[5] == 2 else "little")
    target, tool = TARGETS.get(machine, ("ELF machine %d" % machine, None))
    if tool is None or shutil.which(tool) is None:
        return target, None
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "pivra")
        subprocess.run([tool, "-o", out, path], check=True, capture_output=True)
        return target, os.path.getsize(out)


# ---- Statistics and report ------------------------------------------------

def spread(values):
    """(median, min, max) of a list."""
    return statistics.median(values), min(values), max(values)


def fmt_spread(values, scale=1.0, digits=0):
    med, lo, hi = (v / scale for v in spread(values))
    f = "%%.%df" % digits
    return (f + " [" + f + "–" + f + "]") % (med, lo, hi)


def paired(ours, theirs):
    """pivra's figure over another tool's, repetition by repetition: the
    tools of one repetition ran next to each other, on the same machine load."""
    return [a / b for a, b in zip(ours, theirs) if b]


def fmt_ratio(values):
    return fmt_spread(values, digits=2) if values else "—"


def label(size):
    return "32k" if size == 32767 else ("%dk" % (size // 1024) if size % 1024 == 0 else str(size))


DIRECTIONS = (("c2s", "client→server"), ("s2c", "server→client"))


def present(group):
    """The tools measured in a group of runs, in the table's order."""
    have = set(t for size in group for t in group[size])
    return [t for t in TOOLS if t in have]


def compare(runs, figure):
    """For one size and direction: pivra's figure against each tool,
    repetition by repetition, and which peer did best (highest median).
    Returns (ratios by tool, best peer or None)."""
    values = {tool: [figure(r) for r in rs] for tool, rs in runs.items()}
    ratios = {tool: paired(values["pivra"], v) for tool, v in values.items() if tool != "pivra"}
    peers = [p for p in PEERS if p in values]
    best = max(peers, key=lambda p: statistics.median(values[p])) if peers else None
    return ratios, best


def tcp_table(tcp, summary):
    tools = present(tcp)
    head = ["size", "direction"] + ["%s MiB/s" % t for t in tools]
    if "iperf3" in tools:
        head.append("pivra/iperf3")
    head += ["pivra/best peer", "pivra/limit"]
    lines = ["| " + " | ".join(head) + " |", "|---:|---|" + "---:|" * (len(head) - 2)]
    for size in sorted(tcp):
        for direction, name in DIRECTIONS:
            runs = tcp[size]
            ratios, best = compare(runs, lambda r, d=direction: r[d])
            cells = [label(size), name] + [fmt_spread([r[direction] for r in runs[t]], MIB) for t in tools]
            if "iperf3" in tools:
                cells.append(fmt_ratio(ratios["iperf3"]))
            cells.append(fmt_ratio(ratios[best]) + " " + best if best else "—")
            cells.append(fmt_ratio(ratios.get("limit", [])))
            lines.append("| " + " | ".join(cells) + " |")
            summary.append(("TCP", size, name, best, ratios.get(best, []), ratios.get("limit", [])))
    return lines


def udp_table(udp, summary):
    tools = present(udp)
    lines = ["| size | direction | tool | sent/s | received/s | loss % | own report, received/s |",
             "|---:|---|---|---:|---:|---:|---:|"]
    ratio_lines = []
    for size in sorted(udp):
        for direction, name in DIRECTIONS:
            runs = udp[size]
            for tool in tools:
                rs = runs[tool]
                sent = [r[direction][0] / PHASE for r in rs]
                got = [r[direction][1] / PHASE for r in rs]
                loss = [100.0 * (1 - r[direction][1] / r[direction][0]) if r[direction][0] else 0.0 for r in rs]
                own = [r["own"][direction] for r in rs]
                lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                    label(size), name, tool, fmt_spread(sent), fmt_spread(got),
                    fmt_spread(loss, digits=1), fmt_spread(own)))
            got, best = compare(runs, lambda r, d=direction: r[d][1])
            sent, best_sent = compare(runs, lambda r, d=direction: r[d][0])
            cells = [label(size), name]
            if "iperf3" in tools:
                cells.append(fmt_ratio(got["iperf3"]))
            cells.append(fmt_ratio(got[best]) + " " + best if best else "—")
            cells.append(fmt_ratio(got.get("limit", [])))
            cells.append(fmt_ratio(sent[best_sent]) + " " + best_sent if best_sent else "—")
            cells.append(fmt_ratio(sent.get("limit", [])))
            ratio_lines.append("| " + " | ".join(cells) + " |")
            summary.append(("UDP", size, name, best, got.get(best, []), got.get("limit", [])))
    head = ["size", "direction"] + (["pivra/iperf3 received"] if "iperf3" in tools else []) + [
        "pivra/best peer received", "pivra/limit received", "pivra/best peer sent", "pivra/limit sent"]
    return lines + ["", "| " + " | ".join(head) + " |", "|---:|---|" + "---:|" * (len(head) - 2)] + ratio_lines


def summary_lines(summary):
    """The figure to keep: pivra against the best peer and against the limit
    for every size and direction, and the worst of each said plainly."""
    lines = ["| test | size | direction | pivra/best peer | best peer | pivra/limit |",
             "|---|---:|---|---:|---|---:|"]
    for proto, size, name, best, peer, limit in summary:
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            proto, label(size), name, fmt_ratio(peer), best or "—", fmt_ratio(limit)))
    lines.append("")

    def worst(index, what, against):
        rows = [row for row in summary if row[index]]
        if not rows:
            return
        row = min(rows, key=lambda r: statistics.median(r[index]))
        med, lo, hi = spread(row[index])
        lines.append("- Worst %s: **%.2f** (%s %s %s%s; its repetitions ran from %.2f to %.2f)." % (
            what, med, row[0], label(row[1]), row[2], against(row), lo, hi))
    worst(4, "ratio to the best peer", lambda r: ", against " + r[3])
    worst(5, "share of the limit", lambda r: "")
    behind = ["%s %s %s (%s, %s)" % (r[0], label(r[1]), r[2], r[3], fmt_ratio(r[4]))
              for r in summary if r[4] and max(r[4]) < 1.0]
    lines.append("- Behind the best peer in every repetition: %s." % ("; ".join(behind) if behind else "nowhere"))
    return lines


def cost_table(tcp, udp):
    tools = [t for t in TOOLS if t in present(tcp) or t in present(udp)]
    head = ["test", "size"] + ["%s CPU s/GiB" % t for t in tools] + (["pivra/limit"] if "limit" in tools else [])
    lines = ["| " + " | ".join(head) + " |", "|---|---:|" + "---:|" * (len(head) - 2)]

    def row(kind, size, runs, moved):
        per = {tool: [r["cpu"] / (moved(r) / GIB) for r in runs[tool] if moved(r)] for tool in runs}
        cells = [kind, label(size)] + [fmt_spread(per[t], digits=2) if per.get(t) else "—" for t in tools]
        if "limit" in tools:
            cells.append("%.2f" % (statistics.median(per["pivra"]) / statistics.median(per["limit"]))
                         if per.get("pivra") and per.get("limit") else "—")
        lines.append("| " + " | ".join(cells) + " |")
    for size in sorted(tcp):
        row("TCP", size, tcp[size], lambda r: r["bytes"])
    for size in sorted(udp):
        row("UDP", size, udp[size], lambda r, n=size: (r["c2s"][1] + r["s2c"][1]) * n)
    return lines


def memory_lines(*groups):
    peak = {}
    for group in groups:
        for size in group:
            for tool, runs in group[size].items():
                for r in runs:
                    c, s = peak.get(tool, (0, 0))
                    peak[tool] = (max(c, r["mem"][0]), max(s, r["mem"][1]))
    lines = ["| tool | client peak RSS KiB | server peak RSS KiB |", "|---|---:|---:|"]
    for tool in TOOLS:
        if tool in peak:
            lines.append("| %s | %d | %d |" % (tool, peak[tool][0], peak[tool][1]))
    return lines


def binary_lines(build_dirs):
    lines = ["| target | program | stripped size, bytes |", "|---|---|---:|"]
    for d in build_dirs:
        path = os.path.join(ROOT, d, "pivra")
        if os.path.exists(path):
            target, size = stripped_size(path)
            lines.append("| %s | %s/pivra | %s |" % (target, d, size if size is not None else "no strip tool"))
    return lines


def first_line(cmd):
    try:
        run = subprocess.run(cmd, capture_output=True, text=True)
    except OSError:
        return "not installed"
    lines = (run.stdout + run.stderr).splitlines()
    return lines[0].strip() if lines else "unknown"


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def machine_line():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return "%s; %d cores (%s); Linux %s; %s; %s; %s; pivra at commit %s" % (
        datetime.date.today().isoformat(), os.cpu_count(), cpu, platform.release(),
        first_line(["iperf3", "--version"]), first_line(["nuttcp", "-V"]), first_line(["cc", "--version"]),
        (rev.stdout.strip() or "unknown") + (" with uncommitted changes" if dirty else ""))


def report(args, tcp, udp, run):
    summary = []
    tcp_lines = tcp_table(tcp, summary) if tcp else []
    udp_lines = udp_table(udp, summary) if udp else []
    out = ["# pivra against its peers and the machine's limit", ""]
    if args.note:
        out += ["**%s**" % args.note, ""]
    out += ["Machine: " + machine_line() + ".", "",
            "Run: `%s`, %d interleaved repetition%s, %.0f minutes; load average %s at the start and %s at "
            "the end. %s" % (run["command"], args.reps, "" if args.reps == 1 else "s", run["minutes"],
                             run["load"][0], run["load"][1],
                             "Clients ran on CPU %d and servers on CPU %d (`--pin`)." % (PIN["client"], PIN["server"])
                             if PIN else "No tool was pinned to a CPU."), "",
            "Each rate is the median of the repetitions, with the minimum and maximum in brackets. "
            "Each ratio is pivra's figure over the other tool's within one repetition (the tools of a "
            "repetition ran one after another, in an order that rotates from one repetition to the next), "
            "given as the median of those ratios with their minimum and maximum. The best peer is the "
            "one of iperf3 and nuttcp with the higher median rate for that size and direction. All tools "
            "use the same write size, 131072-byte socket buffers and six seconds per direction. The limit "
            "is bench/limit.c (built by this script with `cc -O2`): one blocking `send` or `recv` per "
            "block, one `sendto` or `recvfrom` per datagram on an unconnected socket bound like pivra's, "
            "and nothing else per call, so pivra/limit is the share of what this kernel can move that "
            "pivra reaches.", "",
            "## Summary", ""]
    out += summary_lines(summary) + [""]
    if tcp:
        out += ["## TCP over loopback", "",
                "MiB/s (1048576 bytes per second). pivra: its Tx and Rx rates (KByte/s, 1024 bytes) "
                "of `pivra -t -b N`; iperf3: `iperf3 -c 127.0.0.1 -l N -w 128K -t 6 -J [-R]`, its "
                "sender's bits_per_second for client→server and the receiving client's for "
                "server→client, the sides pivra times; nuttcp: `nuttcp -lN -w128 -T6 -fparse [-r]` "
                "against `nuttcp -1`, its rate_Mbps (the receiving side's); limit: the receiving side's "
                "bytes from its first byte to the end of the stream, with the connecting side sending "
                "for client→server.", ""]
        out += tcp_lines + [""]
    if udp:
        out += ["## UDP between two network namespaces (veth, MTU 1500)", "",
                "Datagrams per second over the six-second phase, unpaced (`iperf3 -u -b 0 -l N -w 128K`, "
                "`nuttcp -u %s -lN -w128 -T6`, whose sent/s here shows that it does not pace). Sent and "
                "received are the kernel's UDP counters (OutDatagrams of the sending namespace, "
                "InDatagrams of the receiving one) around each run, the same count for every tool; loss "
                "is 1 − received/sent. \"Own report\" is each tool's own figure: for pivra its rate × 1024 "
                "/ N (the rate counts only datagrams received), for iperf3 the received bytes / N / "
                "seconds, for nuttcp its megabytes × 1048576 / N / real_seconds, for the limit the "
                "datagrams its receiver counted over the sender's seconds." % NUTTCP_UDP_RATE, ""]
        out += udp_lines + [""]
    out += ["## Cost", "",
            "CPU seconds (user + system, of client and server together, from wait4) per GiB moved: "
            "both directions of one size. TCP bytes: pivra's rate × 6 s per direction, the bytes "
            "received for the others; UDP bytes: datagrams received × N.", ""]
    out += cost_table(tcp, udp) + ["", "Peak resident memory (VmHWM) over all runs:", ""]
    out += memory_lines(tcp, udp) + ["", "Program size:", ""]
    out += binary_lines(args.builds) + [""]
    return "\n".join(out)


# ---- Main -----------------------------------------------------------------

def attempt(what, run):
    """One run, made once more if it fails, so that one hiccup of a peer
    does not cost a whole benchmark; a second failure ends it."""
    try:
        return run()
    except RuntimeError as e:
        print("%s failed, once more: %s" % (what, e), flush=True)
        return run()


def rotation(tools, rep):
    """The order of the tools in one repetition: each goes first in turn,
    so none always runs on a machine warmed (or disturbed) by another."""
    k = rep % len(tools)
    return tools[k:] + tools[:k]


def measure(args):
    ports = Ports()
    tcp, udp = {}, {}
    tcp_runs = {"pivra": lambda n: run_pivra_tcp(args.pivra, n, ports), "iperf3": lambda n: run_iperf3_tcp(n, ports),
                "nuttcp": lambda n: run_nuttcp_tcp(n, ports), "limit": lambda n: run_limit_tcp(n, ports)}
    for rep in range(args.reps):
        for size in args.tcp_sizes:
            for tool in rotation(args.tools, rep):
                r = attempt("TCP %d %s" % (size, tool), lambda: tcp_runs[tool](size))
                tcp.setdefault(size, {t: [] for t in args.tools})[tool].append(r)
                print("rep %d TCP %5d %-6s c2s %8.1f s2c %8.1f MiB/s  cpu %.2f s" % (
                    rep + 1, size, tool, r["c2s"] / MIB, r["s2c"] / MIB, r["cpu"]), flush=True)
    if args.udp_sizes:
        with TwoHosts() as hosts:
            udp_runs = {"pivra": lambda n: run_pivra_udp(args.pivra, n, ports, hosts),
                        "iperf3": lambda n: run_iperf3_udp(n, ports, hosts),
                        "nuttcp": lambda n: run_nuttcp_udp(n, ports, hosts),
                        "limit": lambda n: run_limit_udp(n, ports, hosts)}
            for rep in range(args.reps):
                for size in args.udp_sizes:
                    for tool in rotation(args.tools, rep):
                        r = attempt("UDP %d %s" % (size, tool), lambda: udp_runs[tool](size))
                        udp.setdefault(size, {t: [] for t in args.tools})[tool].append(r)
                        print("rep %d UDP %5d %-6s c2s sent %7.0f recv %7.0f  s2c sent %7.0f recv %7.0f /s  "
                              "cpu %.2f s" % (rep + 1, size, tool, r["c2s"][0] / PHASE, r["c2s"][1] / PHASE,
                                              r["s2c"][0] / PHASE, r["s2c"][1] / PHASE, r["cpu"]), flush=True)
    return tcp, udp


def estimate_minutes(args):
    """Twelve seconds of phases per tool, size and repetition, plus about
    half a second of start-up; the limit's UDP receiver waits a quiet
    second per direction."""
    tcp = len(args.tcp_sizes) * len(args.tools) * 12.5
    udp = len(args.udp_sizes) * (len(args.tools) * 12.5 + (2.0 if "limit" in args.tools else 0.0))
    return args.reps * (tcp + udp) / 60.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="1k and 32k over TCP, pivra, nuttcp and the limit, 2 repetitions (about 2.5 minutes)")
    parser.add_argument("--reps", type=int, help="interleaved repetitions (default 3; 2 with --quick)")
    parser.add_argument("--tools", help="comma-separated subset of %s (pivra always runs)" % ",".join(TOOLS))
    parser.add_argument("--pivra", default=os.path.join(ROOT, "build", "native", "pivra"), help="program to measure")
    parser.add_argument("--builds", nargs="*", default=["build/native", "build/i686", "build/powerpc"],
                        help="build directories whose stripped program sizes are reported")
    parser.add_argument("--tcp-sizes", type=int, nargs="*")
    parser.add_argument("--udp-sizes", type=int, nargs="*")
    parser.add_argument("--pin", metavar="CLIENT,SERVER",
                        help="run every client on CPU CLIENT and every server on CPU SERVER (default: unpinned)")
    parser.add_argument("--note", help="a line put at the top of the results, e.g. about the machine's load")
    parser.add_argument("--output", help="results file (default bench/results.md; build/bench/quick.md with --quick)")
    args = parser.parse_args()
    if args.reps is None:
        args.reps = 2 if args.quick else 3
    if args.tcp_sizes is None:
        args.tcp_sizes = QUICK_SIZES if args.quick else TCP_SIZES
    if args.udp_sizes is None:
        args.udp_sizes = [] if args.quick else UDP_SIZES
    chosen = args.tools.split(",") if args.tools else (QUICK_TOOLS if args.quick else TOOLS)
    unknown = set(chosen) - set(TOOLS)
    if unknown or args.reps < 1:
        parser.error("unknown tool %s" % ", ".join(sorted(unknown)) if unknown else "--reps must be at least 1")
    args.tools = [t for t in TOOLS if t in chosen or t == "pivra"]
    if args.output is None:
        args.output = os.path.join(ROOT, "build", "bench", "quick.md") if args.quick else \
            os.path.join(ROOT, "bench", "results.md")

    # Stopped from outside, the run still ends its tools and removes its
    # namespaces on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    check_packages()
    if "limit" in args.tools:
        build_limit()
    if args.pin:
        PIN["client"], PIN["server"] = (int(c) for c in args.pin.split(","))
    if not os.access(args.pivra, os.X_OK):
        sys.exit("no program at %s: build it first (cmake --preset native && cmake --build build/native)" % args.pivra)
    if args.udp_sizes and os.geteuid() != 0:
        print("not root: the UDP part needs network namespaces and is skipped", flush=True)
        args.udp_sizes = []

    print("about %.1f minutes: %d repetitions of %s" % (estimate_minutes(args), args.reps, ", ".join(args.tools)),
          flush=True)
    run = {"command": shlex.join(["python3", "bench/run.py"] + sys.argv[1:]), "load": [load_average()]}
    began = time.monotonic()
    try:
        tcp, udp = measure(args)
    finally:
        for pid in list(started):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
    run["minutes"] = (time.monotonic() - began) / 60.0
    run["load"].append(load_average())
    text = report(args, tcp, udp, run)
    print("\n" + text)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w") as f:
        f.write(text)
    print("written to %s after %.1f minutes" % (args.output, run["minutes"]))


if __name__ == "__main__":
    main()
