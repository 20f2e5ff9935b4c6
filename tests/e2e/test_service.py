# SPDX-License-Identifier: BSD-2-Clause
"""The server started the way its systemd unit starts it: the unit's own
ExecStart command line (with this build's program and the class's ports)
writing into a pipe, as into the journal's stream, and stopped with the
unit's KillSignal.

Environment, besides the fixture's: PIVRA_UNIT_TEMPLATE, the unit file as
the source tree has it.
"""
import os
import shlex
import signal
import subprocess
import unittest

from pivra_test import (BINARY, CMD_C2S, CMD_S2C, DONE, TCP_ACCEPTED, TCP_LISTENING, UDP_LISTENING,
                        Collector, Peer, Ports)

# CTest: plain native build only, as the unit's stdbuf preloads the
# host's library into the program, which a 32-bit, emulated or sanitized
# program cannot take (tests/e2e/entries.py).
CTEST = {"label": "service", "native": True,
         "env": {"PIVRA_UNIT_TEMPLATE": "${pivra_SOURCE_DIR}/packaging/pivra.service.in"}}

UNIT = os.environ.get("PIVRA_UNIT_TEMPLATE", "../../packaging/pivra.service.in")


def unit_setting(key):
    """The value of the last key= line of the unit's [Service] section."""
    value, section = None, None
    with open(UNIT) as unit:
        for line in unit:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and line.startswith(key + "="):
                value = line[len(key) + 1:]
    return value


class UnitServer:
    """The unit's ExecStart, its standard output and error stream pipes."""

    def __init__(self, port):
        argv = shlex.split(unit_setting("ExecStart").replace("@PIVRA_PROGRAM@", BINARY))
        self.proc = subprocess.Popen(argv + ["-p", str(port)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Collector(self.proc.stdout.fileno())
        self.err = Collector(self.proc.stderr.fileno())

    def stop(self, timeout=10.0):
        """Sends the unit's KillSignal; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.Signals[unit_setting("KillSignal")])
        try:
            return self.proc.wait(timeout)
        finally:
            self.out.join(2)
            self.err.join(2)
            self.proc.stdout.close()
            self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.stop()


class UnitCommand(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = Ports()

    def test_progress_reaches_a_pipe_line_by_line(self):
        # Each progress text starts with a line feed that completes the one
        # before; the lines must arrive then, not when 4 KiB have gathered.
        port = self.ports.take()
        with UnitServer(port) as server:
            end = server.out.wait_for("PIVRA - Network Throughput Benchmark, Version ", 10)
            server.out.wait_for(TCP_LISTENING, 10, end)
            server.out.wait_for(UDP_LISTENING, 10, end)
            with Peer(port) as peer:
                peer.send_msg(CMD_C2S, 1024)
                end = server.out.wait_for(TCP_ACCEPTED + "\n", 10)
                peer.send(b"\x01" + bytes(1023))
                peer.send_msg(CMD_S2C, 1024)
                end = server.out.wait_for("Receiving from client, packet size  1k ... \n", 10, end)
                peer.recv_exact(1024)
                peer.reset()
                # The reset ends the exchange, and the next waiting line
                # completes the line of the sending phase.
                server.out.wait_for("Sending to client, packet size  1k ... " + DONE + TCP_LISTENING, 10, end)
            self.assertEqual(server.stop(), 0, server.err.text())

    def test_kill_signal_stops_it_with_status_0(self):
        self.assertEqual(unit_setting("KillSignal"), "SIGINT")
        port = self.ports.take()
        with UnitServer(port) as server:
            # The banner comes before the signal handler is set: the
            # waiting lines come after it.
            end = server.out.wait_for("PIVRA - Network Throughput Benchmark, Version ", 10)
            server.out.wait_for(TCP_LISTENING, 10, end)
            server.out.wait_for(UDP_LISTENING, 10, end)
            self.assertEqual(server.stop(), 0)
            self.assertEqual(server.err.text(), "")


if __name__ == "__main__":
    unittest.main()
