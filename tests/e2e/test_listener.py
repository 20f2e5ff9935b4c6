# SPDX-License-Identifier: BSD-2-Clause
"""End-to-end tests of the listener loop that both servers run: waiting
line, accepted text, "Done." and listening again, whatever the client
sends or fails to send. A scripted peer on loopback speaks raw bytes; the
UDP control server runs on loopback too, as no client here binds the UDP
port."""
import socket
import time
import unittest

from pivra_test import (ACCEPTED, BANNER, CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, DONE, LISTENING,
                        RESET_REPORT, Peer, Ports, drop, message, receiving, start_server)

# CTest: an entry per class (tests/e2e/entries.py).
CTEST = {"label": "listener"}


def _port_of(field):
    return int(field.split(":")[1], 16)


def _queues(local_port, remote_port):
    """(tx_queue, rx_queue) of the loopback TCP socket with these ports,
    or None when there is none."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if _port_of(fields[1]) == local_port and _port_of(fields[2]) == remote_port:
                tx, rx = fields[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def wait_until_read(peer, server_port, timeout=30.0):
    """Waits until every byte the peer sent has reached the server and the
    server's program has read it: nothing unacknowledged on our side and
    nothing queued on the server's."""
    mine = peer.sock.getsockname()[1]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ours = _queues(mine, server_port)
        theirs = _queues(server_port, mine)
        if ours is not None and theirs is not None and ours[0] == 0 and theirs[1] == 0:
            return
        time.sleep(0.01)
    raise AssertionError("the server did not read what was sent within %.0f s" % timeout)


class ListenerCase:
    """What the two servers' tests share; each server is started by the
    test that uses it, on ports of its own."""

    KIND = None       # "TCP" or "UDP"
    OPTION = None     # the server's protocol option

    @classmethod
    def setUpClass(cls):
        cls.ports = Ports()

    def setUp(self):
        port = self.ports.take()
        self.server = start_server(port, [self.OPTION])
        self.addCleanup(self.server.stop)
        # The UDP control connection is on the port above the TCP one.
        self.port = port if self.KIND == "TCP" else port + 1
        self.waiting = LISTENING[self.KIND]
        self.accepted = ACCEPTED[self.KIND]
        self.mark = self.server.wait_for(self.waiting)

    def connect(self):
        peer = Peer(self.port)
        self.addCleanup(drop, peer)
        peer.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.wait_for(self.accepted, start=self.mark)
        return peer

    def assert_served(self, progress=""):
        """The server's text since the last connection is the accepted text,
        the given progress texts, "Done." and the waiting line again."""
        done = DONE + self.waiting
        end = self.server.wait_for(done, start=self.mark, timeout=30)
        self.assertEqual(self.server.out.text()[self.mark:end], self.accepted + progress + done)
        self.mark = end

    def assert_closed(self, peer):
        self.assertTrue(peer.at_end(), "connection not closed by the server")

    def test_starts_with_one_empty_line_then_its_waiting_line(self):
        text = self.server.out.text()
        self.assertTrue(text.startswith(BANNER))
        attribution_end = text.index("\n", len(BANNER)) + 1
        self.assertEqual(text[attribution_end:self.mark], "\n" + self.waiting)

    def test_quit_right_after_connecting(self):
        for _ in range(2):
            peer = self.connect()
            peer.send_msg(CMD_QUIT, 0)
            self.assert_closed(peer)
            self.assert_served()

    def test_unknown_command_gets_no_reply(self):
        for cmd in (7, 0x80000000, 0xFFFFFFFF):
            with self.subTest(cmd=cmd):
                peer = self.connect()
                peer.send_msg(cmd, 1024)
                self.assert_closed(peer)
                self.assert_served()

    def test_half_message_then_close(self):
        peer = self.connect()
        peer.send(message(CMD_C2S, 1024)[:4])
        peer.close()
        self.assert_served()
        peer = self.connect()
        peer.send(message(CMD_S2C, 1024)[:4])
        peer.reset()
        self.assert_served()
        # Still serving.
        peer = self.connect()
        peer.send_msg(CMD_QUIT, 0)
        self.assert_served()

    def test_block_size_out_of_range_ends_the_exchange(self):
        for cmd in (CMD_C2S, CMD_S2C):
            for size in (0, 65537, 0x80000000, 0xFFFFFFFF):
                with self.subTest(cmd=cmd, size=size):
                    peer = self.connect()
                    peer.send_msg(cmd, size)
                    self.assert_closed(peer)
                    self.assert_served()
        self.assertEqual(self.server.err.text(), "")


class TCPListener(ListenerCase, unittest.TestCase):
    KIND, OPTION = "TCP", "-t"

    def test_message_in_two_pieces(self):
        peer = self.connect()
        wire = message(CMD_C2S, 16)
        peer.send(wire[:4])
        wait_until_read(peer, self.port)
        peer.send(wire[4:])
        peer.send(b"\x01" + b"f" * 15)
        peer.send_msg(CMD_QUIT, 0)
        self.assert_closed(peer)
        self.assert_served(receiving(16))

    def test_block_sizes_at_the_bounds(self):
        peer = self.connect()
        peer.send_msg(CMD_C2S, 1)
        peer.send(b"\x01")
        peer.send_msg(CMD_C2S, 65536)
        peer.send(b"\x01" + bytes(65535))
        peer.send_msg(CMD_QUIT, 0)
        self.assert_closed(peer)
        self.assert_served(receiving(1) + receiving(65536))

    def test_result_request_is_not_a_tcp_command(self):
        peer = self.connect()
        peer.send_msg(CMD_RES, 0)
        self.assert_closed(peer)
        self.assert_served()

    def test_connection_reset_in_a_block_stream_is_survived(self):
        peer = self.connect()
        peer.send_msg(CMD_C2S, 1024)
        peer.send(bytes(512))
        wait_until_read(peer, self.port)
        peer.reset()
        self.assert_served(receiving(1024))
        # The error stream is a pipe of its own and may lag the terminal.
        self.server.err.wait_for(RESET_REPORT, timeout=10)
        self.assertEqual(self.server.err.text(), RESET_REPORT)
        peer = self.connect()
        peer.send_msg(CMD_QUIT, 0)
        self.assert_served()


class UDPListener(ListenerCase, unittest.TestCase):
    KIND, OPTION = "UDP", "-u"

    def test_message_in_two_pieces(self):
        peer = self.connect()
        wire = message(CMD_C2S, 16)
        peer.send(wire[:4])
        wait_until_read(peer, self.port)
        peer.send(wire[4:])
        self.assertEqual(peer.recv_msg(), (CMD_C2S, 16))
        peer.send_msg(CMD_QUIT, 0)
        self.assert_closed(peer)
        self.assert_served(receiving(16))

    def test_announcement_is_echoed_and_the_count_reported(self):
        peer = self.connect()
        peer.send_msg(CMD_C2S, 8192)
        self.assertEqual(peer.recv_exact(8).hex(" "), "00 00 00 01 00 00 20 00")
        # No datagram came: the count is 0, whatever the request carried.
        peer.send_msg(CMD_RES, 12345)
        self.assertEqual(peer.recv_exact(8).hex(" "), "00 00 00 03 00 00 00 00")
        peer.send_msg(CMD_QUIT, 0)
        self.assert_closed(peer)
        self.assert_served(receiving(8192))

    def test_block_sizes_at_the_bounds(self):
        peer = self.connect()
        for size in (1, 65536):
            peer.send_msg(CMD_C2S, size)
            self.assertEqual(peer.recv_msg(), (CMD_C2S, size))
        peer.send_msg(CMD_QUIT, 0)
        self.assert_closed(peer)
        self.assert_served(receiving(1) + receiving(65536))


if __name__ == "__main__":
    unittest.main()
