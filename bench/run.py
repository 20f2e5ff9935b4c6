#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Benchmarks pivra against iperf3 on this machine and writes bench/results.md.

TCP runs over loopback, UDP between two network namespaces joined by a veth
pair that this script makes and removes (198.18.0.1 and 198.18.0.2; the UDP
part needs root). The two tools run alternately, size by size, for several
repetitions, so that a drift of the machine's load shows on both alike.

    python3 bench/run.py [--reps 3] [--pivra build/native/pivra]

Every process started here is bounded in time and stopped by its own PID.
"""

import argparse
import ctypes
import datetime
import json
import os
import platform
import re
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
PHASE = 6.0            # seconds each tool measures one direction
SOCKBUF = "128K"       # pivra's fixed SO_SNDBUF and SO_RCVBUF, 131072 bytes
RUN_LIMIT = 60.0       # a client that takes longer than this is stopped
PORT_BASE = 14000      # loopback ports used here: 14000..15999
SERVER_ADDR = "198.18.0.1"
CLIENT_ADDR = "198.18.0.2"
MIB = 1024.0 * 1024.0
GIB = 1024.0 * MIB
CLONE_NEWNET = 0x40000000
PACKAGES = ["iperf3", "iproute2", "binutils"]

started = []           # PIDs of every process this script started and has not reaped


# ---- Packages -------------------------------------------------------------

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


def start_server(cmd, ready, netns=None):
    """Starts a server and waits, with a bound, for each (proto, port) of
    `ready` to be bound in its namespace."""
    server = Proc(cmd, netns, "server")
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


def run_iperf3_tcp(size, ports):
    result = {"bytes": 0.0, "cpu": 0.0, "mem": (0, 0)}
    for direction, reverse in (("c2s", False), ("s2c", True)):
        client, server, end = run_iperf3(size, ports, reverse=reverse)
        # The side that pivra times in each direction: the sender for c2s,
        # the receiving client for s2c.
        side = end["sum_received"] if reverse else end["sum_sent"]
        result[direction] = side["bits_per_second"] / 8.0
        result["bytes"] += end["sum_received"]["bytes"]
        result["cpu"] += client.cpu + server.cpu
        result["mem"] = (max(result["mem"][0], client.hwm_kib), max(result["mem"][1], server.hwm_kib))
    return result


def udp_counts(hosts, before, after):
    """Datagrams sent and received per direction, from the kernel's counters
    of the two namespaces: the same count for both tools, whatever each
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


def run_iperf3_udp(size, ports, hosts):
    result = {"cpu": 0.0, "mem": (0, 0), "own": {}}
    for direction, reverse in (("c2s", False), ("s2c", True)):
        before = snapshot(hosts)
        client, server, end = run_iperf3(size, ports, udp=True, reverse=reverse, hosts=hosts)
        after = snapshot(hosts)
        result[direction] = udp_counts(hosts, before, after)[direction]
        got = end["sum_received"]
        result["own"][direction] = got["bytes"] / size / got["seconds"]
        result["cpu"] += client.cpu + server.cpu
        result["mem"] = (max(result["mem"][0], client.hwm_kib), max(result["mem"][1], server.hwm_kib))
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


def label(size):
    return "32k" if size == 32767 else ("%dk" % (size // 1024) if size % 1024 == 0 else str(size))


def tcp_table(tcp):
    lines = ["| size | direction | pivra MiB/s | iperf3 MiB/s | pivra/iperf3 |",
             "|---:|---|---:|---:|---:|"]
    for size in sorted(tcp):
        runs = tcp[size]
        for direction, name in (("c2s", "client→server"), ("s2c", "server→client")):
            p = [r[direction] for r in runs["pivra"]]
            i = [r[direction] for r in runs["iperf3"]]
            lines.append("| %s | %s | %s | %s | %.2f |" % (
                label(size), name, fmt_spread(p, MIB), fmt_spread(i, MIB),
                statistics.median(p) / statistics.median(i)))
    return lines


def udp_table(udp):
    lines = ["| size | direction | tool | sent/s | received/s | loss % | own report, received/s |",
             "|---:|---|---|---:|---:|---:|---:|"]
    ratios = []
    for size in sorted(udp):
        for direction, name in (("c2s", "client→server"), ("s2c", "server→client")):
            medians = {}
            for tool in ("pivra", "iperf3"):
                runs = udp[size][tool]
                sent = [r[direction][0] / PHASE for r in runs]
                got = [r[direction][1] / PHASE for r in runs]
                loss = [100.0 * (1 - r[direction][1] / r[direction][0]) if r[direction][0] else 0.0 for r in runs]
                own = [r["own"][direction] for r in runs]
                medians[tool] = (statistics.median(sent), statistics.median(got))
                lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                    label(size), name, tool, fmt_spread(sent), fmt_spread(got),
                    fmt_spread(loss, digits=1), fmt_spread(own)))
            ratios.append("| %s | %s | %.2f | %.2f |" % (
                label(size), name, medians["pivra"][0] / medians["iperf3"][0],
                medians["pivra"][1] / medians["iperf3"][1]))
    return lines + ["", "| size | direction | pivra/iperf3 sent/s | pivra/iperf3 received/s |",
                    "|---:|---|---:|---:|"] + ratios


def cost_table(tcp, udp):
    lines = ["| test | size | pivra CPU s/GiB | iperf3 CPU s/GiB | pivra/iperf3 |", "|---|---:|---:|---:|---:|"]

    def row(kind, size, runs, moved):
        per = {tool: [r["cpu"] / (moved(r) / GIB) for r in runs[tool]] for tool in ("pivra", "iperf3")}
        lines.append("| %s | %s | %s | %s | %.2f |" % (
            kind, label(size), fmt_spread(per["pivra"], digits=2), fmt_spread(per["iperf3"], digits=2),
            statistics.median(per["pivra"]) / statistics.median(per["iperf3"])))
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
    for tool in ("pivra", "iperf3"):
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


def machine_line():
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    iperf = subprocess.run(["iperf3", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return "%s; %d cores (%s); Linux %s; %s; pivra at commit %s" % (
        datetime.date.today().isoformat(), os.cpu_count(), cpu, platform.release(), iperf,
        rev.stdout.strip() or "unknown")


def report(args, tcp, udp):
    out = ["# pivra against iperf3", "",
           "Machine: " + machine_line() + ".", "",
           "Each figure is the median of %d interleaved repetitions, with the minimum and maximum "
           "in brackets. Both tools use the same write size and 131072-byte socket buffers "
           "(`iperf3 -w 128K`) and measure six seconds per direction (`iperf3 -t 6`, `-R` for "
           "server→client). Reproduce with `sudo python3 bench/run.py` after building "
           "(`cmake --preset native && cmake --build build/native`); it takes about %d minutes. %s" % (
               args.reps, 6 * args.reps,
               "Clients ran on CPU %d and servers on CPU %d (`--pin`)." % (PIN["client"], PIN["server"])
               if PIN else "Neither tool was pinned to a CPU."), ""]
    if tcp:
        out += ["## TCP over loopback", "",
                "MiB/s (1048576 bytes per second). pivra: its Tx and Rx rates (KByte/s, 1024 bytes) "
                "of `pivra -t -b N`; iperf3: `iperf3 -c 127.0.0.1 -l N -w 128K -t 6 -J [-R]`, its "
                "sender's bits_per_second for client→server and the receiving client's for "
                "server→client, the sides pivra times.", ""]
        out += tcp_table(tcp) + [""]
    if udp:
        out += ["## UDP between two network namespaces (veth, MTU 1500)", "",
                "Datagrams per second over the six-second phase, unpaced (`iperf3 -u -b 0 -l N -w 128K`). "
                "Sent and received are the kernel's UDP counters (OutDatagrams of the sending "
                "namespace, InDatagrams of the receiving one) around each run, the same count for both "
                "tools; loss is 1 − received/sent. \"Own report\" is each tool's own figure: for pivra "
                "its rate × 1024 / N (the rate counts only datagrams received), for iperf3 the "
                "received bytes / N / seconds.", ""]
        out += udp_table(udp) + [""]
    out += ["## Cost", "",
            "CPU seconds (user + system, of client and server together, from wait4) per GiB moved: "
            "both directions of one size. TCP bytes: pivra's rate × 6 s per direction, iperf3's "
            "received bytes; UDP bytes: datagrams received × N.", ""]
    out += cost_table(tcp, udp) + ["", "Peak resident memory (VmHWM) over all runs:", ""]
    out += memory_lines(tcp, udp) + ["", "Program size:", ""]
    out += binary_lines(args.builds) + [""]
    return "\n".join(out)


# ---- Main -----------------------------------------------------------------

def measure(args):
    ports = Ports()
    tcp, udp = {}, {}
    for rep in range(args.reps):
        # Alternate which tool goes first, so neither always runs on a
        # machine warmed (or disturbed) by the other.
        order = ("pivra", "iperf3") if rep % 2 == 0 else ("iperf3", "pivra")
        for size in args.tcp_sizes:
            for tool in order:
                r = run_pivra_tcp(args.pivra, size, ports) if tool == "pivra" else run_iperf3_tcp(size, ports)
                tcp.setdefault(size, {"pivra": [], "iperf3": []})[tool].append(r)
                print("rep %d TCP %5d %-6s c2s %8.1f s2c %8.1f MiB/s  cpu %.2f s" % (
                    rep + 1, size, tool, r["c2s"] / MIB, r["s2c"] / MIB, r["cpu"]), flush=True)
    if args.udp_sizes:
        with TwoHosts() as hosts:
            for rep in range(args.reps):
                order = ("pivra", "iperf3") if rep % 2 == 0 else ("iperf3", "pivra")
                for size in args.udp_sizes:
                    for tool in order:
                        r = (run_pivra_udp(args.pivra, size, ports, hosts) if tool == "pivra"
                             else run_iperf3_udp(size, ports, hosts))
                        udp.setdefault(size, {"pivra": [], "iperf3": []})[tool].append(r)
                        print("rep %d UDP %5d %-6s c2s sent %7.0f recv %7.0f  s2c sent %7.0f recv %7.0f /s  cpu %.2f s" % (
                            rep + 1, size, tool, r["c2s"][0] / PHASE, r["c2s"][1] / PHASE,
                            r["s2c"][0] / PHASE, r["s2c"][1] / PHASE, r["cpu"]), flush=True)
    return tcp, udp


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=3, help="interleaved repetitions (default 3)")
    parser.add_argument("--pivra", default=os.path.join(ROOT, "build", "native", "pivra"), help="program to measure")
    parser.add_argument("--builds", nargs="*", default=["build/native", "build/i686", "build/powerpc"],
                        help="build directories whose stripped program sizes are reported")
    parser.add_argument("--tcp-sizes", type=int, nargs="*", default=TCP_SIZES)
    parser.add_argument("--udp-sizes", type=int, nargs="*", default=UDP_SIZES)
    parser.add_argument("--pin", metavar="CLIENT,SERVER",
                        help="run every client on CPU CLIENT and every server on CPU SERVER (default: unpinned)")
    parser.add_argument("--output", default=os.path.join(ROOT, "bench", "results.md"))
    args = parser.parse_args()

    # Stopped from outside, the run still ends its tools and removes its
    # namespaces on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    check_packages()
    if args.pin:
        PIN["client"], PIN["server"] = (int(c) for c in args.pin.split(","))
    if not os.access(args.pivra, os.X_OK):
        sys.exit("no program at %s: build it first (cmake --preset native && cmake --build build/native)" % args.pivra)
    if args.udp_sizes and os.geteuid() != 0:
        print("not root: the UDP part needs network namespaces and is skipped", flush=True)
        args.udp_sizes = []

    try:
        tcp, udp = measure(args)
    finally:
        for pid in list(started):
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except OSError:
                pass
    text = report(args, tcp, udp)
    print("\n" + text)
    with open(args.output, "w") as f:
        f.write(text)
    print("written to " + args.output)


if __name__ == "__main__":
    main()
