# SPDX-License-Identifier: BSD-2-Clause
"""The client against servers that hold it: scripted servers that never
read, stop sending, never send the end marker or never answer a UDP
request, and a real server whose host vanishes (a drop rule in its
namespace) in each phase. Whatever the server does, the client's series
ends by itself within its bounds: no single wait lasts more than a minute,
a transmit phase ends at its six seconds, a receiving phase at the latest a
minute after its six seconds were due. It then stops as it stops when a
server goes away: one report naming the call with the system's text, "Done."
on the partial line, status 0.

Each case waits out the full minute, so each row of the tables below is a
class, and a CTest entry, of its own, and they run side by side.
"""
import re
import socket
import struct
import subprocess
import time
import unittest

from pivra_test import (CMD_C2S, CMD_RES, CMD_S2C, Ports, Process, ScriptedListener, case_classes,
                        message, phase_begun, shaped_hosts, start_server)

# CTest: an entry per class, as each waits out the client's full minute;
# their cost starts them ahead of the short entries, and the PowerPC
# preset leaves them to the other targets (tests/e2e/entries.py).
CTEST = {"label": "timeout", "cost": 80}

PORTS = Ports()

LIMIT = 60     # the client's bound for any one wait
PHASE = 6      # a timed phase
SLACK = 10     # start-up, scheduling and the end of a client under a sanitizer
BOUND = ScriptedListener.BOUND  # no scripted server or client of this module lives longer

# The end of a series that a failing call stopped in its first size: the
# partial line, whatever figure it got to, then "Done." and the final blank
# line; no further size.
STOPPED = re.compile(r"\n(?:TCP|UDP) connection established\.\n"
                     r"Packet size  1k bytes: (?P<partial>[^\n]*)Done\.\n\n\Z")
RAN_OUT = re.compile(r"^(send|recv)\(\): Resource temporarily unavailable$")


def read_stream(sock, size, bound=30.0):
    """Reads a client's block stream of size-byte blocks up to and with its
    end-marker block (byte 0 is 1; the filler may hold any byte), at most
    about 10 MB/s, so that a client on loopback does not take a processor
    for its six seconds. Returns what was read past the end-marker block
    (the start of the next message). Fails when the stream has not ended
    after bound seconds."""
    deadline = time.monotonic() + bound
    buf = bytearray(65536)
    view = memoryview(buf)
    offset = 0  # of the stream, so that block starts are offset % size == 0
    sock.settimeout(bound)
    while True:
        if time.monotonic() > deadline:
            raise AssertionError("the client's stream still runs after %.0f s" % bound)
        got = sock.recv_into(buf)
        if got == 0:
            raise AssertionError("stream ended before its end marker")
        first = -offset % size
        starts = view[first:got:size]
        if 1 in starts:
            at = first + starts.tolist().index(1) * size
            rest = size - (got - at)
            while rest > 0:
                more = sock.recv(rest)
                if not more:
                    raise AssertionError("end-marker block cut short")
                rest -= len(more)
            return bytes(buf[got + rest:got]) if rest < 0 else b""
        offset += got
        time.sleep(0.005)


def recv_msg(sock, bound=30.0, data=b""):
    """The next control message; data is what of it was read already."""
    sock.settimeout(bound)
    while len(data) < 8:
        chunk = sock.recv(8 - len(data))
        if not chunk:
            raise AssertionError("stream ended within a control message: %r" % data)
        data += chunk
    return struct.unpack(">II", data)


# ---- Scripts of the TCP servers: the client's series starts with a 1k
# ---- transmit phase, then asks for its receiving phase.

def never_reads(server, conn):
    # Not one byte read: the client's buffers and ours fill at once.
    server.stopping.wait(BOUND)


def take_transmit_phase(server, conn):
    server.expect(recv_msg(conn), (CMD_C2S, 1024))
    server.expect(recv_msg(conn, data=read_stream(conn, 1024)), (CMD_S2C, 1024))
    server.mark("request")


def stops_sending(server, conn):
    take_transmit_phase(server, conn)
    conn.sendall(bytes(1024) * 3)
    server.hold(conn)


def never_ends_stream(server, conn):
    take_transmit_phase(server, conn)
    # Blocks without the end marker, about 1 MB/s, until the client has
    # gone or the time is up; never faster, so the run costs no CPU.
    conn.settimeout(5)
    burst = bytes(1024) * 10
    deadline = time.monotonic() + BOUND
    while not server.stopping.is_set() and time.monotonic() < deadline:
        try:
            conn.sendall(burst)
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError):
            server.mark("closed")
            return
        time.sleep(0.01)


def floods_without_end(server, conn):
    take_transmit_phase(server, conn)
    # Blocks without the end marker faster than the client takes them:
    # its receive queue never runs dry, so no receive of it ever waits, the
    # phase's own bound comes between two whole blocks, and the stream still
    # runs when it does. A phase that reached its bound is not one the
    # server finished. One large blocking send at a time, bounded by the
    # socket's send time-out; zero bytes only, so that a send cut short
    # keeps every block start 0.
    conn.settimeout(None)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 5, 0))
    burst = bytes(4 << 20)
    deadline = time.monotonic() + BOUND
    while not server.stopping.is_set() and time.monotonic() < deadline:
        try:
            conn.sendall(burst)
        except BlockingIOError:
            continue
        except (BrokenPipeError, ConnectionResetError):
            server.mark("closed")
            return


# ---- Scripts of the UDP control server: each answers up to one request,
# ---- then never answers the next.

def udp_silent_after(answered):
    def script(server, conn):
        for step in range(answered + 1):
            cmd, data = recv_msg(conn, bound=PHASE + SLACK + 10)
            server.expect(cmd, (CMD_C2S, CMD_RES, CMD_S2C)[step])
            if step == answered:
                break
            # The echo of the announcement, then a count of what arrived.
            conn.sendall(message(cmd, data if cmd == CMD_C2S else 1000))
        server.mark("request")
        server.hold(conn)
    return script


class Bounded:
    """Runs one client against a server that holds it and checks that the
    client ended within its bound, the way a client ends whose server went
    away."""

    def assert_stopped(self, client, began, bound, at_least=LIMIT - 10):
        """The client ended by itself between at_least and bound seconds
        after began, with one or two reports of a wait that ran out, Done.
        on its first size's partial line and status 0."""
        try:
            status = client.wait(bound + SLACK)
        except subprocess.TimeoutExpired:
            self.fail("the client still runs %.0f s after its bound: %r"
                      % (time.monotonic() - began - bound, client.out.text()[-400:]))
        took = time.monotonic() - began
        out, err = client.out.text(), client.err.text()
        self.assertEqual(status, 0, err)
        ended = STOPPED.search(out)
        self.assertIsNotNone(ended, out)
        self.assertNotIn("Rx.", ended.group("partial"))
        reports = err.splitlines()
        self.assertTrue(1 <= len(reports) <= 2 and all(RAN_OUT.match(r) for r in reports), err)
        # The client waits its full minute for a server that is slow, no
        # less, and no wait stretches it.
        self.assertGreater(took, at_least, (out, err))
        self.assertLess(took, bound, (out, err))
        return took


class Scripted(Bounded):
    """A client of protocol against a scripted server (script): it ends
    within bound seconds of the moment the script marks (mark)."""
    protocol = None  # "-t" or "-u"
    script = None
    mark = None
    bound = None

    def test_client_bounded(self):
        port = PORTS.take()
        server = ScriptedListener(port + (self.protocol == "-u"), self.script)
        self.addCleanup(server.stop)
        client = Process([self.protocol, "-p", port, "127.0.0.1"])
        self.addCleanup(client.stop)
        deadline = time.monotonic() + 30
        while self.mark not in server.marks:
            if server.failure or time.monotonic() > deadline:
                self.fail("the scripted server saw no %s: %r; client %r %r"
                          % (self.mark, server.failure, client.out.text(), client.err.text()))
            time.sleep(0.05)
        self.assert_stopped(client, server.marks[self.mark], self.bound)
        server.stop()
        self.assertIsNone(server.failure)


case_classes(globals(), Scripted, ("protocol", "script", "mark", "bound"), {
    # The transmit phase ends at its six seconds, though its send is
    # blocked; the end-marker block then waits its minute.
    "NeverReads": ("-t", never_reads, "accepted", PHASE + LIMIT + 15),
    # Three blocks of the receiving phase, then nothing.
    "StopsSending": ("-t", stops_sending, "request", PHASE + LIMIT + SLACK),
    # Blocks for ever, never the end marker: the receiving phase ends a
    # minute after its six seconds were due.
    "NoEndMarker": ("-t", never_ends_stream, "request", PHASE + LIMIT + SLACK),
    # Blocks at full speed for ever, never the end marker: the receiving
    # phase ends, a figure short, a minute after its six seconds were due.
    "NoEndMarkerFullSpeed": ("-t", floods_without_end, "request", PHASE + LIMIT + SLACK),
    # The announcement never echoed, the count request or the sending
    # request never answered.
    "UDPNoEcho": ("-u", udp_silent_after(0), "request", LIMIT + SLACK),
    "UDPNoCount": ("-u", udp_silent_after(1), "request", LIMIT + SLACK),
    "UDPNoReply": ("-u", udp_silent_after(2), "request", LIMIT + SLACK),
})


# ---- A real server whose host vanishes: a second into one of its phases,
# ---- its namespace neither takes nor sends a packet any more.

DROP_ALL = ("table inet vanished { chain in { type filter hook input priority 0; policy drop; }; "
            "chain out { type filter hook output priority 0; policy drop; }; }")

def vanish(netns):
    subprocess.run(["ip", "netns", "exec", netns, "nft", "-f", "-"], input=DROP_ALL, text=True,
                   check=True, capture_output=True, timeout=30)


class Vanishing(Bounded):
    """A real server in a namespace whose packets stop in one phase."""
    protocol = None
    phase = None   # the server's phase: "receiving" or "sending"
    bound = None   # seconds from the server's progress line

    def test_server_host_vanishes(self):
        # Slow enough that the client's sending costs no processor time.
        hosts = shaped_hosts(self, "v")
        port = PORTS.take()
        server = start_server(port, (self.protocol,), netns=hosts.server)
        self.addCleanup(server.stop)
        client = Process([self.protocol, "-p", port, hosts.SERVER_ADDR], netns=hosts.client)
        self.addCleanup(client.stop)
        phase_begun(server, self.phase, " 1k")
        began = time.monotonic()
        # Into the phase, where data flows.
        time.sleep(1)
        vanish(hosts.server)
        self.assert_stopped(client, began, self.bound)


case_classes(globals(), Vanishing, ("protocol", "phase", "bound"), {
    "VanishTCPTransmit": ("-t", "receiving", PHASE + LIMIT + 15),
    "VanishTCPReceive": ("-t", "sending", PHASE + LIMIT + SLACK),
    # Six seconds of datagrams into the void, then the count request.
    "VanishUDPTransmit": ("-u", "receiving", PHASE + LIMIT + SLACK),
    "VanishUDPReceive": ("-u", "sending", LIMIT + SLACK),
})


if __name__ == "__main__":
    unittest.main()
