# SPDX-License-Identifier: BSD-2-Clause
"""Shaped links: two hosts whose veth pair a token bucket paces, what such
a link carries for each protocol, and the runs of one block size that the
tests make on one, with the moment a server's phase has begun and the
figures of the client's one result line."""
import math
import re
import subprocess

from .netns import Ports, TwoHosts, require_root
from .process import Process, start_server
from .texts import DONE, rate_bytes, receiving

# The link of the tests that want data to flow slowly enough for a pause,
# a second client or a vanished host to fall inside a phase, in bits per
# second each way, and the block size of their runs, as the program labels
# it.
SHAPED_RATE = 10 * 1000 * 1000
SHAPED_SIZE = "8k"

# Bytes of each frame that are not payload, from the Ethernet header on,
# which is where tbf and the veth counters start: Ethernet 14, IPv4 20,
# then TCP 20 with the 12 bytes of time stamps, or UDP 8.
HEADERS = {"-t": 14 + 20 + 20 + 12, "-u": 14 + 20 + 8}
MTU = 1500


def payload_rate(rate_bits, proto, size):
    """Payload bytes per second that a link of rate_bits carries in full
    frames: a TCP segment carries MTU minus its IPv4 and TCP headers of the
    stream whatever the block size; a UDP datagram of size bytes goes out
    in fragments of MTU - 20 bytes of IP payload, each with an IPv4 and an
    Ethernet header (one frame for sizes up to MTU less the headers)."""
    if proto == "-t":
        payload = MTU + 14 - HEADERS[proto]
        return rate_bits / 8 * payload / (payload + HEADERS[proto])
    fragments = math.ceil((size + 8) / (MTU - 20))
    return rate_bits / 8 * size / (size + 8 + fragments * (20 + 14))


def kbytes(value, unit):
    return rate_bytes(value, unit) / 1024


def drops(netns, dev):
    """What the token bucket on dev dropped."""
    out = subprocess.run(["tc", "-n", netns, "-s", "qdisc", "show", "dev", dev],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return sum(int(n) for n in re.findall(r"dropped (\d+)", out))


def shaped_hosts(test, tag, rate=SHAPED_RATE):
    """Two hosts (TwoHosts) on a link shaped to rate, for the rest of the
    test; skips or fails the test without root as require_root does."""
    require_root(test)
    hosts = TwoHosts(tag)
    hosts.__enter__()
    test.addCleanup(hosts.__exit__)
    hosts.shape(rate)
    return hosts


def phase_begun(server, phase, label, start=0):
    """Waits until the server's phase ("receiving" or "sending") of the
    session that began at offset start of its output has begun; label is
    the block size as the server prints it. The server flushes its
    connection text at once, but its progress texts end without a newline,
    so its terminal shows one whole only once the next begins: a phase has
    begun when the text before it shows whole."""
    text = "connection established ... " if phase == "receiving" else receiving(label) + "\n"
    return server.wait_for(text, timeout=60, start=start)


RESULTS = {
    "-t": re.compile(r"^Packet size +(?P<label>\S+) bytes:  (?P<tx>-?\d+) (?P<txunit>K?Byte)/s Tx,  "
                     r"(?P<rx>-?\d+) (?P<rxunit>K?Byte)/s Rx\.$", re.M),
    "-u": re.compile(r"^Packet size +(?P<label>\S+) bytes:  (?P<tx>-?\d+) (?P<txunit>K?Byte)/s \(\d+%\) Tx,  "
                     r"(?P<rx>-?\d+) (?P<rxunit>K?Byte)/s \(\d+%\) Rx\.$", re.M),
}


def figures(test, protocol, out):
    """The Tx and Rx figures, in bytes per second, of the one full result
    line in out, a run of SHAPED_SIZE."""
    lines = list(RESULTS[protocol].finditer(out))
    test.assertEqual(len(lines), 1, out)
    line = lines[0]
    test.assertEqual(line.group("label"), SHAPED_SIZE, out)
    return tuple(int(line.group(d)) * (1024 if line.group(d + "unit") == "KByte" else 1)
                 for d in ("tx", "rx"))


class ShapedServer:
    """One server of protocol on a two-host link shaped to SHAPED_RATE,
    shared by the runs of the one test of a class; each run is a client of
    one block size. A mixin of a TestCase that sets protocol and tag."""

    protocol = None  # "-t" or "-u"
    tag = None

    def setUp(self):
        self.hosts = shaped_hosts(self, self.tag)
        self.port = Ports().take()
        self.server = start_server(self.port, (self.protocol,), netns=self.hosts.server)
        self.addCleanup(self.server.stop)

    def client(self, emulator=None):
        client = Process([self.protocol, "-b", SHAPED_SIZE, "-p", self.port, self.hosts.SERVER_ADDR],
                         netns=self.hosts.client, emulator=emulator)
        self.addCleanup(client.stop)
        return client

    def assert_served(self, client, at):
        """The client's run completed with one full result line and no
        report on either side; the server's session, which began at offset
        at of its output, is done. Returns the client's figures."""
        self.assertEqual(client.wait(60), 0, client.err.text())
        self.assertEqual(client.err.text(), "")
        found = figures(self, self.protocol, client.out.text())
        self.server.wait_for(DONE, start=at)
        self.assertEqual(self.server.err.text(), "")
        return found
