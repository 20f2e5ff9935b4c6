# SPDX-License-Identifier: BSD-2-Clause
"""The client's figures on slow links: two namespaces joined by a veth pair
shaped with a token bucket in both directions, its queue deep enough that
nothing is dropped. Each figure must be what the link can carry for that
protocol and block size, computed from the link rate and the header share
at MTU 1500, and the server's own interface counters must agree with that
computation. A client that times what its socket accepted, rather than what
the path delivered, shows Tx far above the link and Rx below it."""
import itertools
import subprocess
import sys
import unittest

from pivra_test import (HEADERS, IN_CI, Ports, TwoHosts, drops, kbytes, payload_rate, require_root,
                        result_line, run, start_server)

# CTest: an entry per link and protocol, so that the runs, which mostly
# wait on the shaped link, go side by side; for every preset, the PowerPC
# one and the sanitizer builds included: at these rates the client makes
# about a thousand calls a second, so each class took the same 14-35 s on
# all of them (tests/e2e/entries.py).
CTEST = {"label": "slowlink"}

# Prints the counters of a device in the namespace it runs in every 50 ms,
# until its standard input closes or two minutes have passed. One line of
# /proc/net/dev comes from one reading of the device's statistics, so its
# bytes and packets agree with each other, unlike two files of sysfs.
SAMPLER = r"""
import select, sys, time
dev = sys.argv[1] + ":"
end = time.monotonic() + 120
while time.monotonic() < end:
    with open("/proc/net/dev") as f:
        fields = next(line for line in f if line.split()[0] == dev).split()
    # rx bytes, rx packets, tx bytes, tx packets
    print(time.monotonic(), fields[1], fields[2], fields[9], fields[10], flush=True)
    if select.select([sys.stdin], [], [], 0.05)[0]:
        break
"""

_hosts_made = itertools.count()


class Counters:
    """Samples the interface counters of a device in a namespace while a
    run goes on."""

    def __init__(self, netns, dev):
        self._proc = subprocess.Popen(["ip", "netns", "exec", netns, sys.executable, "-c", SAMPLER, dev],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.samples = []

    def stop(self):
        out, _ = self._proc.communicate("", timeout=30)
        self.samples = [tuple(float(v) for v in line.split()) for line in out.splitlines()]

    def steady_rate(self, direction, headers, expected):
        """Payload bytes per second over the whole intervals of the longest
        stretch in which direction ("rx" or "tx") carried data at more than
        a quarter of the expected rate; the partial intervals at both ends
        are left out."""
        column = 1 if direction == "rx" else 3
        payload = [(s[0], s[column] - headers * s[column + 1]) for s in self.samples]
        busy = [(b[1] - a[1]) / (b[0] - a[0]) > expected / 4 for a, b in zip(payload, payload[1:])]
        start, length, run = 0, 0, 0
        for i, step in enumerate(busy + [False]):
            if step:
                run += 1
            else:
                if run > length:
                    start, length = i - run, run
                run = 0
        assert length > 10, "no stretch of data %s: %r" % (direction, payload)
        first, last = payload[start + 1], payload[start + length - 1]
        return (last[1] - first[1]) / (last[0] - first[0])


class SlowLink(unittest.TestCase):
    """One run of the client over a link of RATE bits per second."""

    RATE = None
    PROTO = None
    TX_BAND = 0.05   # how far the Tx figure may be from the link's rate

    @classmethod
    def setUpClass(cls):
        cls.ports = Ports()

    def setUp(self):
        require_root(self)

    def measure(self, size, in_ci):
        if IN_CI and not in_ci:
            self.skipTest("one block size per link in CI")
        port = self.ports.take()
        expected = payload_rate(self.RATE, self.PROTO, size) / 1024
        with TwoHosts("s%d" % next(_hosts_made)) as hosts:
            hosts.shape(self.RATE)
            server_dev, client_dev = hosts.devices()
            with start_server(port, extra=(self.PROTO,), netns=hosts.server) as server:
                counters = Counters(hosts.server, server_dev)
                try:
                    client = run([self.PROTO, "-b", size, "-p", port, TwoHosts.SERVER_ADDR],
                                 timeout=120, netns=hosts.client)
                finally:
                    counters.stop()
                self.assertEqual(server.err.text(), "")
            for ns, dev in ((hosts.server, server_dev), (hosts.client, client_dev)):
                self.assertEqual(drops(ns, dev), 0, "the link must be lossless")
        self.assertEqual((client.returncode, client.stderr), (0, ""))
        protocol = "tcp" if self.PROTO == "-t" else "udp"
        for text in client.stdout.split("\n"):
            line = result_line(text)
            if line is not None and line.protocol == protocol:
                break
        else:
            self.fail("no %s result line: %r" % (protocol, client.stdout))
        what = "%s at %d bit/s, -b %d: %s; the link carries %.1f KByte/s" % (
            self.PROTO, self.RATE, size, text, expected)

        # The computation of what the link carries, against the server's
        # counters: data in through rx while the client sends, out through
        # tx while the server sends.
        for direction in ("rx", "tx"):
            seen = counters.steady_rate(direction, HEADERS[self.PROTO], expected * 1024) / 1024
            self.assertAlmostEqual(seen / expected, 1, delta=0.02,
                                   msg="%s counters: %.1f KByte/s; %s" % (direction, seen, what))
        for value, unit, band in ((line.tx, line.tx_unit, self.TX_BAND), (line.rx, line.rx_unit, 0.05)):
            shown = kbytes(value, unit)
            self.assertAlmostEqual(shown / expected, 1, delta=band, msg=what)
        if self.PROTO == "-u":
            self.assertEqual((line.tx_loss, line.rx_loss), (0, 0), what)


class TCPAt1Mbit(SlowLink):
    RATE, PROTO = 1000000, "-t"

    def test_32k_blocks(self):
        # An end-marker block is a quarter of a second here.
        self.measure(32768, in_ci=True)

    def test_1k_blocks(self):
        self.measure(1024, in_ci=False)


class TCPEndMarkerAt1Mbit(SlowLink):
    """The largest blocks on the slowest link: the end-marker block is over
    half a second of the phase, so a Tx figure that leaves it out of the
    count reads about 6 % low; the program's is within 0.5 % of the link."""
    RATE, PROTO = 1000000, "-t"
    TX_BAND = 0.02

    def test_64k_blocks(self):
        self.measure(65536, in_ci=True)


class TCPAt10Mbit(SlowLink):
    RATE, PROTO = 10000000, "-t"

    def test_1k_blocks(self):
        self.measure(1024, in_ci=True)

    def test_32k_blocks(self):
        self.measure(32768, in_ci=False)


class UDPAt1Mbit(SlowLink):
    RATE, PROTO = 1000000, "-u"

    def test_1k_datagrams(self):
        self.measure(1024, in_ci=True)


class UDPAt10Mbit(SlowLink):
    RATE, PROTO = 10000000, "-u"

    def test_1k_datagrams(self):
        self.measure(1024, in_ci=True)


if __name__ == "__main__":
    unittest.main()
