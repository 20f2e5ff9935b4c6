# SPDX-License-Identifier: BSD-2-Clause
"""The servers' idle time-out, a minute long: peers that connect and fall
silent, stall in the middle of a message or block, stop reading, or
trickle a byte every few seconds are given up after the time-out and not
before, and the next client is served. The slow classes of
the suite, one CTest entry each, so that they wait out their minutes side
by side.
"""
import select
import socket
import time
import unittest

from pivra_test import (ACCEPTED, CMD_C2S, CMD_QUIT, CMD_S2C, DONE, IDLE, LISTENING, TCP_ACCEPTED,
                        TIMED_OUT, UDP_ACCEPTED, Peer, ServerTest, blocks, drop, ending, message,
                        receiving, sending, tcp_exchange, udp_exchange, wait_count)

# CTest: an entry per class, as each waits out the minute; the PowerPC
# preset leaves them to the other targets (tests/e2e/entries.py).
CTEST = {"label": "timeout"}

STEP = 10      # a trickling peer's pause between bytes: far below the limit


# ---- Peers that connect or stall, and readers that stop.

class TimedOut(ServerTest):
    """Peers that stop moving bytes: the server gives up after its idle
    time-out, not before, and serves the next client."""

    def assert_given_up(self, since, timeout=IDLE + 40):
        text = self.next_connection(timeout=timeout)
        elapsed = time.monotonic() - since
        self.assertGreaterEqual(elapsed, IDLE - 2)
        self.assertLess(elapsed, IDLE + 30)
        return text


class SilentPeer(TimedOut):
    """A TCP peer that never sends, and at the same time a UDP peer that
    falls silent while the receiver counts; then the next TCP client."""

    def test_silent_peers_given_up(self):
        self.start()
        silent = Peer(self.port)
        since = time.monotonic()
        self.server.wait_for(TCP_ACCEPTED)
        counting = Peer(self.port + 1)
        counting.send_msg(CMD_C2S, 1024)
        self.assertEqual(counting.recv_msg(), (CMD_C2S, 1024))

        self.assertEqual(ending(silent, timeout=IDLE + 40), "closed")
        elapsed = time.monotonic() - since
        self.assertGreaterEqual(elapsed, IDLE - 2)
        self.assertLess(elapsed, IDLE + 30)
        queued = Peer(self.port, timeout=30)
        queued.send(message(CMD_C2S, 1024) + blocks(1024, 3) + message(CMD_QUIT, 0))
        self.assertEqual(ending(queued, timeout=30), "closed")
        self.assertEqual(ending(counting, timeout=30), "closed")
        wait_count(self.server.out, DONE, 3)
        out = self.server.out.text()
        self.assertEqual(out.count(TCP_ACCEPTED), 2)
        self.assertEqual(out.count(UDP_ACCEPTED), 1)
        self.assert_errors("")


class StalledSender(TimedOut):
    """A TCP peer that stops in the middle of a block, and at the same time
    a UDP peer that stops in the middle of a message."""

    def test_stalled_senders_given_up(self):
        self.start()
        block = Peer(self.port)
        block.send(message(CMD_C2S, 65536) + bytes(1000))
        half = Peer(self.port + 1)
        half.send(message(CMD_C2S, 1024)[:4])
        since = time.monotonic()
        self.assertEqual(ending(block, timeout=IDLE + 40), "closed")
        self.assertEqual(ending(half, timeout=30), "closed")
        elapsed = time.monotonic() - since
        self.assertGreaterEqual(elapsed, IDLE - 2)
        self.assertLess(elapsed, IDLE + 30)
        self.assert_errors(TIMED_OUT)
        tcp_exchange(self.port)
        udp_exchange(self.port + 1)


class StalledReader(TimedOut):
    """A TCP peer that stops reading while the server sends: the server's
    send time-out ends the exchange."""

    extra = ("-t",)

    def test_stalled_reader_given_up(self):
        self.start()
        p = Peer(self.port)
        p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        p.send_msg(CMD_S2C, 65536)
        since = time.monotonic()
        self.assertEqual(self.assert_given_up(since), sending(65536))
        self.assert_errors("send(): Resource temporarily unavailable\n")
        p.reset()
        tcp_exchange(self.port)
        self.assertEqual(self.next_connection(), receiving(1024))


# ---- A peer that sends a byte now and then.

def trickle(peer, data, step=STEP, bound=IDLE + 40):
    """Sends data one byte every step seconds, the first at once, until the
    server closes the connection; returns the seconds that took, or fails
    when the server still holds it after bound seconds."""
    began = time.monotonic()
    due = began
    sent = 0
    while time.monotonic() - began < bound:
        if sent < len(data) and time.monotonic() >= due:
            try:
                peer.send(data[sent:sent + 1])
            except (BrokenPipeError, ConnectionResetError):
                return time.monotonic() - began
            sent += 1
            due += step
        wait = max(0.0, min(due - time.monotonic(), 1.0))
        if select.select([peer.sock], [], [], wait)[0]:
            try:
                if peer.sock.recv(1) == b"":
                    return time.monotonic() - began
            except ConnectionResetError:
                return time.monotonic() - began
            raise AssertionError("the server sent a byte to a trickling peer")
    raise AssertionError("the server held a trickling peer for %.0f s" % bound)


class Trickle(ServerTest):
    """A peer that sends a byte every STEP seconds defeats a limit per call;
    the limit counts from the moment the server began to wait for the
    message or block, and the next client is served afterwards."""

    extra = ()
    aux = 0            # 1 for the UDP server's control port

    def assert_trickle_given_up(self, prefix, unit, errors=""):
        self.start()
        port, server = self.port, self.server
        with Peer(port + self.aux) as peer:
            if prefix:
                peer.send(prefix)
            held = trickle(peer, unit)
            self.assertGreater(held, IDLE - 5)
            self.assertLess(held, IDLE + 15)
        with Peer(port + self.aux) as after:
            after.send_msg(CMD_QUIT, 0)
            self.assertEqual(ending(after), "closed")
        wait_count(server.out, DONE, 2)
        if errors:
            server.err.wait_for(errors, timeout=10)
        self.assertEqual(server.err.text(), errors)


class TrickleTCPMessage(Trickle):
    extra = ("-t",)

    def test_message_trickled(self):
        self.assert_trickle_given_up(b"", message(CMD_C2S, 1024)[:7])


class TrickleUDPMessage(Trickle):
    extra = ("-u",)
    aux = 1

    def test_message_trickled(self):
        self.assert_trickle_given_up(b"", message(CMD_C2S, 1024)[:7])


class TrickleTCPBlock(Trickle):
    extra = ("-t",)

    def test_slow_but_steady_block_is_served(self):
        # 64 KiB over eight seconds: a slow link, not a hostile one.
        self.start()
        port, server = self.port, self.server
        with Peer(port) as peer:
            peer.send_msg(CMD_C2S, 65536)
            block = bytes(65536)
            for at in range(0, 65536, 4096):
                peer.send(block[at:at + 4096])
                time.sleep(0.5)
            peer.send(b"\x01" + bytes(65535) + message(CMD_QUIT, 0))
            self.assertEqual(ending(peer), "closed")
        server.wait_for("packet size 64k ... " + DONE)
        self.assertEqual(server.err.text(), "")

    def test_block_trickled(self):
        self.assert_trickle_given_up(message(CMD_C2S, 1024) + bytes(1024), bytes(100), errors=TIMED_OUT)


# ---- Both listeners: a silent client, then the next one.

class SilentClientCase:
    """A client that connects and then sends nothing is given up after the
    60-second time-out; the next client is served then."""

    KIND = None
    OPTION = None

    def test_silent_client_is_given_up(self):
        self.start((self.OPTION,))
        port, server = self.port, self.server
        port = port if self.KIND == "TCP" else port + 1
        waiting = LISTENING[self.KIND]
        accepted = ACCEPTED[self.KIND]
        mark = server.wait_for(waiting)

        silent = Peer(port, timeout=120)
        self.addCleanup(drop, silent)
        start = server.wait_for(accepted, start=mark)
        accepted_at = time.monotonic()

        done = DONE + waiting
        end = server.wait_for(done, start=start, timeout=120)
        waited = time.monotonic() - accepted_at
        self.assertEqual(server.out.text()[start:end], done)
        self.assertGreater(waited, 55)
        self.assertLess(waited, 90)
        self.assertTrue(silent.at_end())

        # The next client is served once the silent one is given up.
        queued = Peer(port)
        self.addCleanup(drop, queued)
        queued.send_msg(CMD_QUIT, 0)
        again = accepted + done
        server.wait_for(again, start=end)
        self.assertEqual(server.out.text()[end:end + len(again)], again)
        self.assertTrue(queued.at_end())
        self.assertEqual(server.err.text(), "")


class TCPSilentClient(SilentClientCase, ServerTest):
    KIND, OPTION = "TCP", "-t"


class UDPSilentClient(SilentClientCase, ServerTest):
    KIND, OPTION = "UDP", "-u"


if __name__ == "__main__":
    unittest.main()
