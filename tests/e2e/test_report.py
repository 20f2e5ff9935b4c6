# SPDX-License-Identifier: BSD-2-Clause
"""Tests of pivra-report: the records and the chart made from real client
outputs that the tests capture themselves, hand-made outputs that real runs
rarely produce, and faulty files that must be rejected without any output.

Run by Debian's /usr/bin/python3, whose matplotlib the chart needs.
Environment, besides the fixture's: PIVRA_REPORT, the script under test.
"""
import concurrent.futures
import csv
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import types
import unittest
import xml.etree.ElementTree as ElementTree

from pivra_test import (IN_CI, Collector, Ports, TwoHosts, command, run, start_server)

REPORT = os.environ.get("PIVRA_REPORT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "report", "pivra-report")


def load_report():
    # The program has no .py name to be imported by: its source is run as a
    # module of its own, registered first as an import would register it.
    module = types.ModuleType("pivra_report")
    module.__file__ = REPORT
    sys.modules[module.__name__] = module
    with open(REPORT, encoding="utf-8") as source:
        exec(compile(source.read(), REPORT, "exec"), module.__dict__)
    return module


report = load_report()

BANNER = ("\nPIVRA - Network Throughput Benchmark, Version 1.26\n"
          "TCP and UDP throughput between two hosts, by the pivra developers\n")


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
                            "tx_clock_failed": False, "rx_clock_failed": False, "stopped_early": stopped}
                    self.assertEqual(failures, 0)
                    self.assertEqual(obj, want)
                    self.assertEqual(row, {k: "" if v is None else str(v).lower() if isinstance(v, bool)
                                           else str(v) for k, v in want.items()})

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
                with self.subTest(run=name, units=units):
                    for label, values in ((" Tx", tx), (" Rx", rx)):
                        line = drawn[name + label]
                        self.assertEqual(list(line.get_xdata()), xs)
                        self.assertTrue(same_values(list(line.get_ydata()),
                                                    [None if v is None else v / scale for v in values]),
                                        (list(line.get_ydata()), values))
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
    ]

    def test_records(self):
        for text, wanted in self.CASES:
            with self.subTest(text=text):
                records = report.records([report.parse_run(text, "x", "x.txt")])
                self.assertEqual(len(records), len(wanted))
                for record, want in zip(records, wanted):
                    self.assertEqual({k: record[k] for k in want}, want)

    def test_chart_leaves_out_what_is_missing_or_failed(self):
        runs = [report.parse_run(text, "run%d" % i, "x.txt") for i, (text, _) in enumerate(self.CASES)]
        fig = report.make_figure(runs)
        drawn = {line.get_label(): list(line.get_ydata()) for line in fig.axes[0].get_lines()}
        self.assertTrue(math.isnan(drawn["run0 Tx"][0]))         # failed clock
        self.assertEqual(drawn["run0 Rx"], [614 / 1e6])
        self.assertTrue(math.isnan(drawn["run6 Tx"][1]))         # cut after (failed)
        self.assertTrue(math.isnan(drawn["run7 Rx"][0]))         # cut after Tx

    def test_csv_and_json_need_no_matplotlib(self):
        # As on a host without python3-matplotlib: importing it fails.
        text = self.CASES[0][0]
        runner = ("import sys; sys.modules['matplotlib'] = None; sys.argv = [%r] + sys.argv[1:]; "
                  "exec(compile(open(%r).read(), %r, 'exec'))" % (REPORT, REPORT, REPORT))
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
                        self.assertIn("needs matplotlib", result.stderr)
                        self.assertEqual(os.listdir(out), [])


class Faulty(unittest.TestCase):
    """Files that are no complete client output: each is rejected with its
    file, line and what was expected, exit status 1 and nothing written,
    even beside a good file."""

    # (what it is, text, line named, expected text in the message)
    CASES = [
        ("empty", "", 1, "the banner or a connection line"),
        ("client that could not connect", BANNER + "\n", 4, "a connection line"),
        ("server output", BANNER + "\nTCP server listening.\n", 5, "a connection line"),
        ("usage text", BANNER + "\nUsage: pivra [options] [<server>]\n", 5, "a connection line"),
        ("other attribution", "\nPIVRA - Network Throughput Benchmark, Version 1.26\nsomething\n", 3,
         "the banner's second line"),
        ("Windows line ends", BANNER.replace("\n", "\r\n"), 1, "the banner or a connection line"),
        ("interrupted", "TCP connection established.\n" + tcp_line(" 1k") + "\n", 2,
         "another result line or 'Done.'"),
        ("interrupted mid-line", "TCP connection established.\n" + tcp_line(" 1k") + "\nPacket size  2k bytes: ",
         3, "the Tx figures of a TCP result line"),
        ("error stream mixed in", "TCP connection established.\nsend(): Broken pipe\nDone.\n", 2,
         "a result line"),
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
        ("two runs in one file", "TCP connection established.\n" + tcp_line(" 1k") + "\nDone.\n" + BANNER, 5,
         "nothing more after 'Done.'"),
        ("text after a stopped series' Done.", "TCP connection established.\n"
         "Packet size  1k bytes:  (failed)Done.\n" + BANNER, 4, "nothing more after 'Done.'"),
        ("rate beyond 32 bits", "TCP connection established.\n" + tcp_line(" 1k", rx=" 2147483648 KByte/s") +
         "\nDone.\n", 2, "the Rx figures of a TCP result line"),
        ("label one short of 1k", "TCP connection established.\n" + tcp_line("1023") + "\nDone.\n", 2,
         "a result line"),
        ("default series of two lines", "TCP connection established.\n" +
         "".join(tcp_line(lb) + "\n" for lb, _ in report.DEFAULT_SERIES[:2]) + "Done.\n", 4,
         "the default series' next size, ' 4k'"),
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
