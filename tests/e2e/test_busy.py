# SPDX-License-Identifier: BSD-2-Clause
"""A server serves one client at a time. A further client that arrives
meanwhile is turned away at once, on either service, and says so, instead
of timing its own queueing; the client being served does not notice. And
one peer cannot hold a server for as long as it likes, one whole unit at a
time inside the per-unit minute: a connection has a limit in all, after
which the next client is served.

Environment: PIVRA_SHORT_LIMIT, the program built with a connection limit
of 150 s (set by CTest).
"""
import os
import re
import subprocess
import sys
import time
import unittest

from pivra_test import (ACCEPTED, DONE, LISTENING, SHAPED_RATE, JoinedHost, Ports, Process, figures,
                        payload_rate, phase_begun, receiving, require_root, run, sending,
                        shaped_hosts, start_server)

# CTest: an entry per class, side by side (tests/e2e/entries.py).
CTEST = {"label": "hostile"}

PORTS = Ports()

SHORT_LIMIT = os.environ.get("PIVRA_SHORT_LIMIT", "")
CONNECTION_LIMIT = 150   # the short-limit program's, in seconds

# What a client turned away prints: the connection line, its first size's
# partial line with no figure but 0, "Done."; and one report.
TURNED_AWAY = re.compile(r"\n(?:TCP|UDP) connection established\.\n"
                         r"Packet size  1k bytes: (?P<partial>[^\n]*)Done\.\n\n\Z")
REFUSED = re.compile(r"^(send|recv)\(\): (Connection reset by peer|Broken pipe)$")


def session(size_label):
    return receiving(size_label) + sending(size_label)


def enter(test, context):
    """Enters context for the rest of the test."""
    value = context.__enter__()
    test.addCleanup(context.__exit__, None, None, None)
    return value


class TurnedAway:
    """A real client of one block size on a link shaped to 10 Mbit/s; in
    each of its phases a second client, from a host of its own, is turned
    away at once. The first's figures are what the link carries."""

    protocol = None
    tag = None

    def test_second_client_turned_away(self):
        hosts = shaped_hosts(self, self.tag)
        other = enter(self, JoinedHost(hosts, self.tag))
        port = PORTS.take()
        server = start_server(port, (self.protocol,), netns=hosts.server)
        self.addCleanup(server.stop)
        before = server.out.text()
        self.assertTrue(before.endswith(LISTENING[self.protocol]), before)

        first = Process([self.protocol, "-b", "8k", "-p", port, hosts.SERVER_ADDR], netns=hosts.client)
        self.addCleanup(first.stop)
        for phase in ("receiving", "sending"):
            with self.subTest(during=phase):
                phase_begun(server, phase, " 8k", start=len(before))
                began = time.monotonic()
                second = Process([self.protocol, "-p", port, other.SERVER_ADDR], netns=other.netns)
                try:
                    status = second.wait(30)
                finally:
                    # Its receiver's port free for the next.
                    second.stop()
                took = time.monotonic() - began
                out, err = second.out.text(), second.err.text()
                self.assertEqual(status, 0, err)
                ended = TURNED_AWAY.search(out)
                self.assertIsNotNone(ended, out)
                partial = ended.group("partial")
                self.assertNotIn("Rx", partial)
                self.assertTrue(all(n == "0" for n in re.findall(r"\d+", partial)), out)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertRegex(err, REFUSED)
                self.assertLess(took, 5, out)
                # Turned away while the first was still served.
                self.assertNotIn(DONE, server.out.text())

        self.assertEqual(first.wait(60), 0, first.err.text())
        self.assertEqual(first.err.text(), "")
        want = payload_rate(SHAPED_RATE, self.protocol, 8192)
        for label, got in zip(("Tx", "Rx"), figures(self, self.protocol, first.out.text())):
            self.assertLess(abs(got - want), 0.1 * want, "%s %.0f Byte/s, the link carries %.0f" % (label, got, want))
        # The server's output holds the first client's session only.
        server.wait_for(DONE + LISTENING[self.protocol], start=len(before))
        self.assertEqual(server.out.text()[len(before):],
                         ACCEPTED[self.protocol] + session(" 8k") + DONE + LISTENING[self.protocol])
        self.assertEqual(server.err.text(), "")


class TurnedAwayTCP(TurnedAway, unittest.TestCase):
    protocol, tag = "-t", "t"


class TurnedAwayUDP(TurnedAway, unittest.TestCase):
    protocol, tag = "-u", "u"


# A peer that sends one whole unit every PERIOD seconds, the first FIRST
# seconds after it connected, each well inside the per-unit minute: on the
# UDP control connection a count request (whose reply it reads), on the TCP
# server the announcement of 1-byte blocks, then a block at a time. It
# prints "closed <seconds since it connected>" when the server ends the
# connection, or "held" after BOUND seconds.
WHOLE_UNIT_PEER = r"""
import select, socket, struct, sys, time
host, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
FIRST, PERIOD, BOUND = 10, 50, 220
sock = socket.create_connection((host, port), timeout=30)
began = time.monotonic()
print("connected", flush=True)
def closed():
    print("closed %.1f" % (time.monotonic() - began), flush=True)
    sys.exit(0)
sent, due = 0, began + FIRST
while time.monotonic() - began < BOUND:
    if select.select([sock], [], [], max(0.0, min(due - time.monotonic(), 1.0)))[0]:
        try:
            if not sock.recv(8):
                closed()
        except ConnectionResetError:
            closed()
        continue
    if time.monotonic() >= due:
        if mode == "-u":
            unit = struct.pack(">II", 3, 0)
        else:
            unit = struct.pack(">II", 1, 1) if sent == 0 else b"\0"
        try:
            sock.sendall(unit)
        except OSError:
            closed()
        sent, due = sent + 1, due + PERIOD
print("held", flush=True)
"""


class ConnectionLimit:
    """The whole-unit peer is ended at the connection limit, 150 s after
    it was accepted, long before its next unit's minute ran out; a real
    client is served afterwards."""

    # Waited out side by side in the program built with a limit of 150 s;
    # their cost starts them first, as they are the longest entries.
    CTEST = {"label": "timeout", "cost": 200, "needs": "pivra_short_limit",
             "env": {"PIVRA_SHORT_LIMIT": "$<TARGET_FILE:pivra_short_limit>"}}
    protocol = None
    tag = None

    def test_whole_unit_peer_ended_at_the_limit(self):
        require_root(self)
        if not os.path.isfile(SHORT_LIMIT):
            self.fail("PIVRA_SHORT_LIMIT names no program: %r" % SHORT_LIMIT)
        hosts = shaped_hosts(self, self.tag)
        port = PORTS.take()
        server = start_server(port, (self.protocol,), binary=SHORT_LIMIT, netns=hosts.server)
        self.addCleanup(server.stop)
        at = len(server.out.text())
        control = port + (self.protocol == "-u")
        peer = subprocess.Popen(["ip", "netns", "exec", hosts.client, sys.executable, "-c", WHOLE_UNIT_PEER,
                                 hosts.SERVER_ADDR, str(control), self.protocol],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        try:
            out, _ = peer.communicate(timeout=CONNECTION_LIMIT + 80)
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait(10)
        lines = out.split()
        self.assertEqual(lines[:2], ["connected", "closed"], (out, server.out.text(), server.err.text()))
        held = float(lines[2])
        # The next unit would have been due at 160 s, its minute out at 170.
        self.assertGreater(held, CONNECTION_LIMIT - 5, out)
        self.assertLess(held, CONNECTION_LIMIT + 10, out)
        server.wait_for(DONE + LISTENING[self.protocol], start=at)

        client = run([self.protocol, "-b", "1k", "-p", port, hosts.SERVER_ADDR], timeout=60, netns=hosts.client)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertEqual(client.stderr, "")
        self.assertRegex(client.stdout, r"\nPacket size  1k bytes:  \d+ K?Byte/s (\(\d+%\) )?Tx,  "
                                        r"\d+ K?Byte/s (\(\d+%\) )?Rx\.\nDone\.\n")


class ConnectionLimitTCP(ConnectionLimit, unittest.TestCase):
    protocol, tag = "-t", "e"


class ConnectionLimitUDP(ConnectionLimit, unittest.TestCase):
    protocol, tag = "-u", "f"


if __name__ == "__main__":
    unittest.main()
