# SPDX-License-Identifier: BSD-2-Clause
"""A step of the time of day during a client's phase must not bend its
figures: NTP or an administrator setting the clock, or a board without a
battery-backed clock stepping from 1970 to today at its first
synchronisation. The step is made by a preloaded test library
(tests/preload/clock_step.cpp) in the client's view of the time only; the
machine's clock is never touched. On a link shaped to 10 Mbit/s each
figure of a stepped run is within a few percent of an unstepped one's.

Environment: PIVRA_CLOCK_STEP, the library (set by CTest where the program
loads libraries and runs natively).
"""
import os
import time
import unittest

from pivra_test import EMULATOR, ShapedServer

# CTest: an entry per phase, where the preloaded library is built: the
# program linked dynamically and run without an emulator
# (tests/e2e/entries.py).
CTEST = {"label": "clock", "cost": 90, "needs": "pivra_clock_step",
         "env": {"PIVRA_CLOCK_STEP": "$<TARGET_FILE:pivra_clock_step>"}}

CLOCK_STEP = os.environ.get("PIVRA_CLOCK_STEP", "")
TOLERANCE = 0.05
MARGIN = 0.5  # the step must fall at least this far inside its phase
TRIES = 3     # runs whose step came outside its phase are run again


def steps():
    """Each step: the offset of the time of day before it, and the step."""
    now = int(time.time())
    return {
        "1 s back": (0, -1),
        "1 s forward": (0, 1),
        "1 h back": (0, -3600),
        "1 h forward": (0, 3600),
        # A minute after the epoch, then today.
        "1970 to today": (60 - now, now - 60),
    }


class ClockStep(ShapedServer):
    """Runs of the client, the time of day stepped in one of its phases."""

    phase = None  # "Tx" or "Rx"

    def setUp(self):
        if not os.path.isfile(CLOCK_STEP):
            self.fail("PIVRA_CLOCK_STEP names no library: %r" % CLOCK_STEP)
        super().setUp()

    def run_client(self, before=0, step=0, step_after=None):
        """One run with the time of day offset by before, then stepped by
        step at step_after seconds from the client's start. Returns its Tx
        and Rx figures and the moments, from its start, at which its phase
        of interest began and ended as it printed them."""
        at = len(self.server.out.text())
        launched = time.monotonic()
        step_at = launched + (step_after if step_after is not None else 3600)
        settings = ["env", "LD_PRELOAD=" + CLOCK_STEP,
                    "PIVRA_CLOCK_OFFSET_S=%d" % before,
                    "PIVRA_STEP_AT_MS=%d" % int(step_at * 1000),
                    "PIVRA_STEP_SECONDS=%d" % step,
                    # AddressSanitizer wants its runtime first; the library
                    # has no instrumented code, so its place is safe.
                    "ASAN_OPTIONS=" + ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"),
                                                             "verify_asan_link_order=0")))]
        client = self.client(emulator=settings + EMULATOR)
        moments = []
        offset = 0
        for text in ("bytes: ", " Tx, ", " Rx.\n"):
            offset = client.wait_for(text, timeout=60, start=offset)
            moments.append(time.monotonic() - launched)
        found = self.assert_served(client, at)
        return found, (moments[0], moments[1]) if self.phase == "Tx" else (moments[1], moments[2])

    def test_steps(self):
        # The unstepped run shows where the phase lies on this machine; the
        # steps come in its middle.
        unstepped, (begin, end) = self.run_client()
        middle = (begin + end) / 2
        for name, (before, step) in steps().items():
            with self.subTest(step=name):
                for _ in range(TRIES):
                    stepped, (begin, end) = self.run_client(before, step, middle)
                    if begin + MARGIN < middle < end - MARGIN:
                        break
                else:
                    self.fail("the step at %.1f s missed the %s phase, last %.1f s to %.1f s"
                              % (middle, self.phase, begin, end))
                for label, got, want in zip(("Tx", "Rx"), stepped, unstepped):
                    self.assertLess(abs(got - want), TOLERANCE * want,
                                    "%s %.0f Byte/s, unstepped %.0f" % (label, got, want))


class ClockStepTCPTransmit(ClockStep, unittest.TestCase):
    protocol, phase, tag = "-t", "Tx", "k"


class ClockStepTCPReceive(ClockStep, unittest.TestCase):
    protocol, phase, tag = "-t", "Rx", "l"


class ClockStepUDPTransmit(ClockStep, unittest.TestCase):
    protocol, phase, tag = "-u", "Tx", "m"


class ClockStepUDPReceive(ClockStep, unittest.TestCase):
    protocol, phase, tag = "-u", "Rx", "n"


if __name__ == "__main__":
    unittest.main()
