#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Turns the benchmark's raw results into bench/results.md: the rates of
build/bench/raw.json (bench/run.py) and, where it exists, the counted
instructions of build/bench/count.json (bench/run.py --count). Runs on its
own, so that a table can change without measuring again.

    python3 bench/report.py [--raw build/bench/raw.json] [--count build/bench/count.json]
                            [--output bench/results.md]
"""

import argparse
import json
import os
import statistics
import sys
from collections import namedtuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tools import BY_NAME, MIB, NAMES, PEERS, PHASE, ROOT, SeriesRun, tcp_run_from, udp_run_from  # noqa: E402
# The report package's module, on the path that tools gave it: the size
# labels are the client's.
import pivra_report  # noqa: E402

GIB = 1024.0 * MIB
DIRECTIONS = (("c2s", "client→server"), ("s2c", "server→client"))
RAW = os.path.join(ROOT, "build", "bench", "raw.json")
COUNT = os.path.join(ROOT, "build", "bench", "count.json")
COUNT_HEADING = "## Instructions per block, counted"
SERIES = os.path.join(ROOT, "build", "bench", "series.json")
SERIES_HEADING = "## A whole series"

# One line of the summary: pivra against the best peer and the limit, the
# ratios of every repetition.
SummaryRow = namedtuple("SummaryRow", "protocol size direction best peer limit")


# ---- Statistics -----------------------------------------------------------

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
    """The size as the client labels it, without the blank it aligns with."""
    return pivra_report.size_label(size).lstrip()


def present(group):
    """The tools measured in a group of runs, in the table's order."""
    have = set(t for size in group for t in group[size])
    return [t for t in NAMES if t in have]


def compare(runs, figure):
    """For one size and direction: pivra's figure against each tool,
    repetition by repetition, and which peer did best (highest median).
    Returns (ratios by tool, best peer or None)."""
    values = {tool: [figure(r) for r in rs] for tool, rs in runs.items()}
    ratios = {tool: paired(values["pivra"], v) for tool, v in values.items() if tool != "pivra"}
    peers = [p for p in PEERS if p in values]
    best = max(peers, key=lambda p: statistics.median(values[p])) if peers else None
    return ratios, best


# ---- Rates ----------------------------------------------------------------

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
            ratios, best = compare(runs, lambda r, d=direction: getattr(r, d))
            cells = [label(size), name] + [fmt_spread([getattr(r, direction) for r in runs[t]], MIB) for t in tools]
            if "iperf3" in tools:
                cells.append(fmt_ratio(ratios["iperf3"]))
            cells.append(fmt_ratio(ratios[best]) + " " + best if best else "—")
            cells.append(fmt_ratio(ratios.get("limit", [])))
            lines.append("| " + " | ".join(cells) + " |")
            summary.append(SummaryRow("TCP", size, name, best, ratios.get(best, []), ratios.get("limit", [])))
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
                counts = [getattr(r, direction) for r in runs[tool]]
                sent = [c.sent / PHASE for c in counts]
                got = [c.received / PHASE for c in counts]
                loss = [100.0 * (1 - c.received / c.sent) if c.sent else 0.0 for c in counts]
                own = [getattr(r, "own_" + direction) for r in runs[tool]]
                lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                    label(size), name, tool, fmt_spread(sent), fmt_spread(got),
                    fmt_spread(loss, digits=1), fmt_spread(own)))
            got, best = compare(runs, lambda r, d=direction: getattr(r, d).received)
            sent, best_sent = compare(runs, lambda r, d=direction: getattr(r, d).sent)
            cells = [label(size), name]
            if "iperf3" in tools:
                cells.append(fmt_ratio(got["iperf3"]))
            cells.append(fmt_ratio(got[best]) + " " + best if best else "—")
            cells.append(fmt_ratio(got.get("limit", [])))
            cells.append(fmt_ratio(sent[best_sent]) + " " + best_sent if best_sent else "—")
            cells.append(fmt_ratio(sent.get("limit", [])))
            ratio_lines.append("| " + " | ".join(cells) + " |")
            summary.append(SummaryRow("UDP", size, name, best, got.get(best, []), got.get("limit", [])))
    head = ["size", "direction"] + (["pivra/iperf3 received"] if "iperf3" in tools else []) + [
        "pivra/best peer received", "pivra/limit received", "pivra/best peer sent", "pivra/limit sent"]
    return lines + ["", "| " + " | ".join(head) + " |", "|---:|---|" + "---:|" * (len(head) - 2)] + ratio_lines


def summary_lines(summary):
    """The figure to keep: pivra against the best peer and against the limit
    for every size and direction, and the worst of each said plainly."""
    lines = ["| test | size | direction | pivra/best peer | best peer | pivra/limit |",
             "|---|---:|---|---:|---|---:|"]
    for row in summary:
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            row.protocol, label(row.size), row.direction, fmt_ratio(row.peer), row.best or "—", fmt_ratio(row.limit)))
    lines.append("")

    def worst(figure, what, against):
        rows = [row for row in summary if figure(row)]
        if not rows:
            return
        row = min(rows, key=lambda r: statistics.median(figure(r)))
        med, lo, hi = spread(figure(row))
        lines.append("- Worst %s: **%.2f** (%s %s %s%s; its repetitions ran from %.2f to %.2f)." % (
            what, med, row.protocol, label(row.size), row.direction, against(row), lo, hi))
    worst(lambda r: r.peer, "ratio to the best peer", lambda r: ", against " + r.best)
    worst(lambda r: r.limit, "share of the limit", lambda r: "")
    behind = ["%s %s %s (%s, %s)" % (r.protocol, label(r.size), r.direction, r.best, fmt_ratio(r.peer))
              for r in summary if r.peer and max(r.peer) < 1.0]
    lines.append("- Behind the best peer in every repetition: %s." % ("; ".join(behind) if behind else "nowhere"))
    return lines


def cost_table(tcp, udp):
    tools = [t for t in NAMES if t in present(tcp) or t in present(udp)]
    head = ["test", "size"] + ["%s CPU s/GiB" % t for t in tools] + (["pivra/limit"] if "limit" in tools else [])
    lines = ["| " + " | ".join(head) + " |", "|---|---:|" + "---:|" * (len(head) - 2)]

    def row(kind, size, runs, moved):
        per = {tool: [r.cpu / (moved(r) / GIB) for r in runs[tool] if moved(r)] for tool in runs}
        cells = [kind, label(size)] + [fmt_spread(per[t], digits=2) if per.get(t) else "—" for t in tools]
        if "limit" in tools:
            cells.append("%.2f" % (statistics.median(per["pivra"]) / statistics.median(per["limit"]))
                         if per.get("pivra") and per.get("limit") else "—")
        lines.append("| " + " | ".join(cells) + " |")
    for size in sorted(tcp):
        row("TCP", size, tcp[size], lambda r: r.moved)
    for size in sorted(udp):
        row("UDP", size, udp[size], lambda r, n=size: (r.c2s.received + r.s2c.received) * n)
    return lines


def memory_lines(*groups):
    peak = {}
    for group in groups:
        for size in group:
            for tool, runs in group[size].items():
                for r in runs:
                    c, s = peak.get(tool, (0, 0))
                    peak[tool] = (max(c, r.mem.client), max(s, r.mem.server))
    lines = ["| tool | client peak RSS KiB | server peak RSS KiB |", "|---|---:|---:|"]
    for tool in NAMES:
        if tool in peak:
            lines.append("| %s | %d | %d |" % (tool, peak[tool][0], peak[tool][1]))
    return lines


def binary_lines(programs):
    lines = ["| target | program | stripped size, bytes |", "|---|---|---:|"]
    for target, path, size in programs:
        lines.append("| %s | %s | %s |" % (target, path, size if size is not None else "no strip tool"))
    return lines


def rates_section(raw):
    run = raw["run"]
    tcp, udp = grouped(raw, "tcp", tcp_run_from), grouped(raw, "udp", udp_run_from)
    summary = []
    tcp_lines = tcp_table(tcp, summary) if tcp else []
    udp_lines = udp_table(udp, summary) if udp else []
    pin = run.get("pin")
    out = []
    if run.get("note"):
        out += ["**%s**" % run["note"], ""]
    out += ["Machine: " + run["machine"] + ".", "",
            "Run: `%s`, %d interleaved repetition%s, %.0f minutes; load average %s at the start and %s at "
            "the end. %s" % (run["command"], run["reps"], "" if run["reps"] == 1 else "s", run["minutes"],
                             run["load"][0], run["load"][1],
                             "Clients ran on CPU %d and servers on CPU %d (`--pin`)." % (pin["client"], pin["server"])
                             if pin else "No tool was pinned to a CPU."), "",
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
        about = "; ".join(BY_NAME[t].tcp_about for t in present(tcp))
        out += ["## TCP over loopback", "",
                "MiB/s (1048576 bytes per second). %s." % about, ""]
        out += tcp_lines + [""]
    if udp:
        tools = present(udp)
        commands = ", ".join(BY_NAME[t].udp_command for t in tools if BY_NAME[t].udp_command)
        own = ", ".join(BY_NAME[t].udp_own for t in tools)
        out += ["## UDP between two network namespaces (veth, MTU 1500)", "",
                "Datagrams per second over the six-second phase, unpaced (%s). Sent and "
                "received are the kernel's UDP counters (OutDatagrams of the sending namespace, "
                "InDatagrams of the receiving one) around each run, the same count for every tool; loss "
                "is 1 − received/sent. \"Own report\" is each tool's own figure: %s." % (commands, own), ""]
        out += udp_lines + [""]
    out += ["## Cost", "",
            "CPU seconds (user + system, of client and server together, from wait4) per GiB moved: "
            "both directions of one size. TCP bytes: pivra's rate × 6 s per direction, the bytes "
            "received for the others; UDP bytes: datagrams received × N.", ""]
    out += cost_table(tcp, udp) + ["", "Peak resident memory (VmHWM) over all runs:", ""]
    out += memory_lines(tcp, udp) + ["", "Program size:", ""]
    out += binary_lines(run["programs"]) + [""]
    return out


def grouped(raw, protocol, record):
    """{size: {tool: [run of each repetition, in order]}} of one protocol."""
    group = {}
    for sample in sorted(raw.get(protocol, []), key=lambda s: s["rep"]):
        group.setdefault(sample["size"], {}).setdefault(sample["tool"], []).append(record(sample["result"]))
    return group


# ---- Counted instructions -------------------------------------------------

def count_section(count):
    """The counted mode's tables: user-space instructions per block, TCP
    against nuttcp and the limit, UDP against iperf3 and the limit."""
    out = [COUNT_HEADING, "",
           count["about"], "",
           "Run: `%s`; %s." % (count["command"], count["machine"]), ""]
    cells = count["cells"]
    for c in cells:
        c.setdefault("protocol", "tcp")
    for protocol, peer in (("tcp", "nuttcp"), ("udp", "iperf3")):
        mine = [c for c in cells if c["protocol"] == protocol]
        if mine:
            out += count_table(mine, peer) + [""]
    return out


def count_table(cells, peer):
    sizes = sorted({c["size"] for c in cells})
    targets = []
    for c in cells:
        if c["target"] not in targets:
            targets.append(c["target"])
    cell = {(c["target"], c["tool"], c["side"], c["direction"], c["size"]): c for c in cells}

    def fmt(c):
        return "%.1f" % c["per_block"] if c else "—"
    head = ["target", "test", "side", "size", "pivra send", "pivra receive", peer + " send", peer + " receive",
            "limit send", "limit receive", "pivra/limit send", "pivra/limit receive"]
    out = ["| " + " | ".join(head) + " |", "|---|---|---|---:|" + "---:|" * (len(head) - 4)]
    for target in targets:
        for side in ("client", "server"):
            for size in sizes:
                if not any(k[0] == target and k[2] == side and k[4] == size for k in cell):
                    continue
                row = [target, cells[0]["protocol"].upper(), side, label(size)]
                # The limit and the peer have no sides of their own, a
                # sender and a receiver: the same figures in both rows.
                for tool in ("pivra", peer, "limit"):
                    for direction in ("send", "receive"):
                        row.append(fmt(cell.get((target, tool, side if tool == "pivra" else "any", direction, size))))
                for direction in ("send", "receive"):
                    ours = cell.get((target, "pivra", side, direction, size))
                    floor = cell.get((target, "limit", "any", direction, size))
                    row.append("%.2f" % (ours["per_block"] / floor["per_block"]) if ours and floor else "—")
                out.append("| " + " | ".join(row) + " |")
    return out


# ---- The series' time -----------------------------------------------------

def series_section(raw):
    """What a whole default series takes over its twelve phases, and its
    figures, per link."""
    runs = {}
    for sample in sorted(raw["series"], key=lambda s: s["rep"]):
        r = SeriesRun(**sample["result"])
        runs.setdefault(r.link, []).append(r)
    sizes = ["1k", "2k", "4k", "8k", "16k", "32k"]
    out = ["| link | series, s | over 72 s, ms | " + " | ".join("%s Tx / Rx MiB/s" % s for s in sizes) + " |",
           "|---|---:|---:|" + "---:|" * len(sizes)]
    for link, rs in runs.items():
        cells = [link, fmt_spread([r.seconds for r in rs], digits=3),
                 fmt_spread([(r.seconds - 72.0) * 1000 for r in rs])]
        for i in range(len(sizes)):
            cells.append("%.1f / %.1f" % (statistics.median(r.tx[i] for r in rs) / MIB,
                                          statistics.median(r.rx[i] for r in rs) / MIB))
        out.append("| " + " | ".join(cells) + " |")
    return out


# ---- The file -------------------------------------------------------------

def render(raw, count, series=None):
    out = ["# pivra against its peers and the machine's limit", ""]
    if raw:
        out += rates_section(raw)
    if series:
        out += [SERIES_HEADING, "",
                "pivra's default TCP series (six sizes, twelve six-second phases) on loopback and on a veth "
                "link paced to %d Mbit/s each way (tbf), timed from the client's start to its end, and its "
                "figures (median of the repetitions): `%s`." % (series["run"]["rate"] // 1000000,
                                                                series["run"]["command"]), ""]
        out += series_section(series) + [""]
    if count:
        out += count_section(count)
    return "\n".join(out)


def load(path):
    if not path or not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def write(raw_path, count_path, output, series_path=SERIES):
    raw, count, series = load(raw_path), load(count_path), load(series_path)
    text = render(raw, count, series)
    if raw is None and os.path.exists(output):
        # Counted or timed afresh without the rates' raw file at hand: the
        # rates already in the file stay as they are.
        with open(output) as f:
            kept = f.read().split(SERIES_HEADING)[0].split(COUNT_HEADING)[0].rstrip("\n")
        text = "\n".join([kept, ""] + render(None, count, series).split("\n")[2:])
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w") as f:
        f.write(text)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--raw", default=RAW, help="rates from bench/run.py (default %(default)s)")
    parser.add_argument("--count", default=COUNT, help="counts from bench/run.py --count (default %(default)s)")
    parser.add_argument("--series", default=SERIES, help="series times from bench/run.py --series "
                                                             "(default %(default)s)")
    parser.add_argument("--output", default=os.path.join(ROOT, "bench", "results.md"))
    args = parser.parse_args()
    if load(args.raw) is None and load(args.count) is None:
        sys.exit("neither %s nor %s exists: run bench/run.py first" % (args.raw, args.count))
    write(args.raw, args.count, args.output, args.series)
    print("written to %s" % args.output)


if __name__ == "__main__":
    main()
