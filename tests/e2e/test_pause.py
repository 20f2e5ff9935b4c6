# SPDX-License-Identifier: BSD-2-Clause
"""A pause of the server (SIGSTOP, then SIGCONT, as job control, a debugger
or strace attaching for a moment do it) in each phase of each protocol, on
a link shaped to 10 Mbit/s so that the pause lands in the middle of a
transfer: every exchange completes, with a full result line and no report
on either side. A pause below the limits changes nothing but the figure of
the phase it fell in.
"""
import os
import signal
import time
import unittest

from pivra_test import ShapedServer, phase_begun

# CTest: an entry per protocol, started early for their length
# (tests/e2e/entries.py).
CTEST = {"label": "hostile", "cost": 60}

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
