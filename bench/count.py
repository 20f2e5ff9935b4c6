# SPDX-License-Identifier: BSD-2-Clause
"""The counted mode of bench/run.py (--count): user-space instructions per
block of pivra's data loops, client and server, sending and receiving,
against bench/limit.c's plain loop and against nuttcp where it runs. A rate
on a shared machine swings by half from one run to the next; the number of
instructions the program itself executes per block does not.

How each target is counted:
- x86-64 and i686: valgrind's callgrind, its counters zeroed a second into
  the phase and dumped three seconds later (callgrind_control), so that
  only the steady loop is in the figure; per block is the instructions over
  the system calls in that window (Ir / sysCount), the loop making one
  transfer call per block.
- PowerPC: qemu-user's own traces (`-d in_asm,exec,nochain,strace`): the
  size of every translated block, every block executed and every system
  call with its result, read as qemu writes them; per block is the
  instructions executed between the middle 80 % of the phase's transfer
  calls over the bytes they moved, in blocks.
The other side of each run is the native program, uncounted. Counting is
not timing, so the runs go side by side.
"""

import concurrent.futures
import contextlib
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, asdict
from typing import Optional, Tuple

import procs
import tools
from procs import Proc, start_server
from tools import ROOT

PACKAGES = ("valgrind", "qemu-user", "gcc-i686-linux-gnu", "gcc-powerpc-linux-gnu",
            "libc6-dev-i386-cross", "libc6-dev-powerpc-cross", "nuttcp")
# Loopback ports 15000..15999, two for each run.
PORTS = procs.Ports(15000, 1000)
PORTS_LOCK = threading.Lock()
WINDOW = (1.0, 4.0)           # seconds into a phase: callgrind's counting window
SETTLE = 60.0                 # bound on a counted program's start-up and each wait
NATIVE_PIVRA = os.path.join(ROOT, "build", "native", "pivra")
TRANSFERS = {"send": "send", "sendto": "send", "write": "send", "recv": "receive", "recvfrom": "receive",
             "read": "receive"}


@dataclass(frozen=True)
class Target:
    name: str
    build: str                  # build directory of the pivra counted
    cc: Tuple[str, ...]         # compiler command for the limit
    counter: str                # "callgrind" or "qemu"
    qemu: Optional[str] = None  # qemu-user program for the qemu counter
    nuttcp: bool = False        # nuttcp runs here (it is only packaged natively)

    def limit(self):
        return os.path.join(ROOT, "build", "bench", "limit-" + self.name)

    def pivra(self):
        return os.path.join(ROOT, self.build, "pivra")


TARGETS = (
    Target("x86-64", "build/native", ("cc",), "callgrind", nuttcp=True),
    Target("i686", "build/i686", ("i686-linux-gnu-gcc",), "callgrind"),
    Target("PowerPC", "build/powerpc-static", ("powerpc-linux-gnu-gcc", "-static"), "qemu", "qemu-ppc"),
)

ABOUT = ("User-space instructions per block (Ir): for x86-64 and i686 valgrind's callgrind over three seconds "
         "of a phase's steady loop, over the system calls made meanwhile, that is per transfer call (a receive "
         "call at 32k now and then brings less than a whole block, which the PowerPC figures, per block, show "
         "as a few per cent more); for "
         "PowerPC qemu-user's execution trace of the static program (`qemu-ppc -d in_asm,exec,nochain,strace`), "
         "the instructions between the middle 80 % of a phase's transfer calls over the blocks they moved. "
         "The other side of each run is the native program, not counted. pivra's client sends in its Tx phase "
         "and receives in its Rx phase, its server the other way round; the limit is bench/limit.c built for "
         "the target with `-O2` (one `send` or `recv` per block); nuttcp is Debian's x86-64 program (`-lN "
         "-w128 -T6`, `-r` to receive). TCP runs over loopback at 1k and 32k (32767); UDP between two network "
         "namespaces at 1k, against the limit's `sendto` and `recvfrom` and Debian's x86-64 iperf3 (`-u -b 0 -l N "
         "-w 128K`, `-R` to receive), per datagram. Unlike a rate, a count does not depend on the machine's load.")


def build_limits(targets):
    for target in targets:
        os.makedirs(os.path.dirname(target.limit()), exist_ok=True)
        subprocess.run([*target.cc, "-O2", "-Wall", "-Wextra", "-o", target.limit(), tools.LIMIT_SOURCE], check=True)


def established(pid, port):
    """True once the namespace of pid has an established TCP connection
    with port at either end."""
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "01" and port in (int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)):
                    return True
    except OSError:
        pass
    return False


def wait_for(test, what, limit=SETTLE):
    deadline = time.monotonic() + limit
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError("no %s within %.0f s" % (what, limit))
        time.sleep(0.02)
    return time.monotonic()


# ---- callgrind ------------------------------------------------------------

class Callgrind:
    """A program under callgrind whose counts are taken over windows."""

    def __init__(self, cmd, outdir):
        self.outfile = os.path.join(outdir, "callgrind.out")
        self.cmd = ["valgrind", "--tool=callgrind", "--collect-systime=yes", "--callgrind-out-file=" + self.outfile,
                    *cmd]
        self.dumps = 0

    def control(self, proc, option):
        subprocess.run(["callgrind_control", option, str(proc.pid)], check=True, capture_output=True, timeout=30)

    def window(self, proc, start):
        """Zeroes the counters WINDOW[0] after start and dumps them at
        WINDOW[1]; returns (instructions, system calls) of the window."""
        for at, option in zip(WINDOW, ("-z", "-d")):
            pause = start + at - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            self.control(proc, option)
        self.dumps += 1
        path = "%s.%d" % (self.outfile, self.dumps)
        wait_for(lambda: os.path.exists(path) and "summary:" in open(path).read(), "callgrind dump", 30)
        with open(path) as f:
            text = f.read()
        events = re.search(r"^events: (.*)$", text, re.M).group(1).split()
        totals = dict(zip(events, (int(v) for v in re.search(r"^summary: (.*)$", text, re.M).group(1).split())))
        return totals["Ir"], totals["sysCount"]


# ---- qemu -----------------------------------------------------------------

SYSCALL = re.compile(rb"^\d+ (\w+)\(.*\) = (-?\d+)")


class QemuTrace:
    """A program under qemu-user whose trace goes through a pipe to a
    reader that keeps, for every transfer call, its kind, the bytes it
    moved and the instructions executed since the call before it."""

    def __init__(self, qemu, cmd, outdir):
        self.fifo = os.path.join(outdir, "trace")
        os.mkfifo(self.fifo)
        self.cmd = [qemu, "-d", "in_asm,exec,nochain,strace", "-D", self.fifo, *cmd]
        self.calls = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        sizes = {}
        since = 0
        block = None
        calls = self.calls
        with open(self.fifo, "rb", buffering=1 << 20) as f:
            for line in f:
                head = line[:1]
                if head == b"T":
                    j = line.find(b"[")
                    if j > 0:
                        since += sizes.get(line[j + 10:j + 18], 0)
                elif block is not None:
                    if line.startswith(b"0x"):
                        if block[0] is None:
                            block[0] = line[2:10]
                        block[1] += 1
                    elif line == b"\n":
                        sizes[block[0]] = block[1]
                        block = None
                elif line.startswith(b"IN:"):
                    block = [None, 0]
                elif head.isdigit():
                    m = SYSCALL.match(line)
                    if m:
                        calls.append((TRANSFERS.get(m.group(1).decode()), int(m.group(2)), since))
                        since = 0

    def figures(self, size):
        """{direction: (instructions, blocks)} over the middle 80 % of the
        longest unbroken run of each kind of transfer call."""
        self.reader.join(60)
        runs = {}
        start = 0
        for i in range(1, len(self.calls) + 1):
            if i == len(self.calls) or self.calls[i][0] != self.calls[start][0]:
                kind = self.calls[start][0]
                if kind and i - start > len(runs.get(kind, [])):
                    runs[kind] = self.calls[start:i]
                start = i
        out = {}
        for kind, run in runs.items():
            cut = len(run) // 10
            # A call's instructions are those since the call before it: the
            # loop's way back to the next call.
            middle = run[cut + 1:len(run) - cut]
            moved = sum(max(ret, 0) for _, ret, _ in middle)
            if middle and moved:
                out[kind] = (sum(n for _, _, n in middle), moved / size)
        return out


# ---- One counted run ------------------------------------------------------

@dataclass
class Cell:
    target: str
    protocol: str      # "tcp" or "udp"
    tool: str
    side: str          # "client", "server", or "any" for the limit and nuttcp
    direction: str     # "send" or "receive"
    size: int
    instructions: int
    blocks: float
    per_block: float


class Counted:
    """One counted program and its uncounted peer, on ports of their own."""

    def __init__(self, target, outdir):
        self.target = target
        with PORTS_LOCK:
            self.port = PORTS.take(2)
        self.outdir = outdir

    def wrap(self, cmd):
        if self.target.counter == "callgrind":
            self.counter = Callgrind(cmd, self.outdir)
        else:
            self.counter = QemuTrace(self.target.qemu, cmd, self.outdir)
        return self.counter.cmd

    def phases(self, proc, starts):
        """Counts in each phase; starts are (direction, a function that
        waits for the phase to begin and returns when it did)."""
        got = {}
        if isinstance(self.counter, Callgrind):
            for direction, begun in starts:
                ir, calls = self.counter.window(proc, begun())
                got[direction] = (ir, calls)
        else:
            for _, begun in starts:
                begun()
        return got

    def finish(self, got, size):
        if isinstance(self.counter, QemuTrace):
            got = self.counter.figures(size)
        return got


def end(*started):
    """Kills what of one run is still running; other runs go on."""
    for proc in started:
        if proc is not None and proc.status is None:
            proc.stop(signal.SIGKILL)


def output_has(proc, text):
    return lambda: wait_for(lambda: text in proc.output(), repr(text))


def count_pivra(target, protocol, side, size, outdir, hosts=None):
    """pivra's client or server counted over both of its phases: over TCP
    on loopback, over UDP between the two hosts."""
    run = Counted(target, outdir)
    port = str(run.port)
    udp = protocol == "udp"
    flag = "-u" if udp else "-t"
    server_cmd = [NATIVE_PIVRA, "-s", flag, "-p", port]
    client_cmd = [NATIVE_PIVRA, flag, "-b", str(size), "-p", port, procs.SERVER_ADDR if udp else "127.0.0.1"]
    if side == "server":
        server_cmd = run.wrap([target.pivra()] + server_cmd[1:])
    else:
        client_cmd = run.wrap([target.pivra()] + client_cmd[1:])
    ready = [("tcp", run.port + 1), ("udp", run.port + 1)] if udp else [("tcp", run.port)]
    server = start_server(server_cmd, ready, hosts and hosts.server, limit=SETTLE)
    try:
        client = Proc(client_cmd, hosts and hosts.client)
        # The client prints its line's start as its Tx phase begins, and
        # " Tx, " as its Rx phase begins, flushed both times.
        starts = [("send", output_has(client, "bytes: ")), ("receive", output_has(client, " Tx, "))]
        if side == "server":
            starts = [("receive", starts[0][1]), ("send", starts[1][1])]
        got = run.phases(server if side == "server" else client, starts)
        client.wait(90.0)
        server.stop()
    finally:
        end(server, locals().get("client"))
    if "Done." not in client.output():
        raise RuntimeError("pivra's series did not end:\n" + client.everything())
    return [(side, direction, figures) for direction, figures in run.finish(got, size).items()]


def count_pair(target, tool, direction, size, outdir):
    """The limit's or nuttcp's sender or receiver counted: the counted
    program connects, the native one listens."""
    run = Counted(target, outdir)
    port = run.port
    if tool == "limit":
        listener = "recv" if direction == "send" else "send"
        server_cmd = [tools.LIMIT_PROGRAM, "tcp", "listen", listener, "127.0.0.1", str(port), str(size)]
        client_cmd = run.wrap([target.limit(), "tcp", "connect", "send" if direction == "send" else "recv",
                               "127.0.0.1", str(port), str(size)])
        data_port = port
    else:
        server_cmd = tools.nuttcp_server(port)
        client_cmd = run.wrap(tools.nuttcp_client(size, False, direction == "receive", port, "127.0.0.1"))
        data_port = port + 1
    server = start_server(server_cmd, [("tcp", port)])
    try:
        client = Proc(client_cmd)
        begun = lambda: wait_for(lambda: established(client.pid, data_port), "data connection")
        got = run.phases(client, [(direction, begun)])
        client.wait(90.0)
        server.wait(20.0)
    finally:
        end(server, locals().get("client"))
    got = run.finish(got, size)
    return [("any", direction, got[direction])] if direction in got else []


def count_udp_pair(target, tool, direction, size, outdir, hosts):
    """The limit's or iperf3's UDP sender or receiver counted, the sender
    in the client's host; the counted one's window starts two seconds
    after it did, its start-up well behind it and its six seconds not yet
    over."""
    run = Counted(target, outdir)
    port = run.port
    if tool == "limit":
        send = [target.limit() if direction == "send" else tools.LIMIT_PROGRAM, "udp", "send", procs.SERVER_ADDR,
                str(port), str(size)]
        recv = [target.limit() if direction == "receive" else tools.LIMIT_PROGRAM, "udp", "recv", procs.CLIENT_ADDR,
                str(port), str(size)]
        if direction == "send":
            peer = start_server(recv, [("udp", port)], hosts.server)
            counted = Proc(run.wrap(send), hosts.client)
        else:
            peer = start_server(run.wrap(recv), [("udp", port)], hosts.server, limit=SETTLE)
            counted = Proc(send, hosts.client)
    else:
        peer = start_server(["iperf3", "-s", "-1", "-p", str(port)], [("tcp", port)], hosts.server)
        counted = Proc(run.wrap(["iperf3", "-c", procs.SERVER_ADDR, "-p", str(port), "-u", "-b", "0", "-l", str(size),
                                 "-w", tools.SOCKBUF, "-t", "%d" % tools.PHASE] + (["-R"] if direction == "receive"
                                                                                   else [])), hosts.client)
    began = time.monotonic() + 1.0
    try:
        watched = counted if direction == "send" or tool == "iperf3" else peer
        got = run.phases(watched, [(direction, lambda: began)])
        counted.wait(90.0)
        peer.wait(30.0)
    finally:
        end(peer, counted)
    got = run.finish(got, size)
    return [("any", direction, got[direction])] if direction in got else []


def jobs(targets, sizes, udp_sizes, with_nuttcp, with_iperf3):
    for target in targets:
        for size in sizes:
            for side in ("client", "server"):
                yield (count_pivra, target, "pivra", ("tcp", side, size))
            for direction in ("send", "receive"):
                yield (count_pair, target, "limit", ("limit", direction, size))
                if target.nuttcp and with_nuttcp:
                    yield (count_pair, target, "nuttcp", ("nuttcp", direction, size))
        for size in udp_sizes:
            for side in ("client", "server"):
                yield (count_pivra, target, "pivra", ("udp", side, size))
            for direction in ("send", "receive"):
                yield (count_udp_pair, target, "limit", ("limit", direction, size))
                if target.nuttcp and with_iperf3:
                    yield (count_udp_pair, target, "iperf3", ("iperf3", direction, size))


def one(job, index, workdir, hosts):
    fn, target, tool, args = job
    outdir = tempfile.mkdtemp(prefix="%s-%s-%d-" % (target.name, tool, index), dir=workdir)
    size = args[-1]
    protocol = "udp" if fn is count_udp_pair or args[0] == "udp" else "tcp"
    for attempt in (1, 2):
        try:
            got = fn(target, *args, outdir, hosts) if protocol == "udp" else fn(target, *args, outdir)
            break
        except RuntimeError as e:
            if attempt == 2:
                raise
            print("%s %s %s failed, once more: %s" % (target.name, tool, args, e), flush=True)
            outdir = tempfile.mkdtemp(prefix="%s-%s-%d-" % (target.name, tool, index), dir=workdir)
    cells = []
    for side, direction, (instructions, blocks) in got:
        cells.append(Cell(target.name, protocol, tool, side, direction, size, instructions, blocks,
                          instructions / blocks))
        print("%-8s %s %-6s %-6s %-7s %5d  %8.1f instructions per block (%d blocks)" % (
            target.name, protocol, tool, side, direction, size, instructions / blocks, blocks), flush=True)
    return cells


def run(args, command, machine):
    """Every count, a few runs at a time; returns the raw record."""
    targets = [t for t in TARGETS if os.access(t.pivra(), os.X_OK) and
               (not args.count_targets or t.name in args.count_targets)]
    if not os.access(NATIVE_PIVRA, os.X_OK):
        raise SystemExit("no program at %s: build the native preset first" % NATIVE_PIVRA)
    tools.build_limit()
    build_limits(targets)
    workdir = tempfile.mkdtemp(prefix="count-", dir=os.path.join(ROOT, "build", "bench"))
    udp_sizes = args.udp_sizes if os.geteuid() == 0 else []
    todo = list(jobs(targets, args.tcp_sizes, udp_sizes, "nuttcp" in args.tools, "iperf3" in args.tools))
    print("counting %d runs on %s, %d at a time" % (len(todo), ", ".join(t.name for t in targets), args.jobs),
          flush=True)
    cells = []
    with procs.TwoHosts() if udp_sizes else contextlib.nullcontext() as hosts:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for got in pool.map(lambda ij: one(ij[1], ij[0], workdir, hosts), enumerate(todo)):
                cells += got
    subprocess.run(["rm", "-rf", workdir])
    return {"command": command, "machine": machine, "about": ABOUT,
            "cells": [asdict(c) for c in cells]}
