#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Benchmarks pivra against its two peers, iperf3 and nuttcp, and against
the machine's own limit: writes what it measured to build/bench/raw.json and
turns it into bench/results.md with bench/report.py.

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
    python3 bench/run.py --count

A full run takes about 8.5 minutes per repetition (TCP: 7 sizes x 4 tools x
12 s; UDP: 3 sizes x 4 tools x 12-14 s): --reps 3 about 26 minutes, --reps 5
about 43. --quick measures 1k and 32k over TCP only, pivra, nuttcp and the
limit, 2 repetitions, in about 2.5 minutes, for checking a change to a hot
loop before committing it; it prints its tables and writes
build/bench/quick.json and build/bench/quick.md instead. --series times
pivra's whole default series on loopback and on a shaped link, for what the
ends of its phases add (build/bench/series.json). --count counts
instructions instead of timing (bench/count.py), writes build/bench/count.json
and adds its table to bench/results.md.

Every process started here is bounded in time and stopped by its own PID.
Loopback ports used: 14000..15999.
"""

import argparse
import datetime
import json
import os
import platform
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict

import procs
import report
import tools
from procs import PIN
from tools import BY_NAME, MIB, NAMES, PHASE, ROOT

TCP_SIZES = [1024, 2048, 4096, 8192, 16384, 32767, 65536]
UDP_SIZES = [1024, 8192, 32767]
QUICK_SIZES = [1024, 32767]
QUICK_TOOLS = ("pivra", "nuttcp", "limit")


# ---- Packages -------------------------------------------------------------

def check_packages(names):
    missing = []
    for name in names:
        probe = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True, text=True)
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


# ---- What the report says about the machine -------------------------------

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


def programs(build_dirs):
    """(target, program, stripped size) of each build directory's program."""
    found = []
    for d in build_dirs:
        path = os.path.join(ROOT, d, "pivra")
        if os.path.exists(path):
            target, size = stripped_size(path)
            found.append((target, d + "/pivra", size))
    return found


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
    versions = [first_line(list(t.version)) for t in tools.TOOLS if t.version]
    return "%s; %d cores (%s); Linux %s; %s; pivra at commit %s" % (
        datetime.date.today().isoformat(), os.cpu_count(), cpu, platform.release(), "; ".join(versions),
        (rev.stdout.strip() or "unknown") + (" with uncommitted changes" if dirty else ""))


# ---- The run loop ---------------------------------------------------------

def attempt(what, run):
    """One run, made once more if it fails, so that one hiccup of a peer
    does not cost a whole benchmark; a second failure ends it."""
    try:
        return run()
    except RuntimeError as e:
        print("%s failed, once more: %s" % (what, e), flush=True)
        return run()


def rotation(names, rep):
    """The order of the tools in one repetition: each goes first in turn,
    so none always runs on a machine warmed (or disturbed) by another."""
    k = rep % len(names)
    return names[k:] + names[:k]


def measure(args, raw):
    bench = tools.Bench(args.pivra, procs.Ports())

    def series(protocol, sizes, show):
        for rep in range(args.reps):
            for size in sizes:
                for name in rotation(args.tools, rep):
                    runner = getattr(BY_NAME[name], protocol)
                    r = attempt("%s %d %s" % (protocol.upper(), size, name), lambda: runner(size, bench))
                    raw[protocol].append({"rep": rep, "size": size, "tool": name, "result": asdict(r)})
                    print("rep %d %s %5d %-6s %s  cpu %.2f s" % (rep + 1, protocol.upper(), size, name, show(r), r.cpu),
                          flush=True)
    series("tcp", args.tcp_sizes, lambda r: "c2s %8.1f s2c %8.1f MiB/s" % (r.c2s / MIB, r.s2c / MIB))
    if args.udp_sizes:
        with procs.TwoHosts() as bench.hosts:
            series("udp", args.udp_sizes, lambda r: "c2s sent %7.0f recv %7.0f  s2c sent %7.0f recv %7.0f /s" % (
                r.c2s.sent / PHASE, r.c2s.received / PHASE, r.s2c.sent / PHASE, r.s2c.received / PHASE))


SHAPED_RATE = 100 * 1000 * 1000   # bits per second of the shaped link of --series


def one_series(bench, link, port):
    """pivra's default TCP series, timed from the client's start to its
    end: twelve six-second phases and whatever their ends add."""
    hosts = bench.hosts if link == "shaped" else None
    server = procs.start_server([bench.pivra, "-s", "-t", "-p", str(port)], [("tcp", port)],
                                hosts and hosts.server)
    try:
        began = time.monotonic()
        client = procs.Proc([bench.pivra, "-t", "-p", str(port), procs.SERVER_ADDR if hosts else "127.0.0.1"],
                            hosts and hosts.client).wait(120.0, alongside=[server])
        seconds = time.monotonic() - began
    finally:
        server.stop()
    lines = [r for r in map(tools.pivra_report.parse_result_line, client.output().splitlines()) if r]
    if len(lines) != 6 or any(r.tx is None or r.rx is None for r in lines):
        raise RuntimeError("not a whole series:\n" + client.everything())
    rate = tools.pivra_report.rate_bytes
    return tools.SeriesRun(link, seconds, [rate(r.tx, r.tx_unit) for r in lines], [rate(r.rx, r.rx_unit) for r in lines])


def measure_series(args, raw):
    """The default series on loopback and on a shaped veth link side by
    side, --reps times: the series' time shows what the phases' ends add."""
    import threading
    bench = tools.Bench(args.pivra, procs.Ports())
    with procs.TwoHosts() as bench.hosts:
        bench.hosts.shape(SHAPED_RATE)
        for rep in range(args.reps):
            got = {}

            def one(link, port):
                got[link] = attempt("series on " + link, lambda: one_series(bench, link, port))
            runs = [threading.Thread(target=one, args=(link, bench.ports.take())) for link in ("loopback", "shaped")]
            for t in runs:
                t.start()
            for t in runs:
                t.join()
            for link in ("loopback", "shaped"):
                if link not in got:
                    raise RuntimeError("the series on %s failed" % link)
                raw["series"].append({"rep": rep, "result": asdict(got[link])})
                print("rep %d series on %-8s %.3f s" % (rep + 1, link, got[link].seconds), flush=True)


def estimate_minutes(args):
    """Twelve seconds of phases per tool, size and repetition, plus about
    half a second of start-up; the limit's UDP receiver waits a quiet
    second per direction."""
    tcp = len(args.tcp_sizes) * len(args.tools) * 12.5
    udp = len(args.udp_sizes) * (len(args.tools) * 12.5 + (2.0 if "limit" in args.tools else 0.0))
    return args.reps * (tcp + udp) / 60.0


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="1k and 32k over TCP, pivra, nuttcp and the limit, 2 repetitions (about 2.5 minutes)")
    parser.add_argument("--count", action="store_true",
                        help="count user-space instructions per block instead of timing (bench/count.py)")
    parser.add_argument("--series", action="store_true",
                        help="time pivra's default TCP series on loopback and on a 100 Mbit/s link (about "
                             "1.3 minutes a repetition); writes build/bench/series.json")
    parser.add_argument("--reps", type=int, help="interleaved repetitions (default 3; 2 with --quick)")
    parser.add_argument("--tools", help="comma-separated subset of %s (pivra always runs)" % ",".join(NAMES))
    parser.add_argument("--pivra", default=os.path.join(ROOT, "build", "native", "pivra"), help="program to measure")
    parser.add_argument("--builds", nargs="*", default=["build/native", "build/i686", "build/powerpc"],
                        help="build directories whose stripped program sizes are reported (with --count: "
                             "whose programs are counted)")
    parser.add_argument("--tcp-sizes", type=int, nargs="*")
    parser.add_argument("--count-targets", nargs="*", help="with --count: the targets counted "
                        "(x86-64, i686, PowerPC; default all that are built)")
    parser.add_argument("--jobs", type=int, default=4, help="with --count: runs counted side by side (default 4)")
    parser.add_argument("--udp-sizes", type=int, nargs="*")
    parser.add_argument("--pin", metavar="CLIENT,SERVER",
                        help="run every client on CPU CLIENT and every server on CPU SERVER (default: unpinned)")
    parser.add_argument("--note", help="a line put at the top of the results, e.g. about the machine's load")
    parser.add_argument("--raw", help="raw results (default build/bench/raw.json; build/bench/quick.json with "
                                      "--quick; build/bench/count.json with --count)")
    parser.add_argument("--output", help="results file (default bench/results.md; build/bench/quick.md with --quick)")
    args = parser.parse_args()
    if args.reps is None:
        args.reps = 2 if args.quick else 3
    if args.tcp_sizes is None:
        args.tcp_sizes = QUICK_SIZES if args.quick or args.count else TCP_SIZES
    if args.udp_sizes is None:
        args.udp_sizes = [1024] if args.count else [] if args.quick else UDP_SIZES
    chosen = args.tools.split(",") if args.tools else (QUICK_TOOLS if args.quick else NAMES)
    unknown = set(chosen) - set(NAMES)
    if unknown or args.reps < 1:
        parser.error("unknown tool %s" % ", ".join(sorted(unknown)) if unknown else "--reps must be at least 1")
    args.tools = [t for t in NAMES if t in chosen or t == "pivra"]
    bench_dir = os.path.join(ROOT, "build", "bench")
    if args.raw is None:
        args.raw = os.path.join(bench_dir, "count.json" if args.count else "series.json" if args.series else
                                "quick.json" if args.quick else "raw.json")
    if args.output is None:
        args.output = os.path.join(bench_dir, "quick.md") if args.quick else os.path.join(ROOT, "bench", "results.md")
    return args


def main():
    args = parse_args()
    # Stopped from outside, the run still ends its tools and removes its
    # namespaces on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    if args.pin:
        PIN["client"], PIN["server"] = (int(c) for c in args.pin.split(","))
    command = shlex.join(["python3", "bench/run.py"] + sys.argv[1:])
    if args.count:
        import count
        check_packages(tools.BASE_PACKAGES + count.PACKAGES +
                       tuple(p for name in args.tools for p in BY_NAME[name].packages))
        try:
            data = count.run(args, command, machine_line())
        finally:
            procs.stop_all()
        save(args.raw, data)
        raw_path = os.path.join(ROOT, "build", "bench", "raw.json")
        report.write(raw_path, args.raw, args.output)
        print("\n" + "\n".join(report.count_section(data)))
        print("written to %s and %s" % (args.raw, args.output))
        return

    if args.series:
        check_packages(tools.BASE_PACKAGES)
        run = {"command": command, "reps": args.reps, "machine": machine_line(), "rate": SHAPED_RATE}
        raw = {"run": run, "series": []}
        try:
            measure_series(args, raw)
        finally:
            procs.stop_all()
        save(args.raw, raw)
        print("\n" + "\n".join(report.series_section(raw)))
        print("written to %s" % args.raw)
        return

    check_packages(tools.BASE_PACKAGES + tuple(p for name in args.tools for p in BY_NAME[name].packages))
    if "limit" in args.tools:
        tools.build_limit()
    if not os.access(args.pivra, os.X_OK):
        sys.exit("no program at %s: build it first (cmake --preset native && cmake --build build/native)" % args.pivra)
    if args.udp_sizes and os.geteuid() != 0:
        print("not root: the UDP part needs network namespaces and is skipped", flush=True)
        args.udp_sizes = []

    print("about %.1f minutes: %d repetitions of %s" % (estimate_minutes(args), args.reps, ", ".join(args.tools)),
          flush=True)
    run = {"command": command, "reps": args.reps, "note": args.note, "load": [load_average()],
           "pin": dict(PIN) or None, "machine": machine_line(), "programs": programs(args.builds)}
    raw = {"run": run, "tcp": [], "udp": []}
    began = time.monotonic()
    try:
        measure(args, raw)
    finally:
        procs.stop_all()
    run["minutes"] = (time.monotonic() - began) / 60.0
    run["load"].append(load_average())
    save(args.raw, raw)
    count_path = None if args.quick else os.path.join(ROOT, "build", "bench", "count.json")
    text = report.write(args.raw, count_path, args.output, None if args.quick else report.SERIES)
    print("\n" + text)
    print("written to %s and %s after %.1f minutes" % (args.raw, args.output, run["minutes"]))


def save(path, data):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(data, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
