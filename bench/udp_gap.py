# SPDX-License-Identifier: BSD-2-Clause
"""Paired UDP receiving runs: two flows of 1k datagrams between the same two
namespaces at the same time, pivra's and the limit's, each receiver and
each sender pinned to a CPU of its own, the receivers' CPUs swapped from
one run to the next, so that whatever the machine's load does to one flow
it does to the other. What each receiving socket dropped is the kernel's
own count (`ss -uamn`, skmem's d), sampled until the socket closes; what
was sent, the senders' own counts (for pivra's client, its namespace's
OutDatagrams less the limit sender's).

    python3 bench/udp_gap.py [--reps N] [--cpus A,B,C,D] [--sender limit|own]
        [--pivra PROGRAM] [--rate MBIT] [--alone]

--sender limit: both flows sent by bench/limit.c's sender (the receivers
compared alone); own: pivra's client against pivra's server, beside the
limit's sender against its receiver (as bench/run.py pairs them).
--rate shapes the link, so that both flows are offered one fixed rate;
--alone runs each flow by itself, one after the other, as bench/run.py
does, for the comparison with the runs side by side.
Each run is bounded: six seconds of sending and the tools' own limits.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402
import tools  # noqa: E402
from procs import CLIENT_ADDR, SERVER_ADDR, Proc, start_server  # noqa: E402

SIZE = 1024
SKMEM = re.compile(r"skmem:\(([^)]*)\)")


def socket_memory(ns):
    """{local port: skmem fields} of the namespace's UDP sockets."""
    out = subprocess.run(["ip", "netns", "exec", ns, "ss", "-uamn"], capture_output=True, text=True,
                         timeout=10).stdout
    got = {}
    lines = out.splitlines()
    for i, line in enumerate(lines):
        fields = line.split()
        if len(fields) >= 4 and fields[0] == "UNCONN" and i + 1 < len(lines):
            port = int(fields[3].rsplit(":", 1)[1])
            m = SKMEM.search(lines[i + 1])
            if m:
                got[port] = {re.match(r"[a-z]+", f).group(0): int(re.search(r"\d+", f).group(0))
                             for f in m.group(1).split(",")}
    return got


class Sampler:
    """The last skmem seen of each socket of a namespace, every 0.2 s."""

    def __init__(self, ns):
        self.ns, self.last, self.going = ns, {}, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.going:
            self.last.update(socket_memory(self.ns))
            time.sleep(0.2)

    def stop(self):
        self.going = False
        self.thread.join(5)
        return self.last


def limit_sent(proc):
    m = re.search(r"calls=(\d+)", proc.output())
    return int(m.group(1)) if m else 0


def one_run(args, hosts, ports, cpus, flows=("pivra", "limit")):
    """One run of the flows, side by side; cpus = (pivra's receiver, the
    limit's receiver, pivra's sender, the limit's sender). Returns {flow:
    (sent, dropped, rcvbuf, receiver CPU s)} and the server namespace's
    UDP error counters and datagrams lost before any socket."""
    port = ports.take(2)
    lport = ports.take(2)
    procs.PIN.clear()
    before = hosts.snapshot()
    sampler = Sampler(hosts.server)
    server = recv = lsend = psend = None
    try:
        if "pivra" in flows:
            procs.PIN["server"] = cpus[0]
            server = start_server([args.pivra, "-s", "-u", "-p", str(port)],
                                  [("tcp", port + 1), ("udp", port + 1)], hosts.server)
        if "limit" in flows:
            procs.PIN["server"] = cpus[1]
            recv = start_server([tools.LIMIT_PROGRAM, "udp", "recv", CLIENT_ADDR, str(lport), str(SIZE)],
                                [("udp", lport)], hosts.server)
            procs.PIN["client"] = cpus[3]
            lsend = Proc([tools.LIMIT_PROGRAM, "udp", "send", SERVER_ADDR, str(lport), str(SIZE)], hosts.client)
        if "pivra" in flows:
            procs.PIN["client"] = cpus[2]
            if args.sender == "own":
                psend = Proc([args.pivra, "-u", "-b", str(SIZE), "-p", str(port), SERVER_ADDR], hosts.client)
            else:
                psend = Proc([tools.LIMIT_PROGRAM, "udp", "send", SERVER_ADDR, str(port + 1), str(SIZE)],
                             hosts.client)
        if lsend:
            lsend.wait(30)
        if psend:
            psend.wait(90)
        if recv:
            recv.wait(70)
    finally:
        for p in (server, recv):
            if p:
                p.stop()
        mem = sampler.stop()
        procs.PIN.clear()
    after = hosts.snapshot()

    def delta(ns, key):
        return after[ns][key] - before[ns][key]
    out_c = delta(hosts.client, "OutDatagrams")
    sent_limit = limit_sent(lsend) if lsend else 0
    if psend and args.sender == "own":
        if not re.search(r"\((\d+)%\) Tx", psend.output()):
            raise RuntimeError("no Tx figure:\n" + psend.everything())
        sent_pivra = out_c - sent_limit
    else:
        sent_pivra = limit_sent(psend) if psend else 0
    got = {"errors": {k: delta(hosts.server, k) for k in ("InErrors", "RcvbufErrors")}}
    got["unaccounted"] = out_c - delta(hosts.server, "InDatagrams") - delta(hosts.server, "InErrors")
    for flow, sent, sock, proc in (("pivra", sent_pivra, port + 1, server), ("limit", sent_limit, lport, recv)):
        if flow in flows:
            m = mem.get(sock, {})
            got[flow] = (sent, m.get("d", -1), m.get("rb", 0), proc.cpu)
    return got


def show(rep, cpus, got):
    line = "rep %d cpus %s:" % (rep, cpus)
    for flow in ("pivra", "limit"):
        if flow in got:
            sent, dropped, rb, cpu = got[flow]
            line += "  %s sent %d dropped %d (%.2f %%) rb %d, %.2f us CPU a datagram" % (
                flow, sent, dropped, 100.0 * dropped / max(sent, 1), rb, 1e6 * cpu / max(sent - dropped, 1))
    print(line + "  server ns %s, lost before a socket %d" % (got["errors"], got["unaccounted"]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=4)
    parser.add_argument("--cpus", default="2,3,4,5", help="two receivers' CPUs, then the two senders'")
    parser.add_argument("--sender", choices=("limit", "own"), default="limit")
    parser.add_argument("--pivra", default=os.path.join(tools.ROOT, "build", "native", "pivra"))
    parser.add_argument("--alone", action="store_true",
                        help="each flow alone, one after the other (in turn first), as bench/run.py runs them")
    parser.add_argument("--rate", type=int, help="Mbit/s: the link shaped (tbf), a fixed rate offered to both")
    args = parser.parse_args()
    a, b, c, d = (int(x) for x in args.cpus.split(","))
    tools.build_limit()
    ports = procs.Ports(15000, 1000)
    rows = []
    try:
        with procs.TwoHosts() as hosts:
            if args.rate:
                hosts.shape(args.rate * 1000000, burst=65536, latency="1s")
            for rep in range(args.reps):
                cpus = (a, b, c, d) if rep % 2 == 0 else (b, a, d, c)
                if args.alone:
                    # The same CPUs for both: the receiver's and the sender's of this rep.
                    cpus = (cpus[0], cpus[0], cpus[2], cpus[2])
                    order = ("pivra", "limit") if rep % 2 == 0 else ("limit", "pivra")
                    got = {"errors": {"InErrors": 0, "RcvbufErrors": 0}, "unaccounted": 0}
                    for flow in order:
                        one = one_run(args, hosts, ports, cpus, (flow,))
                        got[flow] = one[flow]
                        got["unaccounted"] += one["unaccounted"]
                        for key, value in one["errors"].items():
                            got["errors"][key] += value
                else:
                    got = one_run(args, hosts, ports, cpus)
                rows.append(got)
                show(rep, cpus, got)
    finally:
        procs.stop_all()
    for flow in ("pivra", "limit"):
        losses = [100.0 * r[flow][1] / max(r[flow][0], 1) for r in rows]
        rates = [(r[flow][0] - r[flow][1]) / tools.PHASE for r in rows]
        print("%s: dropped %% median %.2f [%.2f-%.2f], received/s median %.0f" % (
            flow, statistics.median(losses), min(losses), max(losses), statistics.median(rates)))
    for what, index in (("sent", None), ("received", 1)):
        ratios = [(r["pivra"][0] - (r["pivra"][1] if index else 0)) / max(r["limit"][0] - (r["limit"][1] if index else 0), 1)
                  for r in rows]
        print("pivra/limit %s, per run: median %.2f [%.2f-%.2f]; pivra's loss the higher in %d of %d runs" % (
            what, statistics.median(ratios), min(ratios), max(ratios),
            sum(r["pivra"][1] / max(r["pivra"][0], 1) > r["limit"][1] / max(r["limit"][0], 1) for r in rows),
            len(rows)))

if __name__ == "__main__":
    main()
