# SPDX-License-Identifier: BSD-2-Clause
"""pivra-report: turns saved pivra client outputs into CSV, JSON and a chart,
checks that every run went right, and compares runs with a baseline.

It reads what `pivra -t host` or `pivra -u host` printed (one run or several
per file, or standard input), also as a terminal logger captured it: lines
outside any run that are not the client's (a logger's header or footer, a
shell's prompt and command, other programs' output) are passed over and
counted. Inside a run it is strict: any line that the client does not print
is an error, and then no output is written.

The program is the launcher `pivra-report` beside this module. The module is
also what the tests and the benchmark read the client's result lines and
size labels with: parse_result_line(), rate_bytes() and size_label().
"""
import argparse
import collections
import csv
import io
import json
import math
import os
import re
import statistics
import sys
import tempfile

PROGRAM = "pivra-report"
# The project's version, which the packages carry; the tests hold it to
# the build's.
VERSION = "1.26"

# The client's own texts, as it prints them.
BANNER = re.compile(r"PIVRA - Network Throughput Benchmark, Version (\d+(?:\.\d+)*)\Z", re.ASCII)
ATTRIBUTION = "TCP and UDP throughput between two hosts, by the pivra developers"
CONNECTED = {"TCP connection established.": "TCP", "UDP connection established.": "UDP"}
DONE = "Done."
CONNECTION = "a connection line ('TCP connection established.' or 'UDP connection established.')"

# The series the client runs without -b, by label; 32k is one byte short
# of 32768 there.
DEFAULT_SERIES = [(" 1k", 1024), (" 2k", 2048), (" 4k", 4096),
                  (" 8k", 8192), ("16k", 16384), ("32k", 32767)]

HEAD = re.compile(r"Packet size ( ?\d+k|\d+) bytes: ", re.ASCII)
FAILED = " (failed)"
RATE = re.compile(r" (-?\d+) (KByte|Byte)/s", re.ASCII)
LOSS = re.compile(r" \((\d+)%\)", re.ASCII)
TX_END = " Tx, "
RX_END = " Rx."
# A failing call's report on the error stream, "call(): system text" (the
# call may name its socket's kind: "bind(DGRAM)"), and the points after
# which the client has flushed a partial result line, where a 2>&1 capture
# can show a report inside the line.
ERROR = re.compile(r"[a-z_]+\([A-Z]*\): [!-~][ -~]*\Z", re.ASCII)
FLUSHED = re.compile(r"bytes: | Tx, ")
# How a result line ends: complete, cut short by "Done." (the series
# stopped), or at a point where the client flushed it (the output ends
# there: the run was interrupted or its capture cut off).
COMPLETE, STOPPED, CUT = "complete", "stopped", "cut"
# What a terminal shows of a Ctrl-C: the client dies at once, and the
# shell's prompt follows on the same line.
INTERRUPT = "^C"
# The texts of the client's standard output. A line between runs that holds
# one of them is the client's, damaged or out of place, and an error; any
# other line there is another program's or a logger's, and passed over.
CLIENT_TEXT = re.compile(r"PIVRA - Network Throughput Benchmark|%s|connection established\.|"
                         r"Packet size |Done\.|Byte/s" % re.escape(ATTRIBUTION), re.ASCII)
# A logger's trailing blanks are not the client's, but the one blank that
# ends a line the client flushed part of is: it is put back where a logger
# took it away.
FLUSHED_END = re.compile(r"(?:bytes:| Tx,)\Z")
BOMS = ("\ufeff", "\xef\xbb\xbf")  # read as text, or as Latin-1 bytes

FIELDS = ["run", "protocol", "size_label", "size_bytes", "size_min", "size_max",
          "tx_bytes_per_s", "rx_bytes_per_s", "tx_loss_percent", "rx_loss_percent",
          "tx_clock_failed", "rx_clock_failed", "stopped_early", "interrupted", "ip_fragmented",
          "version", "errors"]
# The largest UDP payload that a 1500-byte Ethernet MTU carries unfragmented.
UDP_ETHERNET_PAYLOAD = 1500 - 20 - 8
# The records' list of error reports as one CSV field.
ERROR_SEPARATOR = " | "

# Bytes per second in one unit of the chart's rate axis.
UNITS = {"MB/s": 1e6, "Mbit/s": 1e6 / 8}
UNIT_TEXT = {"MB/s": "MB/s (1 MB = 10\u2076 bytes)", "Mbit/s": "Mbit/s (10\u2076 bits/s)"}


class InputError(Exception):
    """A saved output that is not what the client prints."""


class Run:
    """One client run: its name, where it was read (the file and the run's
    number in it), version, protocol, result lines in order, and the error
    reports that it printed before it could connect."""

    def __init__(self, name, source="", number=1):
        self.name = name
        self.source = source
        self.number = number
        self.version = None      # from the banner, where the file has it
        self.protocol = None     # None for a run that could not connect
        self.lines = []          # dicts made by parse_result, with "errors"
        self.errors = []
        self.pending_errors = []  # reports between two result lines
        self.stopped_early = False
        self.interrupted = False  # it ended without "Done."


def describe(text):
    shown = text if len(text) <= 70 else text[:67] + "..."
    return repr(shown)


def size_label(size):
    """The label the client prints for a block size: "nk" right aligned in
    three for n*1024 bytes and for the odd n*1024 - 1 (the default series'
    32767), the plain number otherwise."""
    if size % 1024 in (0, 1023):
        return "%2dk" % ((size + 512) // 1024)
    return str(size)


def valid_label(label):
    """True for a label that the client's size formatting can produce."""
    if label.endswith("k"):
        number = int(label[:-1])
        return 1 <= number <= 64 and label == size_label(number * 1024)
    number = int(label)
    return 1 <= number <= 65534 and label == size_label(number)


def parse_result(text, udp):
    """Parses a result line. Returns (line, how it ends: COMPLETE, STOPPED
    or CUT), or (None, what was expected) when the text is no result
    line."""
    head = HEAD.match(text)
    if not head or not valid_label(head.group(1)):
        return None, "a result line 'Packet size <size> bytes: ...' or 'Done.'"
    line = {"label": head.group(1), "tx": None, "rx": None}
    at = head.end()
    for direction, end in (("tx", TX_END), ("rx", RX_END)):
        figures = {"clock_failed": False, "rate": None, "value": None, "unit": None, "loss": None}
        line[direction] = figures
        # A series that stops leaves its line as far as it got: before a
        # direction's figures or after its clock failure. Before a
        # direction's figures the client has flushed the line, so an
        # output can end there.
        if text[at:] == DONE:
            return line, STOPPED
        if at == len(text):
            return line, CUT
        if text.startswith(FAILED, at):
            figures["clock_failed"] = True
            at += len(FAILED)
            if text[at:] == DONE:
                return line, STOPPED
        loss_text = " (<n>%)" if udp else ""
        expected = "the %s figures of a %s result line: ' <n> KByte/s%s' or ' <n> Byte/s%s', then %r" % (
            direction.capitalize(), "UDP" if udp else "TCP", loss_text, loss_text, end)
        rate = RATE.match(text, at)
        # The client prints a rate's low 32 bits as a signed number.
        if not rate or not -2 ** 31 <= int(rate.group(1)) < 2 ** 31:
            return None, expected
        figures["value"], figures["unit"] = int(rate.group(1)), rate.group(2) + "/s"
        figures["rate"] = rate_bytes(figures["value"], figures["unit"])
        at = rate.end()
        if udp:
            loss = LOSS.match(text, at)
            if not loss:
                return None, expected
            figures["loss"] = int(loss.group(1))
            at = loss.end()
        if not text.startswith(end, at):
            return None, expected
        at += len(end)
    if at != len(text):
        return None, "the end of the result line after 'Rx.'"
    return line, COMPLETE


# One complete result line. tx and rx are the printed figures in their
# units; a direction whose clock reading failed, "(failed)" before its
# figure, has tx or rx None, since that figure measures nothing (its unit
# and loss are still given). tx_loss and rx_loss are None for TCP.
Result = collections.namedtuple(
    "Result", "protocol label size tx tx_unit rx rx_unit tx_loss rx_loss")

UNIT_BYTES = {"KByte/s": 1024, "Byte/s": 1}


def rate_bytes(value, unit):
    """A printed rate in bytes per second: 1 KByte/s is 1024 bytes/s."""
    return value * UNIT_BYTES[unit]


def parse_result_line(line):
    """The Result of one complete result line as the client prints it,
    without its line feed, or None for any other text: a line cut short by
    "Done.", a line of another form or with anything before or after it.
    protocol is "tcp" or "udp", told by the line's loss figures; size is the
    block size where the label alone gives it (a plain number: an "nk"
    label stands for n*1024 - 1 or n*1024 bytes, so its size is None)."""
    for udp in (False, True):
        parsed, end = parse_result(line, udp)
        if parsed is not None and end == COMPLETE:
            break
    else:
        return None
    label, tx, rx = parsed["label"], parsed["tx"], parsed["rx"]
    return Result("udp" if udp else "tcp", label, None if label.endswith("k") else int(label),
                  None if tx["clock_failed"] else tx["value"], tx["unit"],
                  None if rx["clock_failed"] else rx["value"], rx["unit"], tx["loss"], rx["loss"])


def read_lines(data):
    """The file's lines without their line ends and trailing blanks. A
    capture from a serial console or a terminal program ends each line with
    CR LF: the carriage return before the line feed goes, any other stays
    and is an error. An editor's byte-order mark at the start goes too."""
    for bom in BOMS:
        if data.startswith(bom):
            data = data[len(bom):]
    lines = data.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the line feed that ends the last line
    out = []
    for line in lines:
        line = (line[:-1] if line.endswith("\r") else line).rstrip(" \t")
        out.append(line + " " if FLUSHED_END.search(line) else line)
    return out


def spliced_error(text):
    """Where a result line that the client had flushed so far (after its
    label or after its Tx figures) goes on with an error report that a
    2>&1 capture put there: (the line so far, the report), else None."""
    if not HEAD.match(text):
        return None
    for point in FLUSHED.finditer(text):
        if ERROR.fullmatch(text, point.end()):
            return text[:point.end()], text[point.end():]
    return None


def logical_lines(lines):
    """(number, text, error reports) per line as the client printed it on
    standard output, with the error reports that a 2>&1 capture put inside
    it taken out; an error report on a line of its own comes as (number,
    None, [report])."""
    out, index = [], 0
    while index < len(lines):
        number, text, errors = index + 1, lines[index], []
        index += 1
        if ERROR.fullmatch(text):
            out.append((number, None, [text]))
            continue
        split = spliced_error(text)
        while split is not None:
            errors.append(split[1])
            if index == len(lines):
                text = split[0]
                break
            text = split[0] + lines[index]
            index += 1
            split = spliced_error(text)
        out.append((number, text, errors))
    return out


def parse_run(data, name, source):
    """Parses a saved client output that holds one run."""
    runs = parse_file(data, name, source)
    if len(runs) != 1:
        raise InputError("%s: %d runs, not one" % (source, len(runs)))
    return runs[0]


def parse_file(data, name, source, passed=None):
    """Parses one saved file of client output: one run, or several appended
    one after another, each beginning with its banner or its connection
    line, with other text between them. Returns the runs, named name, or
    name#1, name#2 ... when there are several; the numbers of the lines
    passed over, outside any run, are appended to the list passed. Raises
    InputError naming the source, the line number and what was expected
    there."""
    lines = read_lines(data)
    runs, pending = [], []
    passed = [] if passed is None else passed

    def fail(number, expected, got=None):
        got = "the end of the file" if got is None else describe(got)
        raise InputError("%s:%d: expected %s; got %s" % (source, number, expected, got))

    def begin(version):
        nonlocal pending
        started = Run(name, source, len(runs) + 1)
        started.version = version
        # The error reports before a banner are the new run's: a client's
        # standard output to a file is buffered, and its error stream is
        # not, so a run that failed before it connected shows its report
        # first.
        started.errors, pending = pending, []
        runs.append(started)
        return started

    def outside(number, text):
        """A line between runs; returns the state after it."""
        if text == "":
            return "start"
        banner = BANNER.match(text)
        if banner:
            begin(banner.group(1))
            return "attribution"
        if text in CONNECTED:
            begin(None).protocol = CONNECTED[text]
            return "results"
        if CLIENT_TEXT.search(text):
            fail(number, "the banner, " + CONNECTION + " or an error report 'call(): text'", text)
        passed.append(number)
        return "start"

    def interrupted(run, errors):
        # The reports since the last line are that line's, as "Done."
        # would have made them.
        run.interrupted = True
        (run.lines[-1]["errors"] if run.lines else run.errors).extend(run.pending_errors + errors)
        run.pending_errors = []

    # start: before any run, or after a run's end; attribution: after the
    # banner's first line; banner: before the connection line; results.
    state = "start"
    for number, text, errors in logical_lines(lines):
        run = runs[-1] if runs else None
        if text is None:
            # An error report on its own: the failure of a run that has not
            # connected, which ends it; inside a series, that series'; else
            # the next run's.
            if state == "banner" and not run.errors and run.protocol is None:
                run.errors += errors
                state = "start"
            elif state == "results":
                run.pending_errors += errors
            elif state == "attribution":
                fail(number, "the banner's second line %r" % ATTRIBUTION, errors[0])
            else:
                pending += errors
            continue
        if state == "start":
            state = outside(number, text)
        elif state == "attribution":
            if text != ATTRIBUTION:
                fail(number, "the banner's second line %r" % ATTRIBUTION, text)
            # A client whose failure came first is done with its banner.
            state = "start" if run.errors else "banner"
        elif state == "banner":
            if text == "":
                continue
            if text in CONNECTED:
                run.protocol = CONNECTED[text]
                state = "results"
            elif text.startswith(INTERRUPT):
                # Stopped while it connected; what follows the ^C on its
                # line is the shell's.
                interrupted(run, errors)
                state = outside(number, text[len(INTERRUPT):])
            else:
                fail(number, CONNECTION + " or an error report 'call(): text'", text)
        elif text == DONE:
            if not run.lines:
                fail(number, "a result line before 'Done.'", text)
            if 1 < len(run.lines) < len(DEFAULT_SERIES):
                fail(number, "the default series' next size, %r, before 'Done.'"
                     % DEFAULT_SERIES[len(run.lines)][0], text)
            run.lines[-1]["errors"] += run.pending_errors + errors
            run.pending_errors = []
            state = "start"
        else:
            line_text, mark, rest = text.partition(INTERRUPT)
            if mark and line_text == "":
                interrupted(run, errors)
                state = outside(number, rest)
                continue
            line, end = parse_result(line_text, run.protocol == "UDP")
            if line is None or (mark and end != CUT):
                fail(number, end if line is None else
                     "the end of the line where the client flushed it, before %r" % INTERRUPT, text)
            check_series(run, line["label"], number, fail, text)
            line["errors"] = run.pending_errors + errors
            run.pending_errors = []
            run.lines.append(line)
            if end == STOPPED:
                run.stopped_early = True
                state = "start"
            elif end == CUT:
                interrupted(run, [])
                state = outside(number, rest) if mark else "start"

    last = max(len(lines), 1)
    connection = CONNECTION + (" or an error report (a client that could not connect prints the "
                               "reason on its error stream, which the file did not capture)")
    expected = {"banner": connection,
                "attribution": "the banner's second line %r" % ATTRIBUTION}
    if state in expected:
        fail(last, expected[state])
    if state == "results":
        # The file ends inside a run: the capture was cut off.
        interrupted(runs[-1], [])
    if not runs:
        fail(1, "the banner, " + CONNECTION + " or an error report 'call(): text'",
             lines[0] if lines else None)
    if pending:
        fail(last, "the banner or a connection line of the run whose error report %s is"
             % describe(pending[-1]))
    if len(runs) > 1:
        for index, each in enumerate(runs, 1):
            each.name = "%s#%d" % (name, index)
    return runs


def check_series(run, label, number, fail, text):
    # With -b the client prints one line; more lines can only be the
    # default series, in its order.
    index = len(run.lines)
    if index == 0:
        return
    if index >= len(DEFAULT_SERIES):
        fail(number, "'Done.' after the last size of the default series", text)
    if run.lines[0]["label"] != DEFAULT_SERIES[0][0] or label != DEFAULT_SERIES[index][0]:
        fail(number, "the default series' next size, %r (a -b run prints one line)"
             % DEFAULT_SERIES[index][0], text)


def size_range(run, label):
    """(exact size or None, smallest, largest size) that the label stands
    for in this run."""
    if len(run.lines) > 1:
        size = dict(DEFAULT_SERIES)[label]
        return size, size, size
    if label.endswith("k"):
        # n*1024 - 1 prints as nk too, so a -b run's label is ambiguous.
        top = int(label[:-1]) * 1024
        return None, top - 1, top
    size = int(label)
    return size, size, size


def records(runs):
    """One record per result line of every run, with FIELDS as keys; a run
    that could not connect gives one record that holds its error report."""
    out = []
    for run in runs:
        lines = run.lines or [None]
        for index, line in enumerate(lines):
            if line is None:
                exact = smallest = largest = None
                line = {"label": None, "tx": {"clock_failed": None}, "rx": {"clock_failed": None},
                        "errors": []}
            else:
                exact, smallest, largest = size_range(run, line["label"])
            tx, rx = line["tx"] or {}, line["rx"] or {}
            out.append({
                "run": run.name,
                "protocol": run.protocol,
                "size_label": line["label"],
                "size_bytes": exact,
                "size_min": smallest,
                "size_max": largest,
                "tx_bytes_per_s": tx.get("rate"),
                "rx_bytes_per_s": rx.get("rate"),
                "tx_loss_percent": tx.get("loss"),
                "rx_loss_percent": rx.get("loss"),
                "tx_clock_failed": tx.get("clock_failed", False),
                "rx_clock_failed": rx.get("clock_failed", False),
                "stopped_early": run.stopped_early,
                "interrupted": run.interrupted,
                # A datagram above 1472 bytes does not fit a 1500-byte
                # Ethernet frame with its IP and UDP headers: it travelled
                # as fragments, and one lost fragment loses it.
                "ip_fragmented": smallest > UDP_ETHERNET_PAYLOAD if run.protocol == "UDP" and line["label"] else None,
                "version": run.version,
                "errors": (run.errors if index == 0 else []) + line["errors"],
            })
    return out


def csv_text(recs):
    buf = io.StringIO()
    writer = csv.DictWriter(buf, fieldnames=FIELDS, lineterminator="\n")
    writer.writeheader()
    for rec in recs:
        writer.writerow({k: ("" if v is None else str(v).lower() if isinstance(v, bool)
                             else ERROR_SEPARATOR.join(v) if isinstance(v, list) else v)
                         for k, v in rec.items()})
    return buf.getvalue()


def json_text(recs):
    return json.dumps(recs, indent=2) + "\n"


def plot_size(rec):
    # An ambiguous k label is drawn at its multiple of 1024.
    return rec["size_bytes"] if rec["size_bytes"] is not None else rec["size_max"]


def figure_value(rate, failed, scale):
    # A rate over a failed clock reading means nothing: leave a gap.
    return math.nan if rate is None or failed else rate / scale


def size_text(size):
    return "%dk" % (size // 1024) if size >= 1024 else str(size)


# The marker shapes that tell one-point runs apart where they share a size.
ONE_POINT_MARKERS = "o^sDvP<>X*"


def make_figure(runs, units="MB/s", title=None, log=False):
    """The chart as a matplotlib Figure: rates against block size, one
    colour per run, Tx solid and Rx dashed; loss below for UDP runs. With
    log the rate axis is logarithmic, so that runs of very different rates
    share one chart."""
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FixedLocator, FixedFormatter, NullLocator
    from matplotlib.transforms import offset_copy

    scale = UNITS[units]
    udp = any(run.protocol == "UDP" for run in runs)
    if udp:
        fig = Figure(figsize=(9, 7.5), dpi=100, layout="constrained")
        rate_ax, loss_ax = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1.4]})
    else:
        fig = Figure(figsize=(9, 5.5), dpi=100, layout="constrained")
        rate_ax, loss_ax = fig.subplots(), None

    sizes, values, run_handles = [], [] if log else [0.0], []
    one_point = 0
    for index, run in enumerate(runs):
        colour = "C%d" % (index % 10)
        recs = records([run]) if run.lines else []
        xs = [plot_size(rec) for rec in recs]
        sizes += xs
        tx = [figure_value(r["tx_bytes_per_s"], r["tx_clock_failed"], scale) for r in recs]
        rx = [figure_value(r["rx_bytes_per_s"], r["rx_clock_failed"], scale) for r in recs]
        tx_loss = [math.nan if r["tx_loss_percent"] is None else r["tx_loss_percent"] for r in recs]
        rx_loss = [math.nan if r["rx_loss_percent"] is None else r["rx_loss_percent"] for r in recs]
        if run.stopped_early:
            # The size at which the series stopped was not measured to its
            # end: its figures are no point of the line (a server that went
            # away shows as 0), and a dotted line marks where it stopped.
            for figures in (tx, rx, tx_loss, rx_loss):
                figures[-1] = math.nan
            for ax in (rate_ax, loss_ax) if run.protocol == "UDP" else (rate_ax,):
                ax.axvline(xs[-1], color=colour, linestyle=":", linewidth=1.2, label=run.name + " stopped")
        if log:
            # No rate of 0 or less on a log axis.
            tx, rx = ([v if v > 0 else math.nan for v in figures] for figures in (tx, rx))
        values += [v for v in tx + rx if not math.isnan(v)]
        if len(recs) == 1:
            # A one-point run has no line to be seen by: hollow markers of
            # a shape of its own, Rx the larger, so that runs at one size
            # do not hide each other.
            shape = ONE_POINT_MARKERS[one_point % len(ONE_POINT_MARKERS)]
            one_point += 1
            tx_style = dict(marker=shape, markersize=7, markerfacecolor="none", markeredgewidth=1.6)
            rx_style = dict(marker=shape, markersize=13, markerfacecolor="none", markeredgewidth=1.6)
        else:
            tx_style = dict(marker="o")
            rx_style = dict(marker="s", markerfacecolor="white")
        rate_ax.plot(xs, tx, color=colour, linestyle="-", label=run.name + " Tx", **tx_style)
        rate_ax.plot(xs, rx, color=colour, linestyle="--", label=run.name + " Rx", **rx_style)
        what = (run.protocol or ("interrupted" if run.interrupted else "could not connect")) + (
            ", stopped early" if run.stopped_early else ", interrupted" if run.interrupted and run.protocol else "")
        run_handles.append(Line2D([], [], color=colour, linewidth=3, label="%s (%s)" % (run.name, what),
                                  **({} if len(recs) != 1 else dict(marker=tx_style["marker"],
                                                                    markerfacecolor="none"))))
        if run.protocol == "UDP":
            loss_ax.plot(xs, tx_loss, color=colour, linestyle="-", label=run.name + " Tx loss", **tx_style)
            loss_ax.plot(xs, rx_loss, color=colour, linestyle="--", label=run.name + " Rx loss", **rx_style)
    if not sizes:
        raise ValueError("no run has a result line")

    # Powers of two around the sizes, labelled as pivra labels them.
    low = 2 ** math.floor(math.log2(min(sizes))) if sizes else 1024
    high = 2 ** math.ceil(math.log2(max(sizes))) if sizes else 32768
    if low == high:
        low, high = low // 2 or 1, high * 2
    ticks = [2 ** e for e in range(int(math.log2(low)), int(math.log2(high)) + 1)]
    bottom_ax = loss_ax if loss_ax is not None else rate_ax
    rate_ax.set_xscale("log", base=2)
    bottom_ax.xaxis.set_major_locator(FixedLocator(ticks))
    bottom_ax.xaxis.set_major_formatter(FixedFormatter([size_text(t) for t in ticks]))
    bottom_ax.xaxis.set_minor_locator(NullLocator())
    rate_ax.set_xlim(low / 1.25, high * 1.25)
    bottom_ax.set_xlabel("block size in bytes (k = 1024)")

    if log:
        rate_ax.set_yscale("log")
        if values:
            rate_ax.set_ylim(min(values) / 1.6, max(values) * 1.6)
    else:
        rate_ax.set_ylim(min(values) * 1.05, max(values) * 1.08 or 1)
    rate_ax.set_ylabel("throughput, " + UNIT_TEXT[units])
    rate_ax.grid(True, which="major", color="0.88")
    rate_ax.set_axisbelow(True)
    rate_ax.set_title(title or "pivra throughput by block size")
    # One legend under the chart, where long run names take no room from
    # it: the runs by colour in the first column, the line styles in the
    # second.
    styles = [Line2D([], [], color="0.3", linestyle="-", marker="o", label="Tx: client sent"),
              Line2D([], [], color="0.3", linestyle="--", marker="s", markerfacecolor="white",
                     label="Rx: client received")]
    if one_point:
        styles.append(Line2D([], [], color="0.3", linestyle="none", marker="o", markersize=7,
                             markerfacecolor="none", label="one size: Tx small, Rx large"))
    if any(run.stopped_early for run in runs):
        styles.append(Line2D([], [], color="0.3", linestyle=":", label="stopped at this size"))
    rows = max(len(run_handles), len(styles))
    blank = [Line2D([], [], linestyle="none", label=" ")]
    handles = run_handles + blank * (rows - len(run_handles)) + styles + blank * (rows - len(styles))
    below = offset_copy(bottom_ax.transAxes, fig, y=-40, units="points")
    bottom_ax.legend(handles=handles, ncol=2, loc="upper center", bbox_to_anchor=(0.5, 0),
                     bbox_transform=below, frameon=False, columnspacing=3)

    if loss_ax is not None:
        losses = [v for line in loss_ax.get_lines() if line.get_label().endswith(" loss")
                  for v in line.get_ydata() if not math.isnan(v)]
        loss_ax.set_ylim(0, min(105, max(losses + [4]) * 1.15 + 1))
        loss_ax.set_ylabel("datagrams lost, %")
        loss_ax.grid(True, which="major", color="0.88")
        loss_ax.set_axisbelow(True)
    return fig


def write_plot(runs, units, title, log, path, kind):
    import matplotlib
    fig = make_figure(runs, units, title, log)
    # No time stamp and no random ids in the file, so the same runs give
    # the same chart.
    metadata = {"Date": None} if kind == "svg" else {}
    with matplotlib.rc_context({"svg.hashsalt": PROGRAM}):
        fig.savefig(path, format=kind, metadata=metadata)


def run_faults(run):
    """What went wrong in a run, as the check names it: a run that could
    not connect, stopped early, was interrupted, had a clock reading fail
    or reported an error. Empty for a run that went right."""
    faults = []
    last = run.lines[-1]["label"].strip() if run.lines else None
    if run.protocol is None and not run.interrupted:
        faults.append("could not connect")
    if run.stopped_early:
        faults.append("stopped early at %s" % last)
    if run.interrupted:
        faults.append("interrupted " + ("at %s" % last if last else
                                        "before its first size" if run.protocol else "before it connected"))
    for line in run.lines:
        for direction in ("tx", "rx"):
            if line[direction] and line[direction]["clock_failed"]:
                faults.append("clock reading failed at %s %s" % (line["label"].strip(), direction.capitalize()))
    errors = run.errors + [error for line in run.lines for error in line["errors"]]
    if errors:
        faults.append("reported " + ERROR_SEPARATOR.join(errors))
    return faults


def check_lines(runs):
    """One line per run that went wrong: its file, its number there, its
    name and what went wrong."""
    return ["%s: check: %s: run %d (%s): %s" % (PROGRAM, run.source, run.number, run.name,
                                                 "; ".join(faults))
            for run in runs for faults in [run_faults(run)] if faults]


def measured(runs):
    """The figures of the runs for a comparison, by (protocol, label): the
    rates in bytes per second and the losses of each direction, in lists
    (one entry per run). A figure over a failed clock reading, and those of
    the size at which a series stopped, measure nothing and are left out."""
    figures = {}
    for run in runs:
        lines = run.lines[:-1] if run.stopped_early else run.lines
        for line in lines:
            entry = figures.setdefault((run.protocol, line["label"]), {
                "tx": [], "rx": [], "tx_loss": [], "rx_loss": []})
            for direction in ("tx", "rx"):
                got = line[direction]
                if got and got["rate"] is not None and not got["clock_failed"]:
                    entry[direction].append(got["rate"])
                    if got["loss"] is not None:
                        entry[direction + "_loss"].append(got["loss"])
    return figures


def label_order(key):
    protocol, label = key
    number = int(label.rstrip("k"))
    return protocol, number * 1024 if label.endswith("k") else number


def comparison(baseline, new, tolerance=None):
    """The table of new runs against a baseline, one row per protocol,
    size and direction, and the lines that name each figure below the
    baseline by more than tolerance per cent (or missing from the new
    runs). Several runs of one size give the median of their figures."""
    base, now = measured(baseline), measured(new)
    udp = any(protocol == "UDP" for protocol, _ in list(base) + list(now))
    head = ["protocol", "size", "direction", "baseline KByte/s", "new KByte/s", "new/baseline",
            "difference KByte/s"] + (["baseline loss %", "new loss %"] if udp else [])
    rows, below = [head], []

    def median(values):
        return statistics.median(values) if values else None

    def shown(value, form="%.1f"):
        return "-" if value is None else form % value

    for key in sorted(set(base) | set(now), key=label_order):
        protocol, label = key
        for direction in ("tx", "rx"):
            old, got = (median(side.get(key, {}).get(direction, [])) for side in (base, now))
            ratio = got / old if old and got is not None else None
            difference = got - old if old is not None and got is not None else None
            row = [protocol, label.strip(), direction.capitalize(), shown(old and old / 1024),
                   shown(got and got / 1024), shown(ratio, "%.3f"), shown(difference and difference / 1024, "%+.1f")]
            if old is None and got is None:
                continue
            if udp:
                row += [shown(median(side.get(key, {}).get(direction + "_loss", [])), "%g")
                        for side in (base, now)] if protocol == "UDP" else ["-", "-"]
            rows.append(row)
            where = "%s %s %s" % (protocol, label.strip(), direction.capitalize())
            if tolerance is None or old is None:
                continue
            if got is None:
                below.append("%s: %s: no figure in the new runs (baseline %.1f KByte/s)"
                             % (PROGRAM, where, old / 1024))
            elif got < old * (1 - tolerance / 100):
                below.append("%s: %s: %.1f KByte/s, %.1f%% below the baseline's %.1f KByte/s (tolerance %g%%)"
                             % (PROGRAM, where, got / 1024, 100 * (1 - got / old), old / 1024, tolerance))
    widths = [max(len(row[column]) for row in rows) for column in range(len(head))]
    # Names to the left, figures to the right.
    text = "".join("  ".join(cell.ljust(width) if column < 3 else cell.rjust(width)
                             for column, (cell, width) in enumerate(zip(row, widths))).rstrip() + "\n"
                   for row in rows)
    return text, below


def percent(text):
    """A tolerance: a number of per cent, 0 or more, with or without "%"."""
    try:
        value = float(text[:-1] if text.endswith("%") else text)
    except ValueError:
        value = math.nan
    if not 0 <= value < 100:
        raise argparse.ArgumentTypeError("%r is no percentage from 0 to below 100" % text)
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Turn saved pivra client outputs into CSV, JSON and a chart, check that "
                    "every run went right, or compare runs with a baseline. Without --csv, --json, "
                    "--plot, --check or --baseline the CSV goes to standard output.")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="a saved client output; '-' or none reads standard input")
    parser.add_argument("--label", action="append", default=[], metavar="NAME",
                        help="name the next run (the first --label names the first FILE, and so on); "
                             "runs without one are named by their file")
    parser.add_argument("--csv", metavar="FILE", help="write the records as CSV ('-': standard output)")
    parser.add_argument("--json", metavar="FILE", help="write the records as JSON ('-': standard output)")
    parser.add_argument("--plot", action="append", default=[], metavar="FILE",
                        help="draw the chart into FILE.png or FILE.svg (may be given for both)")
    parser.add_argument("--log", action="store_true", help="draw the chart's rate axis on a log scale")
    parser.add_argument("--units", choices=sorted(UNITS), default="MB/s",
                        help="the chart's rate unit (default MB/s, 1 MB = 10^6 bytes)")
    parser.add_argument("--title", help="the chart's title")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 3 when any run could not connect, stopped early, was "
                             "interrupted or reported an error, naming each on the error stream")
    parser.add_argument("--baseline", metavar="FILE",
                        help="compare the runs of the FILEs with those of this saved output: a table "
                             "on standard output")
    parser.add_argument("--tolerance", type=percent, metavar="PERCENT",
                        help="with --baseline: exit with status 4 when any rate falls below the "
                             "baseline's by more than PERCENT per cent, or has no figure")
    parser.add_argument("--version", action="version", version="%s %s" % (PROGRAM, VERSION))
    args = parser.parse_args(argv)
    if not args.files:
        args.files = ["-"]
    if args.tolerance is not None and args.baseline is None:
        parser.error("--tolerance needs --baseline")
    if (args.files + [args.baseline]).count("-") > 1:
        parser.error("standard input ('-') can be read only once")
    if len(args.label) > len(args.files):
        parser.error("%d labels for %d runs" % (len(args.label), len(args.files)))
    for plot in args.plot:
        if os.path.splitext(plot)[1].lower() not in (".png", ".svg"):
            parser.error("--plot needs a file name ending in .png or .svg")
    outputs = [path for path in [args.csv, args.json] + args.plot if path not in (None, "-")]
    for path in outputs:
        if outputs.count(path) > 1:
            parser.error("%r is named for two outputs" % path)
    if [args.csv, args.json, "-" if args.baseline is not None else None].count("-") > 1:
        parser.error("standard output can take one of --csv, --json and the comparison")
    if args.csv is None and args.json is None and not args.plot and not args.check and args.baseline is None:
        args.csv = "-"
    names = args.label + [("stdin" if f == "-" else f) for f in args.files[len(args.label):]]
    if args.baseline is not None:
        names.insert(0, "stdin" if args.baseline == "-" else args.baseline)
    for name in names:
        if names.count(name) > 1:
            parser.error("two runs named %r; name them with --label" % name)
    args.names = names
    return args


def line_ranges(numbers, shown=6):
    """Line numbers as ranges, "1-2, 9, 14-16", the first few of them."""
    ranges = []
    for number in numbers:
        if ranges and ranges[-1][1] == number - 1:
            ranges[-1][1] = number
        else:
            ranges.append([number, number])
    texts = ["%d" % a if a == b else "%d-%d" % (a, b) for a, b in ranges]
    more = ", ..." if len(texts) > shown else ""
    return ("line " if len(numbers) == 1 else "lines ") + ", ".join(texts[:shown]) + more


def read_input(path):
    if path == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(path, "rb") as f:
            data = f.read()
    # pivra prints ASCII; anything else shows as an escape in the error.
    return data.decode("latin-1")


def replace_atomically(outputs):
    """Writes each (path, write function) into a temporary file beside
    its path, then renames them all; on any failure removes every
    temporary file and leaves the paths as they were."""
    umask = os.umask(0)
    os.umask(umask)
    done = []
    try:
        for path, write in outputs:
            fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".",
                                        suffix=".tmp", dir=os.path.dirname(path) or ".")
            os.close(fd)
            done.append((temp, path))
            os.chmod(temp, 0o666 & ~umask)
            write(temp)
        for temp, path in done:
            os.replace(temp, path)
    except BaseException:
        for temp, _ in done:
            try:
                os.unlink(temp)
            except OSError:
                pass
        raise


def write_text(text):
    def write(path):
        with open(path, "w", encoding="ascii", newline="") as f:
            f.write(text)
    return write


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    runs, failed = [], False
    paths = ([args.baseline] if args.baseline is not None else []) + args.files
    baseline = []
    for index, (path, name) in enumerate(zip(paths, args.names)):
        source = "<stdin>" if path == "-" else path
        passed = []
        try:
            read = parse_file(read_input(path), name, source, passed)
            runs += read
            if index == 0 and args.baseline is not None:
                baseline = read
            if passed:
                print("%s: %s: passed over %d %s outside any run, not pivra's (%s)"
                      % (PROGRAM, source, len(passed), "line" if len(passed) == 1 else "lines",
                         line_ranges(passed)), file=sys.stderr)
        except OSError as err:
            print("%s: %s: %s" % (PROGRAM, source, err.strerror), file=sys.stderr)
            failed = True
        except InputError as err:
            print("%s: %s" % (PROGRAM, err), file=sys.stderr)
            failed = True
    if failed:
        return 1
    names = [run.name for run in runs]
    for name in names:
        if names.count(name) > 1:
            print("%s: two runs named %r; name them with --label" % (PROGRAM, name), file=sys.stderr)
            return 2

    recs = records(runs)
    outputs, to_stdout = [], []
    for path, text in ((args.csv, csv_text), (args.json, json_text)):
        if path == "-":
            to_stdout.append(text(recs))
        elif path is not None:
            outputs.append((path, write_text(text(recs))))
    if args.plot:
        try:
            import matplotlib
            matplotlib.use("Agg")
        except ImportError:
            print("%s: --plot needs matplotlib, which is not installed (on Debian: apt install "
                  "python3-matplotlib); --csv and --json work without it" % PROGRAM, file=sys.stderr)
            return 1
        for plot in args.plot:
            kind = os.path.splitext(plot)[1].lower().lstrip(".")
            outputs.append((plot, lambda path, kind=kind: write_plot(runs, args.units, args.title,
                                                                     args.log, path, kind)))
    try:
        replace_atomically(outputs)
    except OSError as err:
        print("%s: %s: %s" % (PROGRAM, err.filename or "output", err.strerror), file=sys.stderr)
        return 1
    except (ValueError, RuntimeError) as err:
        print("%s: %s: cannot draw the chart: %s" % (PROGRAM, " and ".join(args.plot), err), file=sys.stderr)
        return 1
    below = []
    if args.baseline is not None:
        table, below = comparison(baseline, runs[len(baseline):], args.tolerance)
        to_stdout.append(table)
    try:
        for text in to_stdout:
            sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # A reader that stopped early (| head) is no failure of ours; the
        # rest goes nowhere, so the flush at exit does not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    faults = check_lines(runs) if args.check else []
    for line in faults + below:
        print(line, file=sys.stderr)
    return 3 if faults else 4 if below else 0
