# SPDX-License-Identifier: BSD-2-Clause
"""What a client takes from its server: only the peer's datagrams, and only
replies that can be true.

Strays: a third host sends to both UDP ports while a client measures, with
the test's own datagrams dropped on the path; the figures stay what the
path carried, nothing: "0 Byte/s (100%)" both ways. Impossible replies of
scripted servers (a count above what was sent, another command than the
one asked for, bytes beyond a reply; TCP data before the client asked for
the stream, a stream whose first block is its end marker) end the series
as a failed phase does, without the figure they would make.
"""
import json
import socket
import struct
import subprocess
import threading
import time
import unittest

from pivra_test import (CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, CONNECTED, NO_FIGURE, TX_ONLY, BlockReader, Dropped,
                        Peer, Ports, ScriptedListener, ThirdHost, TwoHosts, blocks, inside, message, report_records,
                        require_root, run, start_server, until_closed)

# CTest: an entry per class (tests/e2e/entries.py); the UDP classes carry
# the udp label and the TCP one tcp, so that the big-endian target runs them
# too, its client meeting a byte-swapped server.
CTEST = {"label": "udp"}

PORTS = Ports()
SERVER = TwoHosts.SERVER_ADDR
CLIENT = TwoHosts.CLIENT_ADDR



def enter(test, context):
    """Enters context for the rest of the test."""
    value = context.__enter__()
    test.addCleanup(context.__exit__, None, None, None)
    return value


# ---- Strays.

class StraySender:
    """Sends 1 KiB datagrams from namespace netns (from port source, or
    one the kernel picks) to each target, RATE a second to each, on a
    thread of its own, until stopped, for at most SECONDS and COUNT
    datagrams to each target."""

    RATE = 1000
    SECONDS = 40
    COUNT = RATE * SECONDS

    def __init__(self, netns, targets, source=0):
        self.targets = targets
        self.sent = 0
        self._stop = threading.Event()
        with inside(netns):
            self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("0.0.0.0", source))
        self._thread = threading.Thread(target=self._send, daemon=True)
        self._thread.start()

    def _send(self):
        payload = b"\0" + b"\x5a" * 1023
        began = time.monotonic()
        burst = self.RATE // 100
        while not self._stop.is_set() and self.sent < self.COUNT:
            elapsed = time.monotonic() - began
            if elapsed > self.SECONDS:
                break
            # Paced to RATE: a burst every 10 ms, caught up after a stall.
            due = int(elapsed * self.RATE) + burst
            while self.sent < min(due, self.COUNT):
                for target in self.targets:
                    try:
                        self._sock.sendto(payload, target)
                    except OSError:
                        pass
                self.sent += 1
            self._stop.wait(0.01)

    def stop(self):
        self._stop.set()
        self._thread.join(10)
        self._sock.close()


def rx_packets(netns, dev):
    out = subprocess.run(["ip", "-j", "-s", "-n", netns, "link", "show", "dev", dev],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return json.loads(out)[0]["stats64"]["rx"]["packets"]


class Strays:
    """A real UDP client and server on two hosts whose own datagrams are
    dropped on the path (their control connection is not), and a third
    host that sends to both their UDP ports through both phases: the
    client prints what the path carried, 0 and 100 % loss both ways."""

    source = None  # "any": from a port of the kernel's choice; "pivra": from nAuxPort

    def test_strays_do_not_count(self):
        require_root(self)
        self.run_with_strays(self.source)

    def run_with_strays(self, source):
        hosts = enter(self, TwoHosts("y" + source[0]))
        third = enter(self, ThirdHost(hosts, "y" + source[0]))
        port = PORTS.take()
        aux = port + 1
        server = start_server(port, ("-u",), netns=hosts.server)
        self.addCleanup(server.stop)
        # The test's own datagrams, each way, go nowhere; the strays come
        # from the third host's addresses and pass.
        enter(self, Dropped(hosts.server, "ip saddr %s udp dport %d" % (CLIENT, aux)))
        enter(self, Dropped(hosts.client, "ip saddr %s udp dport %d" % (SERVER, aux)))
        devices = {hosts.server: third._veth + "sa", hosts.client: third._veth + "ca"}
        before = {ns: rx_packets(ns, dev) for ns, dev in devices.items()}
        strays = StraySender(third.netns, [(ThirdHost.TO_SERVER, aux), (ThirdHost.TO_CLIENT, aux)],
                             source=aux if source == "pivra" else 0)
        self.addCleanup(strays.stop)
        began = time.monotonic()
        client = run(["-u", "-b", "1k", "-p", port, SERVER], timeout=60, netns=hosts.client)
        took = time.monotonic() - began
        strays.stop()
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertEqual(client.stderr, "")
        self.assertIn("\nPacket size  1k bytes:  0 Byte/s (100%) Tx,  0 Byte/s (100%) Rx.\nDone.\n",
                      client.stdout)
        # The strays went on through both phases and reached both hosts.
        self.assertGreater(strays.sent, StraySender.RATE * took * 0.5, took)
        for ns, dev in devices.items():
            self.assertGreater(rx_packets(ns, dev) - before[ns], StraySender.RATE * took * 0.5, ns)


class StraysFromAnyPort(Strays, unittest.TestCase):
    source = "any"


class StraysFromPivraPort(Strays, unittest.TestCase):
    """The strays come from nAuxPort, as the datagrams of another pivra host
    do: a server still sending to a client that was interrupted and now
    measures another, for one."""
    source = "pivra"


# ---- Impossible replies.

def swapped(value):
    return struct.unpack("<I", struct.pack(">I", value))[0]


def next_request(p, want):
    """The data of the client's next message, which must be want; None when
    the client stopped instead (its quit, or its close)."""
    try:
        cmd, data = p.recv_msg()
    except (AssertionError, ConnectionResetError):
        return None
    if cmd == CMD_QUIT:
        return None
    assert cmd == want, cmd
    return data


def udp_script(echo, count_reply, send_reply=None):
    """A UDP control server: echo(cmd, size) gives the bytes answering the
    announcement, count_reply(server) those answering the count request,
    send_reply(server, size), where given, those answering the request for
    the sending phase, after 200 datagrams to the client."""
    def script(server, conn):
        p = Peer.on(conn)
        cmd, size = p.recv_msg()
        assert cmd == CMD_C2S, cmd
        p.send(echo(cmd, size))
        if next_request(p, CMD_RES) is None:
            return
        p.send(count_reply(server))
        if send_reply is not None:
            size = next_request(p, CMD_S2C)
            if size is None:
                return
            for _ in range(200):
                server.udp.sendto(b"\0" * size, (CLIENT, server.port))
            p.send(send_reply(server, size))
        until_closed(conn)
    return script


def echo_as_asked(cmd, size):
    return message(cmd, size)


def counted(server):
    return message(CMD_RES, server.datagrams)


UDP_CASES = [
    # A count above anything the client sent in six seconds.
    ("count above what was sent", udp_script(echo_as_asked, lambda s: message(CMD_RES, 0xFFFFFFFF)), False),
    # A server of the other byte order: every field swapped.
    ("byte-swapped server", udp_script(lambda cmd, size: message(swapped(cmd), swapped(size)),
                                       lambda s: message(swapped(CMD_RES), swapped(s.datagrams))), False),
    ("count reply with another command", udp_script(echo_as_asked, lambda s: message(swapped(CMD_RES),
                                                                                     s.datagrams)), False),
    # 12 bytes: the 4 beyond the reply and the 4 sent at the next request
    # would read as a reply of their own.
    ("count reply longer than a message",
     udp_script(echo_as_asked, lambda s: counted(s) + b"\0\0\0\x03", lambda s, size: b"\0\0\0\xc8"), False),
    ("sending reply with another command",
     udp_script(echo_as_asked, counted, lambda s, size: message(CMD_C2S, 200)), True),
]


def tcp_early_data(server, conn):
    """Sends a whole block stream before the client asked for one, then
    takes the client's stream and its request as a server would."""
    cmd, size = Peer.on(conn).recv_msg()
    assert cmd == CMD_C2S, cmd
    conn.sendall(blocks(size, 3))
    reader = BlockReader(conn)
    try:
        reader.read_stream(size)
        cmd, _ = struct.unpack(">II", reader.read_exact(8))
    except (EOFError, ConnectionResetError):
        return  # a client that stopped in its transmit phase
    assert cmd in (CMD_S2C, CMD_QUIT), cmd
    until_closed(conn)


def tcp_marker_first(server, conn):
    """Answers the request for its stream with the end-marker block alone."""
    cmd, size = Peer.on(conn).recv_msg()
    assert cmd == CMD_C2S, cmd
    reader = BlockReader(conn)
    reader.read_stream(size)
    cmd, _ = struct.unpack(">II", reader.read_exact(8))
    assert cmd == CMD_S2C, cmd
    conn.sendall(blocks(size, 0))
    until_closed(conn)


# Data before the request makes the Rx figure impossible; the Tx phase
# before it was delivered whole and may keep its figure.
TCP_CASES = [
    ("data in the transmit phase", tcp_early_data, True),
    ("end marker at once", tcp_marker_first, True),
]


class Impossible:
    """Each case a scripted server and a -b 1k client: the series ends at
    the impossible reply, without the figure it would give, with "Done.",
    status 0; pivra-report counts the run as stopped."""

    protocol = None
    cases = ()

    def server_for(self, port, script):
        raise NotImplementedError

    def test_impossible_replies(self):
        for name, script, tx_kept in self.cases:
            with self.subTest(name):
                port = PORTS.take()
                server, host, where = self.server_for(port, script)
                began = time.monotonic()
                client = run([self.protocol, "-b", "1k", "-p", port, host], timeout=90, **where)
                server.join()
                out = client.stdout
                self.assertEqual(client.returncode, 0, client.stderr)
                self.assertIn(CONNECTED[self.protocol], out)
                if tx_kept is None:
                    self.assertRegex(out, "(%s)|(%s)" % (NO_FIGURE, TX_ONLY[self.protocol]))
                else:
                    self.assertRegex(out, TX_ONLY[self.protocol] if tx_kept else NO_FIGURE)
                # The series stopped there, at its own pace: no wait ran out.
                self.assertLess(time.monotonic() - began, 30, out)
                records = report_records(out)
                self.assertEqual(len(records), 1, records)
                self.assertTrue(records[0]["stopped_early"], records)
                self.assertIsNone(records[0]["rx_bytes_per_s"], records)
                if tx_kept is False:
                    self.assertIsNone(records[0]["tx_bytes_per_s"], records)


class ImpossibleUDP(Impossible, unittest.TestCase):
    CTEST = {"label": "udp", "cost": 60}
    protocol, cases = "-u", UDP_CASES

    def server_for(self, port, script):
        require_root(self)
        hosts = enter(self, TwoHosts("z%d" % (port % 100)))
        server = ScriptedListener(port + 1, script, host=SERVER, netns=hosts.server, datagrams=True,
                                  accept_timeout=60, conn_timeout=60)
        return server, SERVER, dict(netns=hosts.client)


class ImpossibleTCP(Impossible, unittest.TestCase):
    CTEST = {"label": "tcp"}
    protocol, cases = "-t", TCP_CASES

    def server_for(self, port, script):
        return ScriptedListener(port, script, accept_timeout=60, conn_timeout=60), "127.0.0.1", {}


if __name__ == "__main__":
    unittest.main()
