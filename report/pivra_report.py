# SPDX-License-Identifier: BSD-2-Clause
"""pivra-report: turns saved pivra client outputs into CSV, JSON and a chart.

It reads what `pivra -t host` or `pivra -u host` printed on standard output
(one run per file, or standard input) and parses it strictly: any line that
the client does not print is an error, and then no output is written.

The program is the launcher `pivra-report` beside this module. The module is
also what the tests and the benchmark read the client's result lines with:
parse_result_line() and rate_bytes().
"""
import argparse
import collections
import csv
import io
import json
import math
import os
import re
import sys
import tempfile

PROGRAM = "pivra-report"

# The client's own texts, as it prints them.
BANNER = re.compile(r"PIVRA - Network Throughput Benchmark, Version \d+(\.\d+)*\Z", re.ASCII)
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

FIELDS = ["run", "protocol", "size_label", "size_bytes", "size_min", "size_max",
          "tx_bytes_per_s", "rx_bytes_per_s", "tx_loss_percent", "rx_loss_percent",
          "tx_clock_failed", "rx_clock_failed", "stopped_early"]

# Bytes per second in one unit of the chart's rate axis.
UNITS = {"MB/s": 1e6, "Mbit/s": 1e6 / 8}
UNIT_TEXT = {"MB/s": "MB/s (1 MB = 10\u2076 bytes)", "Mbit/s": "Mbit/s (10\u2076 bits/s)"}


class InputError(Exception):
    """A saved output that is not what the client prints."""


class Run:
    """One client run: its name, protocol and result lines in order."""

    def __init__(self, name):
        self.name = name
        self.protocol = None
        self.lines = []          # dicts made by parse_result
        self.stopped_early = False


def describe(text):
    shown = text if len(text) <= 70 else text[:67] + "..."
    return repr(shown)


def valid_label(label):
    """True for a label that the client's size formatting can produce."""
    if label.endswith("k"):
        number = int(label[:-1])
        return 1 <= number <= 64 and label == "%2dk" % number
    number = int(label)
    return str(number) == label and 1 <= number <= 65534 and number % 1024 not in (0, 1023)


def parse_result(text, udp):
    """Parses a result line. Returns (line, stopped), stopped saying that
    "Done." ended the line early, or (None, what was expected) when the
    text is no result line."""
    head = HEAD.match(text)
    if not head or not valid_label(head.group(1)):
        return None, "a result line 'Packet size <size> bytes: ...' or 'Done.'"
    line = {"label": head.group(1), "tx": None, "rx": None}
    at = head.end()
    for direction, end in (("tx", TX_END), ("rx", RX_END)):
        figures = {"clock_failed": False, "rate": None, "value": None, "unit": None, "loss": None}
        line[direction] = figures
        # A series that stops leaves its line as far as it got: before a
        # direction's figures or after its clock failure.
        if text[at:] == DONE:
            return line, True
        if text.startswith(FAILED, at):
            figures["clock_failed"] = True
            at += len(FAILED)
            if text[at:] == DONE:
                return line, True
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
    return line, False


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
        parsed, stopped = parse_result(line, udp)
        if parsed is not None and not stopped:
            break
    else:
        return None
    label, tx, rx = parsed["label"], parsed["tx"], parsed["rx"]
    return Result("udp" if udp else "tcp", label, None if label.endswith("k") else int(label),
                  None if tx["clock_failed"] else tx["value"], tx["unit"],
                  None if rx["clock_failed"] else rx["value"], rx["unit"], tx["loss"], rx["loss"])


def read_lines(data):
    lines = data.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the line feed that ends the last line
    return lines


def parse_run(data, name, source):
    """Parses one saved client output. Raises InputError naming the source,
    the line number and what was expected there."""
    run = Run(name)
    lines = read_lines(data)

    def fail(number, expected, got=None):
        got = "the end of the file" if got is None else describe(got)
        raise InputError("%s:%d: expected %s; got %s" % (source, number, expected, got))

    state = "start"
    for number, text in enumerate(lines, 1):
        if state == "attribution":
            if text != ATTRIBUTION:
                fail(number, "the banner's second line %r" % ATTRIBUTION, text)
            state = "banner"
        elif text == "" and state in ("start", "banner", "end"):
            continue
        elif state in ("start", "banner"):
            if state == "start" and BANNER.match(text):
                state = "attribution"
            elif text in CONNECTED:
                run.protocol = CONNECTED[text]
                state = "results"
            else:
                fail(number, ("the banner or " if state == "start" else "") + CONNECTION, text)
        elif state == "results":
            if text == DONE:
                if not run.lines:
                    fail(number, "a result line before 'Done.'", text)
                if 1 < len(run.lines) < len(DEFAULT_SERIES):
                    fail(number, "the default series' next size, %r, before 'Done.'"
                         % DEFAULT_SERIES[len(run.lines)][0], text)
                state = "end"
                continue
            line, stopped = parse_result(text, run.protocol == "UDP")
            if line is None:
                fail(number, stopped, text)
            check_series(run, line["label"], number, fail, text)
            run.lines.append(line)
            if stopped:
                run.stopped_early = True
                state = "end"
        else:
            fail(number, "nothing more after 'Done.' (one run per file)", text)

    last = max(len(lines), 1)
    connection = CONNECTION + (", which a client that could not connect does not print "
                               "(it names the reason on its error stream)")
    expected = {"start": "the banner or " + connection, "banner": connection,
                "attribution": "the banner's second line %r" % ATTRIBUTION,
                "results": "another result line or 'Done.' (the run was interrupted or its "
                           "output cut off)"}
    if state in expected:
        fail(last, expected[state])
    return run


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
    """One record per result line of every run, with FIELDS as keys."""
    out = []
    for run in runs:
        for line in run.lines:
            exact, smallest, largest = size_range(run, line["label"])
            tx, rx = line["tx"], line["rx"]
            out.append({
                "run": run.name,
                "protocol": run.protocol,
                "size_label": line["label"],
                "size_bytes": exact,
                "size_min": smallest,
                "size_max": largest,
                "tx_bytes_per_s": tx["rate"],
                "rx_bytes_per_s": rx["rate"] if rx else None,
                "tx_loss_percent": tx["loss"],
                "rx_loss_percent": rx["loss"] if rx else None,
                "tx_clock_failed": tx["clock_failed"],
                "rx_clock_failed": rx["clock_failed"] if rx else False,
                "stopped_early": run.stopped_early,
            })
    return out


def csv_text(recs):
    buf = io.StringIO()
    writer = csv.DictWriter(buf, fieldnames=FIELDS, lineterminator="\n")
    writer.writeheader()
    for rec in recs:
        writer.writerow({k: ("" if v is None else str(v).lower() if isinstance(v, bool) else v)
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


def make_figure(runs, units="MB/s", title=None):
    """The chart as a matplotlib Figure: rates against block size, one
    colour per run, Tx solid and Rx dashed; loss below for UDP runs."""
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

    sizes, values, run_handles = [], [0.0], []
    for index, run in enumerate(runs):
        colour = "C%d" % (index % 10)
        recs = records([run])
        xs = [plot_size(rec) for rec in recs]
        sizes += xs
        tx = [figure_value(r["tx_bytes_per_s"], r["tx_clock_failed"], scale) for r in recs]
        rx = [figure_value(r["rx_bytes_per_s"], r["rx_clock_failed"], scale) for r in recs]
        values += [v for v in tx + rx if not math.isnan(v)]
        rate_ax.plot(xs, tx, color=colour, linestyle="-", marker="o", label=run.name + " Tx")
        rate_ax.plot(xs, rx, color=colour, linestyle="--", marker="s", markerfacecolor="white",
                     label=run.name + " Rx")
        name = "%s (%s%s)" % (run.name, run.protocol, ", stopped early" if run.stopped_early else "")
        run_handles.append(Line2D([], [], color=colour, linewidth=3, label=name))
        if run.protocol == "UDP":
            loss_ax.plot(xs, [math.nan if r["tx_loss_percent"] is None else r["tx_loss_percent"] for r in recs],
                         color=colour, linestyle="-", marker="o", label=run.name + " Tx loss")
            loss_ax.plot(xs, [math.nan if r["rx_loss_percent"] is None else r["rx_loss_percent"] for r in recs],
                         color=colour, linestyle="--", marker="s", markerfacecolor="white",
                         label=run.name + " Rx loss")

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

    rate_ax.set_ylim(min(values) * 1.05, max(values) * 1.08 or 1)
    rate_ax.set_ylabel("throughput, " + UNIT_TEXT[units])
    rate_ax.grid(True, which="major", color="0.88")
    rate_ax.set_axisbelow(True)
    rate_ax.set_title(title or "pivra throughput by block size")
    # One legend under the chart, where long run names take no room from
    # it: the runs by colour in the first column, the line styles in the
    # second.
    rows = max(len(run_handles), 2)
    styles = [Line2D([], [], color="0.3", linestyle="-", marker="o", label="Tx: client sent"),
              Line2D([], [], color="0.3", linestyle="--", marker="s", markerfacecolor="white",
                     label="Rx: client received")]
    blank = [Line2D([], [], linestyle="none", label=" ")]
    handles = run_handles + blank * (rows - len(run_handles)) + styles + blank * (rows - 2)
    below = offset_copy(bottom_ax.transAxes, fig, y=-40, units="points")
    bottom_ax.legend(handles=handles, ncol=2, loc="upper center", bbox_to_anchor=(0.5, 0),
                     bbox_transform=below, frameon=False, columnspacing=3)

    if loss_ax is not None:
        losses = [v for line in loss_ax.get_lines() for v in line.get_ydata() if not math.isnan(v)]
        loss_ax.set_ylim(0, min(105, max(losses + [4]) * 1.15 + 1))
        loss_ax.set_ylabel("datagrams lost, %")
        loss_ax.grid(True, which="major", color="0.88")
        loss_ax.set_axisbelow(True)
    return fig


def write_plot(runs, units, title, path, kind):
    import matplotlib
    fig = make_figure(runs, units, title)
    # No time stamp and no random ids in the file, so the same runs give
    # the same chart.
    metadata = {"Date": None} if kind == "svg" else {}
    with matplotlib.rc_context({"svg.hashsalt": PROGRAM}):
        fig.savefig(path, format=kind, metadata=metadata)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Turn saved pivra client outputs into CSV, JSON and a chart. "
                    "Without --csv, --json or --plot the CSV goes to standard output.")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="a saved client output; '-' or none reads standard input")
    parser.add_argument("--label", action="append", default=[], metavar="NAME",
                        help="name the next run (the first --label names the first FILE, and so on); "
                             "runs without one are named by their file")
    parser.add_argument("--csv", metavar="FILE", help="write the records as CSV ('-': standard output)")
    parser.add_argument("--json", metavar="FILE", help="write the records as JSON ('-': standard output)")
    parser.add_argument("--plot", metavar="FILE", help="draw the chart into FILE.png or FILE.svg")
    parser.add_argument("--units", choices=sorted(UNITS), default="MB/s",
                        help="the chart's rate unit (default MB/s, 1 MB = 10^6 bytes)")
    parser.add_argument("--title", help="the chart's title")
    args = parser.parse_args(argv)
    if not args.files:
        args.files = ["-"]
    if args.files.count("-") > 1:
        parser.error("standard input ('-') can be read only once")
    if len(args.label) > len(args.files):
        parser.error("%d labels for %d runs" % (len(args.label), len(args.files)))
    if args.plot is not None:
        args.plot_kind = os.path.splitext(args.plot)[1].lower().lstrip(".")
        if args.plot_kind not in ("png", "svg"):
            parser.error("--plot needs a file name ending in .png or .svg")
    if args.csv == "-" and args.json == "-":
        parser.error("standard output can take one of --csv and --json")
    if args.csv is None and args.json is None and args.plot is None:
        args.csv = "-"
    names = args.label + [("stdin" if f == "-" else f) for f in args.files[len(args.label):]]
    for name in names:
        if names.count(name) > 1:
            parser.error("two runs named %r; name them with --label" % name)
    args.names = names
    return args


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
    for path, name in zip(args.files, args.names):
        source = "<stdin>" if path == "-" else path
        try:
            runs.append(parse_run(read_input(path), name, source))
        except OSError as err:
            print("%s: %s: %s" % (PROGRAM, source, err.strerror), file=sys.stderr)
            failed = True
        except InputError as err:
            print("%s: %s" % (PROGRAM, err), file=sys.stderr)
            failed = True
    if failed:
        return 1

    recs = records(runs)
    outputs, to_stdout = [], []
    for path, text in ((args.csv, csv_text), (args.json, json_text)):
        if path == "-":
            to_stdout.append(text(recs))
        elif path is not None:
            outputs.append((path, write_text(text(recs))))
    if args.plot is not None:
        try:
            import matplotlib
            matplotlib.use("Agg")
        except ImportError as err:
            print("%s: --plot needs matplotlib (Debian: python3-matplotlib): %s" % (PROGRAM, err),
                  file=sys.stderr)
            return 1
        outputs.append((args.plot, lambda path: write_plot(runs, args.units, args.title, path,
                                                           args.plot_kind)))
    try:
        replace_atomically(outputs)
    except OSError as err:
        print("%s: %s: %s" % (PROGRAM, err.filename or "output", err.strerror), file=sys.stderr)
        return 1
    except (ValueError, RuntimeError) as err:
        print("%s: %s: cannot draw the chart: %s" % (PROGRAM, args.plot, err), file=sys.stderr)
        return 1
    try:
        for text in to_stdout:
            sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:
        # A reader that stopped early (| head) is no failure of ours; the
        # rest goes nowhere, so the flush at exit does not fail again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0
