# SPDX-License-Identifier: BSD-2-Clause
"""Tests of pivra-report: the records and the chart made from real client
outputs that the tests capture themselves (also through `script`, a
BusyBox shell and Ctrl-C), hand-made outputs that real runs rarely produce,
what loggers put between runs, the check and the comparison with a baseline
on runs of known outcomes, and faulty files that must be rejected without
any output.

Run by Debian's /usr/bin/python3, whose matplotlib the chart needs.
Environment, besides the fixture's: PIVRA_REPORT, the launcher under test,
whose module pivra_report.py stands beside it.
"""
import concurrent.futures
import csv
import json
import math
import os
import pty
import re
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import pivra_test
from pivra_test import (ATTRIBUTION, DONE, IN_CI, VERSION, Collector, Ports, TwoHosts, command, run, start_server,
                        wait_count)

# CTest: entries made by tests/e2e/report.cmake.
CTEST = None

REPORT = os.environ.get("PIVRA_REPORT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "report", "pivra-report")


def load_report():
    # The module that the launcher runs, from the launcher's directory.
    sys.path.insert(0, os.path.dirname(os.path.realpath(REPORT)))
    try:
        import pivra_report
    finally:
        del sys.path[0]
    return pivra_report


report = load_report()

# Both lines of the banner, as the client prints them.
BANNER = pivra_test.BANNER + ATTRIBUTION


def report_cli(*args, stdin=None):
    """Runs the script itself (through its #! line)."""
    return subprocess.run([REPORT, *args], input=stdin, capture_output=True, text=True, timeout=120)


def printed_lines(text):
    """The figures of each result line, read from the text in the plainest
    way: (label, rates in bytes/s, losses, clock failures, cut short)."""
    out = []
    for line in text.split("\n"):
        if not line.startswith("Packet size "):
            continue
        label = re.match(r"Packet size (.*?) bytes: ", line).group(1)
        rates = [int(v) * (1024 if k else 1) for v, k in re.findall(r"(-?\d+) (K?)Byte/s", line)]
        losses = [int(v) for v in re.findall(r"\((\d+)%\)", line)]
        out.append((label, rates, losses, line.count("(failed)"), line.endswith("Done.")))
    return out


def pad(values, count=2):
    return values + [None] * (count - len(values))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError("%s is no PNG image" % path)
    return struct.unpack(">II", head[16:24])


def same_values(got, want):
    return len(got) == len(want) and all(
        (math.isnan(g) and w is None) or (w is not None and math.isclose(g, w)) for g, w in zip(got, want))


class RealRuns(unittest.TestCase):
    """Outputs of real client runs, captured at once side by side: a TCP
    -b 1k run on loopback, a UDP -u -b 1k run between two hosts, and a TCP
    default series whose server is stopped after the first size."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 and not IN_CI:
            raise unittest.SkipTest("the UDP run needs network namespaces, and so root")
        ports = Ports()
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            jobs = {"tcp-1k.txt": pool.submit(cls.tcp_one_size, ports.take()),
                    "udp-1k.txt": pool.submit(cls.udp_one_size, ports.take()),
                    "tcp-stopped.txt": pool.submit(cls.tcp_stopped, ports.take())}
            cls.texts = {name: job.result() for name, job in jobs.items()}
        cls.dir = tempfile.TemporaryDirectory()
        cls.files = {}
        for name, text in cls.texts.items():
            cls.files[name] = os.path.join(cls.dir.name, name)
            with open(cls.files[name], "w") as f:
                f.write(text)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @staticmethod
    def tcp_one_size(port):
        with start_server(port, ["-t"]):
            result = run(["-t", "-b", "1k", "-p", port, "127.0.0.1"])
        assert result.returncode == 0 and "Done." in result.stdout, result
        return result.stdout

    @staticmethod
    def udp_one_size(port):
        with TwoHosts("rp") as hosts, start_server(port, ["-u"], netns=hosts.server):
            result = run(["-u", "-b", "1k", "-p", port, TwoHosts.SERVER_ADDR], netns=hosts.client)
        assert result.returncode == 0 and "Done." in result.stdout, result
        return result.stdout

    @staticmethod
    def tcp_stopped(port):
        # The client flushes the label before it measures, so the second
        # label shows once the first line is complete.
        with start_server(port, ["-t"]) as server:
            client = subprocess.Popen(command(["-t", "-p", port, "127.0.0.1"]), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                out = Collector(client.stdout.fileno())
                out.wait_for("Packet size  2k bytes: ", timeout=60)
                server.stop()
                assert client.wait(60) == 0
                out.join()
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
                client.stdout.close()
        return out.text()

    def expected(self, name):
        """What the records of a run must say about its protocol, sizes
        and series. A -b 1k label is 1023 or 1024 bytes; the stopped
        series' lines are the first sizes of the default series, exact."""
        if name == "tcp-stopped.txt":
            count = len(printed_lines(self.texts[name]))
            self.assertGreaterEqual(count, 2, self.texts[name])
            return "TCP", [(size, size, size) for _, size in report.DEFAULT_SERIES[:count]], True
        return name[:3].upper(), [("", 1023, 1024)], False

    def test_csv_and_json_hold_the_printed_figures(self):
        names = list(self.files)
        with tempfile.TemporaryDirectory() as out:
            csv_path, json_path = os.path.join(out, "runs.csv"), os.path.join(out, "runs.json")
            result = report_cli("--csv", csv_path, "--json", json_path,
                                "--label", "first", *[self.files[n] for n in names])
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(csv_path, newline="") as f:
                rows = list(csv.DictReader(f))
            with open(json_path) as f:
                objects = json.load(f)
        self.assertEqual(list(rows[0]), report.FIELDS)
        self.assertEqual(len(rows), len(objects))
        run_names = ["first"] + [self.files[n] for n in names[1:]]
        for name, run_name in zip(names, run_names):
            protocol, sizes, stopped = self.expected(name)
            lines = printed_lines(self.texts[name])
            self.assertEqual(len(lines), len(sizes), self.texts[name])
            mine = [(r, o) for r, o in zip(rows, objects) if r["run"] == run_name]
            self.assertEqual(len(mine), len(lines))
            for (row, obj), line, size in zip(mine, lines, sizes):
                with self.subTest(run=name, label=line[0]):
                    label, rates, losses, failures, cut = line
                    self.assertEqual(cut, stopped and line is lines[-1])
                    tx, rx = pad(rates)
                    tx_loss, rx_loss = pad(losses) if protocol == "UDP" else (None, None)
                    want = {"run": run_name, "protocol": protocol, "size_label": label,
                            "size_bytes": size[0] or None, "size_min": size[1], "size_max": size[2],
                            "tx_bytes_per_s": tx, "rx_bytes_per_s": rx,
                            "tx_loss_percent": tx_loss, "rx_loss_percent": rx_loss,
                            "tx_clock_failed": False, "rx_clock_failed": False, "stopped_early": stopped,
                            "interrupted": False,
                            "ip_fragmented": False if protocol == "UDP" else None, "version": VERSION,
                            "errors": []}
                    self.assertEqual(failures, 0)
                    self.assertEqual(obj, want)
                    self.assertEqual(row, {k: "" if v in (None, []) else str(v).lower()
                                           if isinstance(v, bool) else str(v) for k, v in want.items()})

    def test_result_lines_parse_as_printed(self):
        for name, text in self.texts.items():
            lines = [line for line in text.split("\n") if line.startswith("Packet size ")]
            for line, (label, rates, losses, _, cut) in zip(lines, printed_lines(text)):
                with self.subTest(run=name, line=line):
                    result = report.parse_result_line(line)
                    if cut:
                        self.assertIsNone(result)
                        continue
                    self.assertEqual((result.protocol, result.label), (name[:3], label))
                    self.assertEqual([report.rate_bytes(result.tx, result.tx_unit),
                                      report.rate_bytes(result.rx, result.rx_unit)], rates)
                    self.assertEqual([result.tx_loss, result.rx_loss], pad(losses))

    def test_check_and_baseline_of_good_runs(self):
        good = [self.files["tcp-1k.txt"], self.files["udp-1k.txt"]]
        result = report_cli("--check", *good)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        result = report_cli("--check", "--csv", "-", *good, self.files["tcp-stopped.txt"])
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(len(list(csv.DictReader(result.stdout.splitlines()))),
                         2 + len(printed_lines(self.texts["tcp-stopped.txt"])))
        self.assertRegex(result.stderr, r"\Apivra-report: check: %s: run 1 \(%s\): stopped early at 2k"
                         % ((re.escape(self.files["tcp-stopped.txt"]),) * 2))
        # A run against itself: every figure the same, within any tolerance.
        result = report_cli("--baseline", self.files["udp-1k.txt"], "--tolerance", "0", "-",
                            stdin=self.texts["udp-1k.txt"])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        (label, rates, losses, _, _), = printed_lines(self.texts["udp-1k.txt"])
        rows = [line.split() for line in result.stdout.splitlines()[1:]]
        self.assertEqual(rows, [["UDP", "1k", direction, "%.1f" % (rate / 1024), "%.1f" % (rate / 1024), "1.000",
                                 "+0.0", str(loss), str(loss)]
                                for direction, rate, loss in zip(("Tx", "Rx"), rates, losses)])

    def test_standard_input_gives_the_same_records(self):
        text = self.texts["udp-1k.txt"]
        from_file = report_cli("--json", "-", self.files["udp-1k.txt"])
        from_stdin = report_cli("--json", "-", stdin=text)
        plain = report_cli("--label", "board", stdin=text)
        for result in (from_file, from_stdin, plain):
            self.assertEqual(result.returncode, 0, result.stderr)
        records = json.loads(from_stdin.stdout)
        self.assertEqual([r["run"] for r in records], ["stdin"])
        self.assertEqual([dict(r, run=None) for r in records],
                         [dict(r, run=None) for r in json.loads(from_file.stdout)])
        rows = list(csv.DictReader(plain.stdout.splitlines()))
        self.assertEqual([r["run"] for r in rows], ["board"])

    def test_plotted_points_are_the_figures(self):
        runs = [report.parse_run(self.texts[n], n, n) for n in self.files]
        for units, scale in (("MB/s", 1e6), ("Mbit/s", 1e6 / 8)):
            fig = report.make_figure(runs, units)
            rate_ax, loss_ax = fig.axes[:2]
            self.assertEqual(rate_ax.get_xscale(), "log")
            self.assertIn(units, rate_ax.get_ylabel())
            drawn = {line.get_label(): line for line in rate_ax.get_lines() + loss_ax.get_lines()}
            for name in self.files:
                protocol, sizes, _ = self.expected(name)
                lines = printed_lines(self.texts[name])
                xs = [size[2] for size in sizes]
                tx = [pad(line[1])[0] for line in lines]
                rx = [pad(line[1])[1] for line in lines]
                if lines[-1][4]:
                    tx[-1] = rx[-1] = None  # the size the series stopped at
                with self.subTest(run=name, units=units):
                    for label, values in ((" Tx", tx), (" Rx", rx)):
                        line = drawn[name + label]
                        self.assertEqual(list(line.get_xdata()), xs)
                        self.assertTrue(same_values(list(line.get_ydata()),
                                                    [None if v is None else v / scale for v in values]),
                                        (list(line.get_ydata()), values))
                    if lines[-1][4]:
                        self.assertEqual(list(drawn[name + " stopped"].get_xdata()), [xs[-1]] * 2)
                    if protocol == "UDP":
                        for index, label in enumerate((" Tx loss", " Rx loss")):
                            self.assertEqual(list(drawn[name + label].get_ydata()),
                                             [line[2][index] for line in lines])
                    else:
                        self.assertNotIn(name + " Tx loss", drawn)
        tcp_only = report.make_figure([r for r in runs if r.protocol == "TCP"])
        self.assertEqual(len(tcp_only.axes), 1)

    def test_chart_files_open_as_images(self):
        with tempfile.TemporaryDirectory() as out:
            for files, size in (([self.files["tcp-1k.txt"], self.files["tcp-stopped.txt"]], (900, 550)),
                                (list(self.files.values()), (900, 750))):
                png, svg = os.path.join(out, "chart.png"), os.path.join(out, "chart.svg")
                for path in (png, svg):
                    result = report_cli("--plot", path, "--units", "Mbit/s", *files)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, "")
                self.assertEqual(png_size(png), size)
                root = ElementTree.parse(svg).getroot()
                self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
                self.assertEqual((root.get("width"), root.get("height")),
                                 ("%dpt" % (size[0] * 72 / 100), "%dpt" % (size[1] * 72 / 100)))
                self.assertEqual(sorted(os.listdir(out)), ["chart.png", "chart.svg"])


# An error report as the client writes it to its error stream: the plain
# reader for captures finds and removes it wherever it stands.
ERROR_REPORT = re.compile(r"[a-z_]+\([A-Z]*\): [^\n]*\n")

# Files only, so that the failed name lookup cannot leave the machine.
NO_NAMES = ('mount --bind "$1" /etc/hosts && { [ ! -e /etc/nsswitch.conf ] || mount --bind "$2" '
            '/etc/nsswitch.conf; } && shift 2 && exec "$@"')


def capture(path, args, mode="ab", **where):
    """Runs a client as `pivra ... >>path 2>&1` would; returns its status."""
    with open(path, mode) as out:
        return subprocess.run(command(args, **where), stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=120).returncode


def capture_stopped(path, port, terminal):
    """A TCP default series whose server is stopped in its second size,
    captured with the error stream: through a pseudo-terminal, as a serial
    console or a terminal program logs it (CR LF line ends), or into a
    pipe, as 2>&1 does."""
    with start_server(port, ["-t"]) as server:
        if terminal:
            master, slave = pty.openpty()
            client = subprocess.Popen(command(["-t", "-p", port, "127.0.0.1"]), stdin=subprocess.DEVNULL,
                                      stdout=slave, stderr=slave)
            os.close(slave)
            out = Collector(master)
        else:
            client = subprocess.Popen(command(["-t", "-p", port, "127.0.0.1"]), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out = Collector(client.stdout.fileno())
        try:
            out.wait_for("Packet size  2k bytes: ", timeout=60)
            server.stop()
            assert client.wait(60) == 0
            out.join()
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
            if terminal:
                os.close(master)
            else:
                client.stdout.close()
    with open(path, "wb") as f:
        f.write(b"".join(chunk for chunk in out._chunks if chunk))


# BusyBox's shell prompt as root in /, as a board's serial console shows it.
PROMPT = "/ # "
PUTTY_HEADER = "=~=~=~=~=~=~=~=~=~=~=~= PuTTY log 2027.01.03 02:40:00 =~=~=~=~=~=~=~=~=~=~=~=\r\n"
BOM = b"\xef\xbb\xbf"


def terminal_session(path, putty, port, home):
    """A session on a terminal as util-linux `script` logs it into path:
    BusyBox's shell, in which a default series is stopped with Ctrl-C in
    its second size (the terminal's own SIGINT, echoed as ^C) and a -b 1k
    run follows. putty gets what reached the terminal as a terminal
    program logs it: a byte-order mark, PuTTY's header and the screen's
    lines padded with blanks. Each run begins once the server is done with
    the one before: a server still in a phase turns a client away."""
    with start_server(port, ["-t"]) as server:
        session = subprocess.Popen(["script", "-q", "--echo", "always", "-c", "busybox sh -i", path],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   cwd="/", env=dict(os.environ, ENV="", HOME=home))
        screen = Collector(session.stdout.fileno())

        def type_in(text, then, timeout=60, start=0):
            session.stdin.write(text.encode())
            session.stdin.flush()
            return screen.wait_for(then, timeout, start)

        try:
            at = screen.wait_for(PROMPT)
            at = type_in(shlex.join(command(["-t", "-p", port, "127.0.0.1"])) + "\n", "Packet size  2k bytes: ",
                         start=at)
            at = type_in("\x03", "^C" + PROMPT, start=at)
            server.wait_for(DONE, 60)
            at = type_in(shlex.join(command(["-t", "-b", "1k", "-p", port, "127.0.0.1"])) + "\n", "Done.\n",
                         start=at)
            screen.wait_for(PROMPT, 30, at)
            session.stdin.write(b"exit\n")
            session.stdin.close()
            assert session.wait(30) == 0
            screen.join()
        finally:
            if session.poll() is None:
                session.kill()
                session.wait()
            session.stdout.close()
    shown = b"".join(chunk for chunk in screen._chunks if chunk)
    with open(putty, "wb") as f:
        f.write(BOM + PUTTY_HEADER.encode() + shown.replace(b"\r\n", b"   \r\n"))


def interrupted_log(path, port):
    """`pivra -t host >> log 2>&1` stopped with SIGINT (Ctrl-C) at its
    first size, then two -b runs appended to the same log. The client's
    output goes through a pipe, buffered as into a file, so that the test
    can wait for the line it interrupts. Each run begins once the server is
    done with the one before."""
    with start_server(port, ["-t"]) as server:
        client = subprocess.Popen(command(["-t", "-p", port, "127.0.0.1"]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = Collector(client.stdout.fileno())
        try:
            out.wait_for("Packet size  1k bytes: ", timeout=60)
            client.send_signal(signal.SIGINT)
            assert client.wait(30) == 0
            out.join()
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
            client.stdout.close()
        with open(path, "wb") as f:
            f.write(b"".join(chunk for chunk in out._chunks if chunk))
        for count, size in enumerate(("1k", "2k"), 1):
            wait_count(server.out, DONE, count, 60)
            assert capture(path, ["-t", "-b", size, "-p", port, "127.0.0.1"]) == 0


# The client's lines begin so; any other line of a capture, and what
# follows a ^C on its line, is the logger's, the shell's or another
# program's.
CLIENT_LINES = ("PIVRA - Network Throughput Benchmark", ATTRIBUTION.strip(), "TCP connection established.",
                "UDP connection established.", "Packet size ", "Done.")


def foreign_lines(text):
    """The number of lines of a capture that are not the client's."""
    count = 0
    for line in text.replace("\r\n", "\n").lstrip("\ufeff").split("\n"):
        _, mark, after = line.partition("^C")
        if mark:
            count += bool(after.strip())
        elif line.strip() and not line.startswith(CLIENT_LINES):
            count += 1
    return count


class Captures(unittest.TestCase):
    """Files as users capture them, made here by real clients: CR LF line
    ends of a terminal, the error stream mixed in with 2>&1 in each of the
    client's error forms, runs appended one after another to one log, a
    session logged by `script` and by a terminal program, with a shell's
    prompts, a run stopped by Ctrl-C and one after it. Each gives the
    records of the client's standard output alone, which a plain reader
    gets by removing the error reports, carriage returns and every line
    that is not the client's, with the reports it removed."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 and not IN_CI:
            raise unittest.SkipTest("the captures need namespaces, and so root")
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = {name: os.path.join(cls.dir.name, name)
                    for name in ("terminal.txt", "stopped.txt", "log.txt", "udp-port-taken.txt", "no-name.txt",
                                 "session.txt", "putty.txt", "interrupted.txt")}
        ports = Ports()
        with concurrent.futures.ThreadPoolExecutor(7) as pool:
            jobs = [pool.submit(capture_stopped, cls.path["terminal.txt"], ports.take(), True),
                    pool.submit(capture_stopped, cls.path["stopped.txt"], ports.take(), False),
                    pool.submit(cls.log, ports.take(), ports.take()),
                    pool.submit(cls.udp_port_taken, ports.take()),
                    pool.submit(cls.no_name, ports.take()),
                    pool.submit(terminal_session, cls.path["session.txt"], cls.path["putty.txt"], ports.take(),
                                cls.dir.name),
                    pool.submit(interrupted_log, cls.path["interrupted.txt"], ports.take())]
            for job in jobs:
                job.result()
        cls.texts = {}
        for name, path in cls.path.items():
            with open(path, newline="") as f:
                cls.texts[name] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def log(cls, refused, port):
        # Three runs appended to one log: a client refused (no server on
        # its port), then two one-size runs.
        path = cls.path["log.txt"]
        assert capture(path, ["-t", "-p", refused, "127.0.0.1"]) == 0
        with start_server(port, ["-t"]):
            for size in ("1k", "1000"):
                assert capture(path, ["-t", "-b", size, "-p", port, "127.0.0.1"]) == 0

    @classmethod
    def udp_port_taken(cls, port):
        # A UDP client beside a UDP server of its port cannot bind it.
        with start_server(port, ["-u"]):
            assert capture(cls.path["udp-port-taken.txt"], ["-u", "-p", port, "127.0.0.1"], "wb") == 1

    @classmethod
    def no_name(cls, port):
        with open(os.path.join(cls.dir.name, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        with open(os.path.join(cls.dir.name, "nsswitch.conf"), "w") as f:
            f.write("hosts: files\n")
        private = ["unshare", "--mount", "sh", "-c", NO_NAMES, "sh", os.path.join(cls.dir.name, "hosts"),
                   os.path.join(cls.dir.name, "nsswitch.conf")] + list(pivra_test.EMULATOR)
        assert capture(cls.path["no-name.txt"], ["-t", "-p", port, "no-such-host.invalid"], "wb",
                       emulator=private) == 1

    def plain(self, text):
        """The capture without its error reports and carriage returns, and
        the reports in their order."""
        text = text.replace("\r\n", "\n")
        return ERROR_REPORT.sub("", text), [m.group(0)[:-1] for m in ERROR_REPORT.finditer(text)]

    # (file, runs: (protocol, result lines, stopped, interrupted) each, the
    # error forms it may show, at least one of them where it names any,
    # what --check says of each run that went wrong)
    WANTED = {
        "terminal.txt": ([("TCP", 2, True, False)], {"send()", "recv()"}, {1: "stopped early at 2k; reported "}),
        "stopped.txt": ([("TCP", 2, True, False)], {"send()", "recv()"}, {1: "stopped early at 2k; reported "}),
        "log.txt": ([(None, 0, False, False), ("TCP", 1, False, False), ("TCP", 1, False, False)], {"connect()"},
                    {1: "could not connect; reported connect(): Connection refused"}),
        "udp-port-taken.txt": ([(None, 0, False, False)], {"bind(DGRAM)"},
                               {1: "could not connect; reported bind(DGRAM): Address already in use"}),
        "no-name.txt": ([(None, 0, False, False)], {"gethostbyname()"},
                        {1: "could not connect; reported gethostbyname(): "}),
        "session.txt": ([("TCP", 2, False, True), ("TCP", 1, False, False)], set(), {1: "interrupted at 2k"}),
        "putty.txt": ([("TCP", 2, False, True), ("TCP", 1, False, False)], set(), {1: "interrupted at 2k"}),
        "interrupted.txt": ([("TCP", 1, False, True), ("TCP", 1, False, False), ("TCP", 1, False, False)], set(),
                            {1: "interrupted at 1k"}),
    }
    TERMINALS = {"terminal.txt", "session.txt", "putty.txt"}

    def test_records(self):
        for name, (runs, forms, _) in self.WANTED.items():
            text = self.texts[name]
            with self.subTest(name):
                self.assertEqual("\r\n" in text, name in self.TERMINALS, text)
                result = report_cli("--json", "-", self.path[name])
                self.assertEqual(result.returncode, 0, result.stderr)
                # Every line that is not the client's is passed over, and
                # said so in one line.
                foreign = foreign_lines(self.plain(text)[0])
                self.assertEqual(foreign > 0, name in ("session.txt", "putty.txt"), text)
                if foreign:
                    self.assertRegex(result.stderr, r"\Apivra-report: %s: passed over %d lines outside any run, "
                                     r"not pivra's \(lines [-, 0-9]+\)\n\Z" % (re.escape(self.path[name]), foreign))
                else:
                    self.assertEqual(result.stderr, "")
                records = json.loads(result.stdout)
                stdout, reports = self.plain(text)
                self.assertEqual(bool(reports), bool(forms), text)
                self.assertLessEqual({r[:r.index(":")] for r in reports}, forms, text)
                self.assertEqual([e for r in records for e in r["errors"]], reports)
                names = [self.path[name]] if len(runs) == 1 else \
                    ["%s#%d" % (self.path[name], i) for i in range(1, len(runs) + 1)]
                got = [(r["run"], r["protocol"], r["stopped_early"], r["interrupted"]) for r in records]
                self.assertEqual(got, [(n, p, s, i) for n, (p, lines, s, i) in zip(names, runs)
                                       for _ in range(max(lines, 1))])
                self.assertEqual({r["version"] for r in records}, {VERSION})
                # The figures are those of the client's standard output.
                figures = [(r["size_label"], r["tx_bytes_per_s"], r["rx_bytes_per_s"]) for r in records
                           if r["size_label"] is not None]
                self.assertEqual(figures, [(label, *pad(rates)) for label, rates, _, _, _ in printed_lines(stdout)])
                if "#" not in records[0]["run"] and records[0]["protocol"] and not foreign:
                    # One run, which connected: its standard output alone
                    # is a file the strict reader took before.
                    alone = report.records([report.parse_run(stdout, self.path[name], name)])
                    self.assertEqual([dict(r, errors=[]) for r in records], alone)


    def test_check_names_each_run_that_went_wrong(self):
        for name, (runs, _, faults) in self.WANTED.items():
            path = self.path[name]
            with self.subTest(name):
                result = report_cli("--check", path)
                self.assertEqual((result.returncode, result.stdout), (3, ""), result.stderr)
                lines = [line for line in result.stderr.splitlines() if ": check: " in line]
                self.assertEqual(len(lines), len(faults), result.stderr)
                for line, (number, what) in zip(lines, sorted(faults.items())):
                    run_name = path if len(runs) == 1 else "%s#%d" % (path, number)
                    self.assertTrue(line.startswith("pivra-report: check: %s: run %d (%s): %s"
                                                    % (path, number, run_name, what)), line)


def tcp_line(label, tx=" 1 KByte/s", rx=" 2 KByte/s"):
    """A TCP result line; each rate text begins with its blank, as printed."""
    return "Packet size %s bytes: %s Tx, %s Rx." % (label, tx, rx)


SERIES = "".join(tcp_line(label) + "\n" for label, _ in report.DEFAULT_SERIES)


class HandMade(unittest.TestCase):
    """Valid outputs that real runs seldom show: clock failures, the Byte/s
    form, every point where a stopped series can cut its line, sizes whose
    label is and is not exact."""

    # (text, fields expected of each record, in order)
    CASES = [
        ("TCP connection established.\n" + tcp_line(" 1k", " (failed) -3 KByte/s", " 614 Byte/s") + "\nDone.\n",
         [dict(size_bytes=None, size_min=1023, size_max=1024, tx_bytes_per_s=-3072, rx_bytes_per_s=614,
               tx_clock_failed=True, rx_clock_failed=False, stopped_early=False)]),
        (BANNER + "\nUDP connection established.\n"
         "Packet size 1000 bytes:  0 Byte/s (100%) Tx,  (failed) 7 KByte/s (0%) Rx.\nDone.",
         [dict(protocol="UDP", size_bytes=1000, tx_bytes_per_s=0, tx_loss_percent=100,
               rx_bytes_per_s=7168, rx_loss_percent=0, rx_clock_failed=True)]),
        ("TCP connection established.\n" + tcp_line("64k") + "\nDone.\n\n",
         [dict(size_label="64k", size_bytes=None, size_min=65535, size_max=65536)]),
        ("TCP connection established.\n" + tcp_line("32k") + "\nDone.\n",
         [dict(size_bytes=None, size_min=32767, size_max=32768)]),
        ("TCP connection established.\n" + SERIES + "Done.\n",
         [dict(size_label=label, size_bytes=size, size_min=size, size_max=size, stopped_early=False)
          for label, size in report.DEFAULT_SERIES]),
        # Stopped series, cut at each point the client can stop at.
        ("TCP connection established.\nPacket size 1 bytes: Done.\n",
         [dict(size_bytes=1, tx_bytes_per_s=None, rx_bytes_per_s=None, stopped_early=True)]),
        ("TCP connection established.\n" + tcp_line(" 1k") + "\nPacket size  2k bytes:  (failed)Done.\n",
         [dict(size_bytes=1024, rx_bytes_per_s=2048, stopped_early=True),
          dict(size_bytes=2048, tx_bytes_per_s=None, tx_clock_failed=True, stopped_early=True)]),
        ("TCP connection established.\nPacket size 1500 bytes:  0 Byte/s Tx, Done.\n",
         [dict(tx_bytes_per_s=0, rx_bytes_per_s=None, rx_clock_failed=False, stopped_early=True)]),
        ("UDP connection established.\nPacket size  8k bytes:  9 KByte/s (5%) Tx,  (failed)Done.\n",
         [dict(tx_bytes_per_s=9216, tx_loss_percent=5, rx_bytes_per_s=None, rx_loss_percent=None,
               rx_clock_failed=True, stopped_early=True)]),
        # What captures add: CR LF line ends, the version, error reports
        # inside a line (2>&1) and between lines (a terminal), the
        # fragmentation of UDP datagrams above 1472 bytes.
        (BANNER.replace("\n", "\r\n") + "\r\nTCP connection established.\r\n" + tcp_line(" 1k") + "\r\n"
         "Packet size  2k bytes: send(): Broken pipe\r\nsend(): Broken pipe\r\n 0 Byte/s Tx, "
         "send(): Connection reset by peer\r\nDone.\r\n\r\n",
         [dict(version=VERSION, errors=[], stopped_early=True, ip_fragmented=None),
          dict(size_bytes=2048, tx_bytes_per_s=0, rx_bytes_per_s=None,
               errors=["send(): Broken pipe"] * 2 + ["send(): Connection reset by peer"])]),
        ("UDP connection established.\nPacket size 1472 bytes:  1 KByte/s (0%) Tx, recv(): Connection reset by peer\n"
         "Done.\n",
         [dict(version=None, size_bytes=1472, ip_fragmented=False, errors=["recv(): Connection reset by peer"],
               stopped_early=True)]),
        ("UDP connection established.\nPacket size 1473 bytes:  1 KByte/s (0%) Tx,  1 KByte/s (0%) Rx.\nDone.\n",
         [dict(size_bytes=1473, ip_fragmented=True, errors=[])]),
        ("UDP connection established.\n" + "".join(
            "Packet size %s bytes:  1 KByte/s (0%%) Tx,  1 KByte/s (0%%) Rx.\n%s" % (label, "sendto(): x y\n" * (i == 2))
            for i, (label, _) in enumerate(report.DEFAULT_SERIES)) + "Done.\n",
         [dict(size_bytes=size, ip_fragmented=size > 1472, errors=["sendto(): x y"] if i == 3 else [])
          for i, (_, size) in enumerate(report.DEFAULT_SERIES)]),
        ("bind(DGRAM): Address already in use\n" + BANNER,
         [dict(protocol=None, size_label=None, size_bytes=None, tx_bytes_per_s=None, tx_clock_failed=None,
               stopped_early=False, ip_fragmented=None, version=VERSION,
               errors=["bind(DGRAM): Address already in use"])]),
        (BANNER + "\ngethostbyname(): Unknown host\n",
         [dict(protocol=None, version=VERSION, errors=["gethostbyname(): Unknown host"])]),
        # Runs that end without "Done.": cut off after a line, where the
        # client flushed a line (after its label or its Tx figures, with a
        # logger's trailing blanks or without the client's own), after an
        # error report, at a Ctrl-C, and before the first size.
        ("TCP connection established.\n" + tcp_line(" 1k") + "\n",
         [dict(size_min=1023, size_max=1024, rx_bytes_per_s=2048, stopped_early=False, interrupted=True)]),
        ("TCP connection established.\n" + tcp_line(" 1k") + "\nPacket size  2k bytes: ",
         [dict(size_bytes=1024, rx_bytes_per_s=2048, interrupted=True),
          dict(size_bytes=2048, tx_bytes_per_s=None, rx_bytes_per_s=None, stopped_early=False, interrupted=True)]),
        ("UDP connection established.  \r\nPacket size  8k bytes:  9 KByte/s (5%) Tx,   \r\n",
         [dict(protocol="UDP", tx_bytes_per_s=9216, tx_loss_percent=5, rx_bytes_per_s=None, interrupted=True)]),
        ("UDP connection established.\nPacket size  8k bytes:  9 KByte/s (5%) Tx,\n",
         [dict(protocol="UDP", tx_bytes_per_s=9216, rx_bytes_per_s=None, interrupted=True)]),
        ("TCP connection established.\nPacket size  1k bytes: send(): Broken pipe\n",
         [dict(tx_bytes_per_s=None, errors=["send(): Broken pipe"], interrupted=True)]),
        ("TCP connection established.\nPacket size  1k bytes:  7 KByte/s Tx, ^C/ # \x1b[6n\n",
         [dict(tx_bytes_per_s=7168, rx_bytes_per_s=None, interrupted=True, errors=[])]),
        ("TCP connection established.\n",
         [dict(protocol="TCP", size_label=None, tx_bytes_per_s=None, stopped_early=False, interrupted=True)]),
        (BANNER + "^C",
         [dict(protocol=None, size_label=None, version=VERSION, interrupted=True, errors=[])]),
    ]

    def test_records(self):
        for text, wanted in self.CASES:
            with self.subTest(text=text):
                records = report.records([report.parse_run(text, "x", "x.txt")])
                self.assertEqual(len(records), len(wanted))
                for record, want in zip(records, wanted):
                    self.assertEqual({k: record[k] for k in want}, want)

    # Lines that parse_result_line takes: (line, protocol, size, units, the
    # directions whose clock failed).
    RESULT_LINES = [
        (tcp_line(" 1k"), "tcp", None, ("KByte/s", "KByte/s"), (False, False)),
        (tcp_line("1000", " 0 Byte/s", " -7 KByte/s"), "tcp", 1000, ("Byte/s", "KByte/s"), (False, False)),
        (tcp_line("64k", " (failed) 5 KByte/s"), "tcp", None, ("KByte/s", "KByte/s"), (True, False)),
        ("Packet size 1472 bytes:  1185 KByte/s (0%) Tx,  10829 Byte/s (99%) Rx.", "udp", 1472,
         ("KByte/s", "Byte/s"), (False, False)),
        ("Packet size  8k bytes:  (failed) 9 KByte/s (5%) Tx,  (failed) 0 Byte/s (100%) Rx.", "udp", None,
         ("KByte/s", "Byte/s"), (True, True)),
    ]
    # Lines it refuses: cut short, another form, or anything around them.
    NOT_RESULT_LINES = [
        "Packet size  1k bytes: Done.", "Packet size  2k bytes:  (failed)Done.",
        "Packet size 1500 bytes:  0 Byte/s Tx, Done.", tcp_line("1k"), tcp_line("1024"), tcp_line("0"),
        tcp_line(" 1k") + "\n", " " + tcp_line(" 1k"), tcp_line(" 1k").replace(" Rx.", " Rx"),
        tcp_line(" 1k", " 1 KByte/s (0%)"), tcp_line(" 1k", "  1 KByte/s"), tcp_line(" 1k", " 1 kByte/s"),
        tcp_line(" 1k", " 2147483648 KByte/s"), tcp_line(" 1k").replace("  ", " "),
        "Packet size  1k bytes:  1 KByte/s (0%) Tx,  2 KByte/s Rx.", "send(): Broken pipe", "Done.", "",
    ]

    def test_result_line(self):
        for line, protocol, size, units, failed in self.RESULT_LINES:
            with self.subTest(line=line):
                result = report.parse_result_line(line)
                (label, rates, losses, _, _), = printed_lines(line)
                self.assertEqual(result[:3], (protocol, label, size))
                self.assertEqual((result.tx_unit, result.rx_unit), units)
                # The plain reader's rates; none where the clock failed.
                got = [None if value is None else report.rate_bytes(value, unit)
                       for value, unit in ((result.tx, result.tx_unit), (result.rx, result.rx_unit))]
                self.assertEqual(got, [None if f else rate for f, rate in zip(failed, rates)])
                self.assertEqual([result.tx_loss, result.rx_loss], losses if protocol == "udp" else [None, None])
        for line in self.NOT_RESULT_LINES:
            with self.subTest(line=line):
                self.assertIsNone(report.parse_result_line(line))

    def test_chart_leaves_out_what_is_missing_or_failed(self):
        runs = [report.parse_run(text, "run%d" % i, "x.txt") for i, (text, _) in enumerate(self.CASES)]
        fig = report.make_figure(runs)
        drawn = {line.get_label(): list(line.get_ydata()) for line in fig.axes[0].get_lines()}
        self.assertTrue(math.isnan(drawn["run0 Tx"][0]))         # failed clock
        self.assertEqual(drawn["run0 Rx"], [614 / 1e6])
        self.assertTrue(math.isnan(drawn["run6 Tx"][1]))         # cut after (failed)
        self.assertTrue(math.isnan(drawn["run7 Rx"][0]))         # cut after Tx
        # The cut line's "0 Byte/s Tx" is the server going away, not a rate.
        self.assertTrue(math.isnan(drawn["run7 Tx"][0]))
        self.assertEqual(drawn["run7 stopped"], [0, 1])
        lines = {line.get_label(): line for line in fig.axes[0].get_lines()}
        self.assertEqual(list(lines["run7 stopped"].get_xdata()), [1500, 1500])
        self.assertEqual(lines["run7 stopped"].get_linestyle(), ":")

    def test_log_scale_and_one_point_markers(self):
        # One-point runs at one size: a TCP and a UDP run at 1k, at rates
        # that a linear axis would flatten (a 10 Mbit/s board beside a
        # loopback reference).
        texts = [self.CASES[0][0].replace(" (failed) -3 KByte/s", " 1227 KByte/s"),
                 "TCP connection established.\n" + tcp_line(" 1k", " 1250000 KByte/s", " 1190000 KByte/s")
                 + "\nDone.\n",
                 "UDP connection established.\nPacket size  1k bytes:  1185 KByte/s (0%) Tx,  0 Byte/s (100%) Rx."
                 "\nDone.\n",
                 "TCP connection established.\n" + SERIES + "Done.\n"]
        runs = [report.parse_run(text, "run%d" % i, "x.txt") for i, text in enumerate(texts)]
        for log in (False, True):
            with self.subTest(log=log):
                fig = report.make_figure(runs, log=log)
                rate_ax = fig.axes[0]
                self.assertEqual(rate_ax.get_yscale(), "log" if log else "linear")
                drawn = {line.get_label(): line for line in rate_ax.get_lines()}
                # A 0 rate has no place on a log axis; on a linear one it is drawn.
                self.assertEqual(math.isnan(drawn["run2 Rx"].get_ydata()[0]), log)
                low, high = rate_ax.get_ylim()
                self.assertLess(low, 1185 * 1024 / 1e6)
                self.assertGreater(high, 1250000 * 1024 / 1e6)
                # Each one-point run has its marker shape, hollow, and Rx's
                # marker is larger than Tx's, so none hides another.
                shapes = [drawn["run%d Tx" % i].get_marker() for i in range(3)]
                self.assertEqual(len(set(shapes)), 3)
                for i in range(3):
                    tx, rx = drawn["run%d Tx" % i], drawn["run%d Rx" % i]
                    self.assertEqual(rx.get_marker(), tx.get_marker())
                    self.assertEqual((tx.get_markerfacecolor(), rx.get_markerfacecolor()), ("none", "none"))
                    self.assertGreater(rx.get_markersize(), tx.get_markersize())
                # A run with a line keeps its filled and white markers.
                self.assertEqual(drawn["run3 Tx"].get_marker(), "o")
                self.assertNotEqual(drawn["run3 Tx"].get_markerfacecolor(), "none")

    def test_two_plots_and_the_version(self):
        text = self.CASES[4][0]
        with tempfile.TemporaryDirectory() as out:
            png, svg = os.path.join(out, "chart.png"), os.path.join(out, "chart.svg")
            result = report_cli("--plot", png, "--plot", svg, "--log", stdin=text)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(png_size(png), (900, 550))
            self.assertEqual(ElementTree.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")
            # One file for two outputs is refused, and nothing is written.
            for args in (["--plot", png, "--plot", png], ["--plot", svg, "--csv", svg]):
                with self.subTest(args=args):
                    os.unlink(png) if os.path.exists(png) else None
                    result = report_cli(*args, stdin=text)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("named for two outputs", result.stderr)
                    self.assertFalse(os.path.exists(png))
        result = report_cli("--version")
        self.assertEqual((result.returncode, result.stdout), (0, "pivra-report %s\n" % VERSION))

    def test_csv_and_json_need_no_matplotlib(self):
        # As on a host without python3-matplotlib: importing it fails.
        text = self.CASES[0][0]
        runner = ("import runpy, sys; sys.modules['matplotlib'] = None; sys.argv = [%r] + sys.argv[1:]; "
                  "runpy.run_path(%r, run_name='__main__')" % (REPORT, REPORT))
        with tempfile.TemporaryDirectory() as out:
            chart = os.path.join(out, "chart.png")
            for args, status in ((["--json", "-"], 0), (["--csv", "-"], 0), (["--plot", chart], 1)):
                with self.subTest(args=args):
                    result = subprocess.run([sys.executable, "-c", runner, *args], input=text,
                                            capture_output=True, text=True, timeout=60)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if status == 0:
                        self.assertIn("-3072", result.stdout)
                    else:
                        self.assertEqual(result.stderr, "pivra-report: --plot needs matplotlib, which is not "
                                         "installed (on Debian: apt install python3-matplotlib); --csv and "
                                         "--json work without it\n")
                        self.assertEqual(os.listdir(out), [])


def udp_line(label, tx, rx):
    """A UDP result line of rates and losses, each "<rate> KByte/s (<n>%)"."""
    return "Packet size %s bytes:  %s Tx,  %s Rx." % (label, tx, rx)


def summary(runs):
    return [(run.protocol, len(run.lines), run.stopped_early, run.interrupted) for run in runs]


class Loggers(unittest.TestCase):
    """What terminal loggers and shared logs put between runs, made by
    hand: each run read as the client printed it, every other line
    passed over and counted."""

    RUN = "TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n"
    CRLF = (BANNER + "\n" + RUN).replace("\n", "\r\n")
    # (what, text, (protocol, result lines, stopped, interrupted) of each
    # run, the lines passed over)
    CASES = [
        ("script's header and footer", "Script started on 2027-01-03 02:34:52+00:00 [COMMAND=\"pivra -t "
         "198.18.0.1\"]\r\n" + CRLF + "\r\nScript done on 2027-01-03 02:35:17+00:00 [COMMAND_EXIT_CODE=\"0\"]\r\n",
         [("TCP", 1, False, False)], [1, 10]),
        ("a byte-order mark and PuTTY's header", "\ufeff" + PUTTY_HEADER + CRLF, [("TCP", 1, False, False)], [1]),
        ("the same, as bytes read", BOM.decode("latin-1") + PUTTY_HEADER + CRLF, [("TCP", 1, False, False)], [1]),
        ("a byte-order mark before the client's first line", BOM.decode("latin-1") + RUN, [("TCP", 1, False, False)],
         []),
        ("a prompt and the command before the banner, a prompt after",
         PROMPT + "pivra -t 198.18.0.1\r\n" + CRLF + "\r\n" + PROMPT + "\r\n", [("TCP", 1, False, False)], [1, 10]),
        ("other programs' output between runs", RUN + "PING 198.18.0.1 (198.18.0.1) 56(84) bytes of data.\n"
         "64 bytes from 198.18.0.1: icmp_seq=1 ttl=64 time=0.3 ms\n\n" + BANNER + "\n" + RUN,
         [("TCP", 1, False, False)] * 2, [4, 5]),
        ("a report before its banner, as a log's buffered output has it", RUN + "=== kernel 6.1.1 ===\n"
         "connect(): Connection refused\n" + BANNER, [("TCP", 1, False, False), (None, 0, False, False)], [4]),
        ("Ctrl-C while it connected, then a run", BANNER + "^C" + PROMPT + "pivra -t 198.18.0.1\n" + BANNER + "\n"
         + RUN, [(None, 0, False, True), ("TCP", 1, False, False)], [4]),
        ("Ctrl-C in a series, the prompt on its line", "TCP connection established.\n" + tcp_line(" 1k") +
         "\nPacket size  2k bytes: ^C" + PROMPT + "\x1b[6n\n" + PROMPT + "exit\n",
         [("TCP", 2, False, True)], [3, 4]),
        ("SIGINT in a log after the Tx figures, the next run after it", "TCP connection established.\n"
         "Packet size  8k bytes:  9 KByte/s Tx, " + BANNER + "\n" + RUN, [("TCP", 1, False, True),
                                                                          ("TCP", 1, False, False)], []),
        ("blanks at the ends of lines", "\t\n" + (BANNER + "\n" + RUN).replace("\n", " \t \n")
         + "Script done  \n", [("TCP", 1, False, False)], [9]),
        ("a stopped series, then another program", "TCP connection established.\n" + tcp_line(" 1k") +
         "\nPacket size  2k bytes: Done.\nlogger: board reset\n", [("TCP", 2, True, False)], [4]),
    ]

    def test_runs_and_lines_passed_over(self):
        for what, text, runs, passed in self.CASES:
            with self.subTest(what):
                got = []
                self.assertEqual(summary(report.parse_file(text, "x", "x.txt", got)), runs)
                self.assertEqual(got, passed)

    def test_what_the_error_stream_says(self):
        with tempfile.TemporaryDirectory() as work:
            paths = []
            for index, text in enumerate([self.CASES[0][1], self.RUN, "Script started on x\n/ # ls\nbin\n"]):
                paths.append(os.path.join(work, "%d.txt" % index))
                with open(paths[-1], "w", newline="") as f:
                    f.write(text)
            result = report_cli("--json", "-", *paths[:2])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "pivra-report: %s: passed over 2 lines outside any run, not pivra's "
                             "(lines 1, 10)\n" % paths[0])
            self.assertEqual(len(json.loads(result.stdout)), 2)
            # A file with no run at all is refused, at its first line.
            result = report_cli(paths[2])
            self.assertEqual((result.returncode, result.stdout), (1, ""))
            self.assertEqual(result.stderr, "pivra-report: %s:1: expected the banner, %s or an error report "
                             "'call(): text'; got 'Script started on x'\n" % (paths[2], report.CONNECTION))


class Gates(unittest.TestCase):
    """--check and --baseline on runs of known outcomes: the runs the check
    names and its exit status; the comparison's table and the figures that
    its tolerance refuses."""

    GOOD = ["TCP connection established.\n" + SERIES + "Done.\n",
            BANNER + "\nUDP connection established.\n" + udp_line(" 8k", "9 KByte/s (5%)", "8 KByte/s (0%)")
            + "\nDone.\n"]
    # (what, text, what the check says of it)
    BAD = [
        ("server gone", "TCP connection established.\n" + tcp_line(" 1k")
         + "\nPacket size  2k bytes:  0 Byte/s Tx, Done.\n", "stopped early at 2k"),
        ("a phase never confirmed", "TCP connection established.\n" + tcp_line(" 1k")
         + "\nPacket size  2k bytes: recv(): Connection reset by peer\nDone.\n",
         "stopped early at 2k; reported recv(): Connection reset by peer"),
        ("Ctrl-C", "TCP connection established.\n" + tcp_line(" 1k") + "\nPacket size  2k bytes: ^C\n",
         "interrupted at 2k"),
        ("Ctrl-C while connecting", BANNER + "^C\n", "interrupted before it connected"),
        ("refused", BANNER + "\nconnect(): Connection refused\n",
         "could not connect; reported connect(): Connection refused"),
        ("a report in a complete series", "UDP connection established.\n" + "".join(
            udp_line(label, "1 KByte/s (0%)", "1 KByte/s (0%)") + "\n" + "sendto(): Message too long\n" * (i == 5)
            for i, (label, _) in enumerate(report.DEFAULT_SERIES)) + "Done.\n", "reported sendto(): Message too long"),
        ("a clock failure", "TCP connection established.\n" + tcp_line(" 1k", rx=" (failed) 5 KByte/s") + "\nDone.\n",
         "clock reading failed at 1k Rx"),
        # Last, as a log can hold it only at its end.
        ("cut off before its first size", "UDP connection established.\n", "interrupted before its first size"),
    ]

    def write(self, work, name, text):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_check(self):
        with tempfile.TemporaryDirectory() as work:
            good = [self.write(work, "good%d.txt" % i, text) for i, text in enumerate(self.GOOD)]
            result = report_cli("--check", *good)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
            for what, text, fault in self.BAD:
                with self.subTest(what):
                    bad = self.write(work, "bad.txt", text)
                    result = report_cli("--check", good[0], bad, good[1])
                    self.assertEqual((result.returncode, result.stdout), (3, ""), result.stderr)
                    self.assertEqual(result.stderr, "pivra-report: check: %s: run 1 (%s): %s\n" % (bad, bad, fault))
            # One log of them all, each run named by its number.
            log = self.write(work, "board.log", "".join(self.GOOD + [text for _, text, _ in self.BAD]))
            result = report_cli("--check", "--label", "board", log)
            self.assertEqual(result.returncode, 3, result.stderr)
            self.assertEqual(result.stderr.splitlines(), [
                "pivra-report: check: %s: run %d (board#%d): %s" % (log, number, number, fault)
                for number, (_, _, fault) in enumerate(self.BAD, len(self.GOOD) + 1)])
            # A file that is no client output is an input error, as ever.
            result = report_cli("--check", good[0], self.write(work, "bad.txt", "Done.\n"))
            self.assertEqual(result.returncode, 1, result.stderr)

    BASELINE = ("TCP connection established.\n" + "".join(
        tcp_line(label, " 1000 KByte/s", " 2000 KByte/s") + "\n" for label, _ in report.DEFAULT_SERIES) + "Done.\n"
        + "UDP connection established.\n" + udp_line(" 8k", "100 KByte/s (1%)", "200 KByte/s (2%)") + "\nDone.\n")
    # The new runs: 2k Rx 5 % below, 4k Tx 10 % above, 32k the size at
    # which the series stopped; UDP 8k twice, its medians 5 % below in Tx.
    NEW = [("TCP connection established.\n" + "".join(
        tcp_line(label, " 1100 KByte/s" if label == " 4k" else " 1000 KByte/s",
                 " 1900 KByte/s" if label == " 2k" else " 2000 KByte/s") + "\n"
        for label, _ in report.DEFAULT_SERIES[:5]) + "Packet size 32k bytes:  0 Byte/s Tx, Done.\n"),
        ("UDP connection established.\n" + udp_line(" 8k", "90 KByte/s (3%)", "200 KByte/s (2%)") + "\nDone.\n"
         + "UDP connection established.\n" + udp_line(" 8k", "100 KByte/s (5%)", "200 KByte/s (2%)") + "\nDone.\n")]
    TABLE = [["protocol", "size", "direction", "baseline", "KByte/s", "new", "KByte/s", "new/baseline",
              "difference", "KByte/s", "baseline", "loss", "%", "new", "loss", "%"]] + [
        ["TCP", label.strip(), direction, base, new, ratio, difference, "-", "-"]
        for label, direction, base, new, ratio, difference in [
            (" 1k", "Tx", "1000.0", "1000.0", "1.000", "+0.0"), (" 1k", "Rx", "2000.0", "2000.0", "1.000", "+0.0"),
            (" 2k", "Tx", "1000.0", "1000.0", "1.000", "+0.0"), (" 2k", "Rx", "2000.0", "1900.0", "0.950", "-100.0"),
            (" 4k", "Tx", "1000.0", "1100.0", "1.100", "+100.0"), (" 4k", "Rx", "2000.0", "2000.0", "1.000", "+0.0")]
            + [(label, direction, base, new, ratio, difference) for label in (" 8k", "16k")
               for direction, base, new, ratio, difference in [("Tx", "1000.0", "1000.0", "1.000", "+0.0"),
                                                               ("Rx", "2000.0", "2000.0", "1.000", "+0.0")]]
            + [("32k", "Tx", "1000.0", "-", "-", "-"), ("32k", "Rx", "2000.0", "-", "-", "-")]] + [
        ["UDP", "8k", "Tx", "100.0", "95.0", "0.950", "-5.0", "1", "4"],
        ["UDP", "8k", "Rx", "200.0", "200.0", "1.000", "+0.0", "2", "2"]]

    def test_baseline(self):
        with tempfile.TemporaryDirectory() as work:
            baseline = self.write(work, "old.log", self.BASELINE)
            new = [self.write(work, "new%d.log" % i, text) for i, text in enumerate(self.NEW)]
            result = report_cli("--baseline", baseline, *new)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertEqual([line.split() for line in result.stdout.splitlines()], self.TABLE)
            missing = ["pivra-report: TCP 32k %s: no figure in the new runs (baseline %s KByte/s)" % pair
                       for pair in (("Tx", "1000.0"), ("Rx", "2000.0"))]
            below = ["pivra-report: TCP 2k Rx: 1900.0 KByte/s, 5.0% below the baseline's 2000.0 KByte/s "
                     "(tolerance 4%)",
                     "pivra-report: UDP 8k Tx: 95.0 KByte/s, 5.0% below the baseline's 100.0 KByte/s "
                     "(tolerance 4%)"]
            complete = self.write(work, "complete.log", self.NEW[0].replace(
                "Packet size 32k bytes:  0 Byte/s Tx, Done.\n", tcp_line("32k", " 1000 KByte/s", " 2000 KByte/s")
                + "\nDone.\n"))
            for tolerance, files, status, lines in (
                    ("6", new, 4, missing), ("4%", new, 4, below[:1] + missing + below[1:]),
                    ("6", [complete, new[1]], 0, []), ("4", [complete, new[1]], 4, below)):
                with self.subTest(tolerance=tolerance, files=files):
                    result = report_cli("--baseline", baseline, "--tolerance", tolerance, *files)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(result.stderr.splitlines(), [line.replace("4%)", tolerance.rstrip("%") + "%)")
                                                                  for line in lines])
                    self.assertEqual(result.stdout.splitlines()[0].split(), self.TABLE[0])
            # The baseline's runs are records too, named by its file.
            out = os.path.join(work, "runs.json")
            result = report_cli("--baseline", baseline, "--json", out, new[1])
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(out) as f:
                self.assertEqual([r["run"] for r in json.load(f)],
                                 ["%s#1" % baseline] * 6 + ["%s#2" % baseline]
                                 + ["%s#%d" % (new[1], i) for i in (1, 2)])

    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as work:
            good = self.write(work, "good.txt", self.GOOD[0])
            for args in (["--tolerance", "5", good], ["--baseline", good, "--tolerance", "100", good],
                         ["--baseline", good, "--tolerance", "-1", good],
                         ["--baseline", good, "--tolerance", "x", good],
                         ["--baseline", "-", "-"], ["--baseline", good, "--csv", "-", good],
                         ["--baseline", good, good]):
                with self.subTest(args=args):
                    result = report_cli(*args)
                    self.assertEqual((result.returncode, result.stdout), (2, ""), result.stderr)


class Faulty(unittest.TestCase):
    """Files that are no complete client output: each is rejected with its
    file, line and what was expected, exit status 1 and nothing written,
    even beside a good file."""

    # (what it is, text, line named, expected text in the message)
    CASES = [
        ("empty", "", 1, "the banner, a connection line"),
        ("client that could not connect", BANNER + "\n", 4, "a connection line"),
        ("server output", BANNER + "\n" + pivra_test.TCP_LISTENING, 5, "a connection line"),
        ("usage text", BANNER + "\nUsage: pivra [options] [<server>]\n", 5, "a connection line"),
        ("other attribution", pivra_test.BANNER + "something\n", 3,
         "the banner's second line"),
        ("carriage return inside a line", "TCP connection established.\r\r\n" + tcp_line(" 1k") + "\nDone.\n",
         1, "the banner, a connection line"),
        ("banner without a run", BANNER + BANNER + "\nTCP connection established.\n", 5, "a connection line"),
        ("error report of no run", "TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n"
         "send(): Broken pipe\n", 4, "the banner or a connection line of the run whose error report"),
        ("error report not of the program's form", BANNER + "\nconnect: Connection refused\n", 5,
         "a connection line"),
        ("error report inside a figure", "TCP connection established.\n"
         "Packet size  1k bytes:  5 KByte/ssend(): Broken pipe\nDone.\n", 2, "the Tx figures"),
        ("error report before any size", "TCP connection established.\nsend(): Broken pipe\nDone.\n", 3,
         "a result line before 'Done.'"),
        ("label not printed so", "TCP connection established.\n" + tcp_line("1024") + "\nDone.\n", 2,
         "a result line"),
        ("unpadded label", "TCP connection established.\n" + tcp_line("1k") + "\nDone.\n", 2, "a result line"),
        ("UDP figures in a TCP run", "TCP connection established.\n"
         "Packet size  1k bytes:  1 KByte/s (0%) Tx,  2 KByte/s (0%) Rx.\nDone.\n", 2,
         "the Tx figures of a TCP result line"),
        ("TCP figures in a UDP run", "UDP connection established.\n" + tcp_line(" 1k") + "\nDone.\n", 2,
         "the Tx figures of a UDP result line"),
        ("cut where the client cannot stop", "TCP connection established.\n"
         "Packet size  1k bytes:  5 KByte/sDone.\n", 2, "the Tx figures"),
        ("sizes out of order", "TCP connection established.\n" + tcp_line(" 1k") + "\n" + tcp_line(" 4k") +
         "\nDone.\n", 3, "the default series' next size, ' 2k'"),
        ("series short of Done.", "TCP connection established.\n" +
         "".join(tcp_line(lb) + "\n" for lb, _ in report.DEFAULT_SERIES[:3]) + "Done.\n", 5,
         "the default series' next size, ' 8k'"),
        ("seven sizes", "TCP connection established.\n" + SERIES + tcp_line("33k") + "\nDone.\n", 8,
         "'Done.' after the last size"),
        ("no result", "UDP connection established.\nDone.\n", 2, "a result line before 'Done.'"),
        ("a result line after Done.", "TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n"
         + tcp_line(" 2k") + "\n", 4, "the banner, a connection line"),
        ("second run cut off", "TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n" + BANNER, 6,
         "a connection line"),
        ("text after a stopped series' Done.", "TCP connection established.\n"
         "Packet size  1k bytes:  (failed)Done.\nDone.\n", 3, "the banner, a connection line"),
        ("rate beyond 32 bits", "TCP connection established.\n" + tcp_line(" 1k", rx=" 2147483648 KByte/s") +
         "\nDone.\n", 2, "the Rx figures of a TCP result line"),
        ("label one short of 1k", "TCP connection established.\n" + tcp_line("1023") + "\nDone.\n", 2,
         "a result line"),
        ("default series of two lines", "TCP connection established.\n" +
         "".join(tcp_line(lb) + "\n" for lb, _ in report.DEFAULT_SERIES[:2]) + "Done.\n", 4,
         "the default series' next size, ' 4k'"),
        # "Done." ends a stopped series' line: nothing may follow it there.
        ("text after a stopped line's Done.", "TCP connection established.\n"
         "Packet size  2k bytes: Done. trailing\n", 2, "the Tx figures of a TCP result line"),
        ("Done. twice on a stopped line", "TCP connection established.\nPacket size  2k bytes: Done.Done.\n", 2,
         "the Tx figures of a TCP result line"),
        ("text after Done. past a clock failure", "UDP connection established.\n"
         "Packet size  2k bytes:  (failed)Done. trailing\n", 2, "the Tx figures of a UDP result line"),
        ("Done. twice after the Tx figures", "TCP connection established.\n"
         "Packet size  2k bytes:  0 Byte/s Tx, Done.Done.\n", 2, "the Rx figures of a TCP result line"),
        # Inside a run, a line of another program is no more welcome than
        # before: only between runs is it passed over.
        ("a shell's line inside a series", "TCP connection established.\n" + tcp_line(" 1k") + "\n/ # ls\nDone.\n",
         3, "a result line"),
        ("a logger's footer after the banner", BANNER + "\nScript done on 2027-01-03 02:35:17+00:00\n", 5,
         "a connection line"),
        ("a banner after a line without Done.", "TCP connection established.\n" + tcp_line(" 1k") + "\n" + BANNER
         + "\nTCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n", 3, "a result line"),
        ("Ctrl-C where the client had not flushed its line", "TCP connection established.\n"
         "Packet size  1k bytes:  5 KByte/s^C/ # \n", 2, "the Tx figures of a TCP result line"),
        ("Ctrl-C after a complete line", "TCP connection established.\n" + tcp_line(" 1k") + "^C\n", 2,
         "the end of the line where the client flushed it"),
        ("the client's line damaged between runs", "TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n"
         "/ # \nPacket size  2k bytes:  1 KByte/s Tx\n", 5, "the banner, a connection line"),
        ("only a logger's and a shell's lines", "Script started on 2027-01-03 02:34:52+00:00\r\n/ # ls\r\n"
         "bin  etc\r\n", 1, "the banner, a connection line"),
    ]

    def test_rejected_with_nothing_written(self):
        with tempfile.TemporaryDirectory() as work:
            good = os.path.join(work, "good.txt")
            with open(good, "w") as f:
                f.write("TCP connection established.\n" + SERIES + "Done.\n")
            kept = os.path.join(work, "kept.csv")
            with open(kept, "w") as f:
                f.write("old\n")
            before = sorted(os.listdir(work))
            for what, text, number, expected in self.CASES:
                with self.subTest(what):
                    bad = os.path.join(work, "bad.txt")
                    with open(bad, "w", newline="") as f:
                        f.write(text)
                    result = report_cli("--csv", kept, "--json", os.path.join(work, "new.json"),
                                        "--plot", os.path.join(work, "new.png"), good, bad)
                    os.unlink(bad)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, "")
                    self.assertRegex(result.stderr, r"\Apivra-report: %s:%d: expected %s.*; got "
                                     % (re.escape(bad), number, re.escape(expected)))
                    self.assertEqual(sorted(os.listdir(work)), before)
                    with open(kept) as f:
                        self.assertEqual(f.read(), "old\n")

    def test_every_bad_file_is_named(self):
        with tempfile.TemporaryDirectory() as work:
            paths = []
            for index, (_, text, _, _) in enumerate(self.CASES[:3]):
                paths.append(os.path.join(work, "bad%d.txt" % index))
                with open(paths[-1], "w") as f:
                    f.write(text)
            result = report_cli(*paths, os.path.join(work, "missing.txt"))
            self.assertEqual(result.returncode, 1)
            self.assertEqual([line.split(":")[1].strip() for line in result.stderr.splitlines()],
                             paths + [os.path.join(work, "missing.txt")])

    def test_failed_output_leaves_no_other_output(self):
        with tempfile.TemporaryDirectory() as work:
            good = os.path.join(work, "good.txt")
            with open(good, "w") as f:
                f.write("TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n")
            result = report_cli("--csv", os.path.join(work, "runs.csv"),
                                "--json", os.path.join(work, "no", "such", "runs.json"), good)
            self.assertEqual(result.returncode, 1)
            self.assertIn("runs.json", result.stderr)
            self.assertEqual(os.listdir(work), ["good.txt"])

    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as work:
            good = os.path.join(work, "good.txt")
            with open(good, "w") as f:
                f.write("TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n")
            for args in (["--label", "a", "--label", "b", good], ["--plot", "chart.pdf", good],
                         [good, good], ["--label", "x", good, "x"], ["--units", "MiB/s", good],
                         ["--csv", "-", "--json", "-", good]):
                with self.subTest(args=args):
                    result = report_cli(*args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(os.listdir(work), ["good.txt"])


if __name__ == "__main__":
    unittest.main()
