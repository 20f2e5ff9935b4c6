# SPDX-License-Identifier: BSD-2-Clause
"""A pause of the server (SIGSTOP, then SIGCONT, as job control, a debugger
or strace attaching for a moment do it) in each phase of each protocol, on
a link shaped to 10 Mbit/s so that the pause lands in the middle of a
transfer: every exchange completes, with a full result line and no report
on either side. A pause below the limits changes nothing but the figure of
the phase it fell in.
"""
import os
import re
import signal
import time
import unittest

from pivra_test import Ports, Process, TwoHosts, require_root, start_server

# CTest: an entry per protocol, started early for their length
# (tests/e2e/entries.py).
CTEST = {"label": "hostile", "cost": 60}

PORTS = Ports()

RATE = 10 * 1000 * 1000   # bits per second, both directions
SIZE = "8k"
DONE = "\nDone.\n"

# The server flushes its connection text at once, but its progress texts
# end without a newline, so its terminal shows one whole only once the next
# begins: a phase has begun when the text before it shows whole.
BEGUN = {"receiving": "connection established ... ",
         "sending": "\nReceiving from client, packet size %s ... \n"}


def phase_begun(server, phase, label, start=0):
    """Waits until the server's phase ("receiving" or "sending") of the
    session that began at offset start of its output has begun; label is
    the block size as the server prints it."""
    text = BEGUN[phase] % label if "%s" in BEGUN[phase] else BEGUN[phase]
    return server.wait_for(text, timeout=60, start=start)

RESULTS = {
    "-t": re.compile(r"^Packet size +(?P<label>\S+) bytes:  (?P<tx>-?\d+) (?P<txunit>K?Byte)/s Tx,  "
                     r"(?P<rx>-?\d+) (?P<rxunit>K?Byte)/s Rx\.$", re.M),
    "-u": re.compile(r"^Packet size +(?P<label>\S+) bytes:  (?P<tx>-?\d+) (?P<txunit>K?Byte)/s \(\d+%\) Tx,  "
                     r"(?P<rx>-?\d+) (?P<rxunit>K?Byte)/s \(\d+%\) Rx\.$", re.M),
}


def figures(test, protocol, out):
    """The Tx and Rx figures, in bytes per second, of the one full result
    line in out."""
    lines = list(RESULTS[protocol].finditer(out))
    test.assertEqual(len(lines), 1, out)
    line = lines[0]
    test.assertEqual(line.group("label"), SIZE, out)
    return tuple(int(line.group(d)) * (1024 if line.group(d + "unit") == "KByte" else 1)
                 for d in ("tx", "rx"))


class ShapedServer:
    """One server of protocol on a two-host link shaped to RATE, shared by
    the runs of the one test of a class; each run is a client of one block
    size."""

    protocol = None  # "-t" or "-u"
    tag = None

    def setUp(self):
        require_root(self)
        self.hosts = TwoHosts(self.tag)
        self.hosts.__enter__()
        self.addCleanup(self.hosts.__exit__)
        self.hosts.shape(RATE)
        self.port = PORTS.take()
        self.server = start_server(self.port, (self.protocol,), netns=self.hosts.server)
        self.addCleanup(self.server.stop)

    def client(self, emulator=None):
        client = Process([self.protocol, "-b", SIZE, "-p", self.port, self.hosts.SERVER_ADDR],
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


class Paused(ShapedServer):
    """The server stopped for a short and for a longer moment, two seconds
    into each of its phases."""

    def test_pause_in_each_phase(self):
        pid = self.server.proc.pid  # `ip netns exec` runs the program in its own process
        for phase in ("receiving", "sending"):
            for pause in (0.3, 2.0):
                with self.subTest(phase=phase, pause=pause):
                    at = len(self.server.out.text())
                    client = self.client()
                    phase_begun(self.server, phase, " 8k", start=at)
                    # Into the middle of the six seconds, where data flows.
                    time.sleep(2)
                    os.kill(pid, signal.SIGSTOP)
                    try:
                        time.sleep(pause)
                    finally:
                        os.kill(pid, signal.SIGCONT)
                    tx, rx = self.assert_served(client, at)
                    self.assertGreater(min(tx, rx), 0)


class PauseTCP(Paused, unittest.TestCase):
    protocol, tag = "-t", "p"


class PauseUDP(Paused, unittest.TestCase):
    protocol, tag = "-u", "q"


if __name__ == "__main__":
    unittest.main()
