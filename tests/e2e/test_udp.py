# SPDX-License-Identifier: BSD-2-Clause
"""End-to-end tests of the UDP benchmark. Client and server both bind the
UDP port nAuxPort, so every test runs them on two hosts: two network
namespaces joined by a veth pair, made and removed by the test. Scripted
peers make their sockets inside the client's namespace."""
import collections
import itertools
import socket
import threading
import time
import unittest

import pivra_test as pt
from pivra_test import (BANNER, CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, DONE, UDP_ACCEPTED,
                        UDP_LISTENING, Peer, Ports, Process, TwoHosts, count, count_until, inside,
                        loss, message, receiving, require_root, run, sending, start_server,
                        udp_counters)

# CTest: an entry per class (tests/e2e/entries.py).
CTEST = {"label": "udp"}

SERVER = TwoHosts.SERVER_ADDR
CLIENT = TwoHosts.CLIENT_ADDR

_hosts_made = itertools.count()


def udp_socket(netns, addr=("0.0.0.0", 0)):
    with inside(netns):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind(addr)
    except OSError:
        sock.close()
        raise
    return sock


def control(hosts, aux):
    """A scripted peer on the UDP server's control port, from the client
    host and from whatever port the client host's kernel picks."""
    with inside(hosts.client):
        return Peer(aux, host=SERVER)


def sending_phase(peer, udp, size):
    """Sends CMD_S2C size and gathers what reaches udp until the reply and
    shortly after; returns the reply and a Counter of (length, source,
    first byte) of the datagrams."""
    arrived = collections.Counter()
    done = threading.Event()

    def pump():
        udp.settimeout(0.3)
        while True:
            try:
                data, source = udp.recvfrom(65536)
            except socket.timeout:
                if done.is_set():
                    return
                continue
            arrived[(len(data), source, data[:1])] += 1

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    try:
        peer.send_msg(CMD_S2C, size)
        reply = peer.recv_msg()
    finally:
        done.set()
        reader.join(30)
    return reply, arrived


def exchange_text(*phases):
    """The server's output for one client: its progress texts, each
    starting with a line feed, then "Done." and the waiting line."""
    return UDP_ACCEPTED + "".join(phases) + DONE + UDP_LISTENING


class UDPTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each test has hosts of its own, but no port serves twice in a class.
        cls.ports = Ports()

    def setUp(self):
        require_root(self)

    def two_hosts(self):
        return TwoHosts("t%d" % next(_hosts_made))

    def server(self, hosts, port, **kw):
        return start_server(port, extra=("-u",), netns=hosts.server, **kw)

    def client(self, hosts, port, *extra, timeout=120):
        return run(["-u", *extra, "-p", port, SERVER], timeout=timeout, netns=hosts.client)


class UDPServerReplies(UDPTest):
    """The server's side of the control protocol, byte for byte, and the
    datagrams it sends, seen by a scripted peer."""

    def test_echo_and_count_replies(self):
        port = self.ports.take()
        with self.two_hosts() as hosts, self.server(hosts, port) as server:
            with control(hosts, port + 1) as peer:
                peer.send(message(CMD_C2S, 8192))
                self.assertEqual(peer.recv_exact(8), bytes.fromhex("0000000100002000"))
                # The request's data means nothing to the server.
                peer.send(message(CMD_RES, 0xDEADBEEF))
                self.assertEqual(peer.recv_exact(8), bytes.fromhex("0000000300000000"))
                peer.send_msg(CMD_QUIT, 0)
                self.assertTrue(peer.at_end())
            server.wait_for(exchange_text(receiving(" 8k")))

    def test_sending_phase(self):
        port = self.ports.take()
        aux = port + 1
        size = 1000
        with self.two_hosts() as hosts, self.server(hosts, port) as server:
            with udp_socket(hosts.client, (CLIENT, aux)) as udp, control(hosts, aux) as peer:
                udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
                self.assertNotEqual(peer.sock.getsockname()[1], aux)
                (cmd, sent), arrived = sending_phase(peer, udp, size)
                self.assertEqual(cmd, CMD_RES)
                self.assertEqual(set(arrived), {(size, (SERVER, aux), b"\0")})
                self.assertGreater(arrived[(size, (SERVER, aux), b"\0")], 0)
                self.assertGreaterEqual(sent, sum(arrived.values()))
                peer.send_msg(CMD_QUIT, 0)
                self.assertTrue(peer.at_end())
            server.wait_for(exchange_text(sending("1000")))
        self.assertEqual(server.err.text(), "")


class UDPReceiverCounting(UDPTest):
    """The server's receiver counts every datagram with at least one byte,
    whoever sends it, from the last CMD_C2S on."""

    def test_counts_datagrams_with_bytes(self):
        port = self.ports.take()
        aux = port + 1
        dest = (SERVER, aux)
        with self.two_hosts() as hosts, self.server(hosts, port) as server:
            with udp_socket(hosts.client) as udp, control(hosts, aux) as peer:
                peer.send_msg(CMD_C2S, 1024)
                self.assertEqual(peer.recv_msg(), (CMD_C2S, 1024))
                for _ in range(5):
                    udp.sendto(b"x", dest)
                self.assertEqual(count_until(peer, 5), 5)
                # The strays are all taken in now, so a new phase starts at 0.
                peer.send_msg(CMD_C2S, 32767)
                self.assertEqual(peer.recv_msg(), (CMD_C2S, 32767))
                self.assertEqual(count(peer), 0)

                # The receiver takes them in order, so once the last one is
                # counted every empty one before it has been seen too.
                sizes = [0, 1, 0, 32767, 0, 0, 1, 32767, 0, 1]
                for size in sizes:
                    udp.sendto(b"\1" * size, dest)
                want = sum(1 for size in sizes if size > 0)
                self.assertEqual(count_until(peer, want), want)
                self.assertEqual(count(peer), want)
                peer.send_msg(CMD_QUIT, 0)
                self.assertTrue(peer.at_end())
            server.wait_for(exchange_text(receiving(" 1k"), receiving("32k")))


class UDPBenchNoLoss(UDPTest):
    """A real client against a real server over a paced link: nothing is
    lost, and both sides print their texts in full."""

    RATE_BITS = 4000000

    def test_every_datagram_arrives(self):
        port = self.ports.take()
        with self.two_hosts() as hosts:
            hosts.shape(self.RATE_BITS)
            with self.server(hosts, port) as server:
                client = self.client(hosts, port, "-b", "1k", timeout=60)
                self.assertEqual(client.returncode, 0, client.stderr)
                self.assertEqual(client.stderr, "")
                self.assertTrue(client.stdout.startswith(BANNER), client.stdout)
                line = pt.single_result(client.stdout)
                self.assertIsNotNone(line, client.stdout)
                self.assertEqual((line.label, line.tx_unit, line.rx_unit), (" 1k", "KByte/s", "KByte/s"),
                                 client.stdout)
                tx, tx_loss, rx, rx_loss = line.tx, line.tx_loss, line.rx, line.rx_loss
                self.assertEqual((tx_loss, rx_loss), (0, 0), client.stdout)
                # 1024 bytes of payload in every 1066 that the link paces
                # (UDP, IP and Ethernet headers); KByte is 1024 bytes.
                paced = self.RATE_BITS / 8 * 1024 / 1066 / 1024
                for rate in (tx, rx):
                    self.assertGreater(rate, 0.75 * paced, client.stdout)
                    self.assertLess(rate, 1.25 * paced, client.stdout)
                server.wait_for(UDP_LISTENING + exchange_text(receiving(" 1k"), sending(" 1k")))
        self.assertEqual(server.err.text(), "")




class UDPSeries(UDPTest):
    """A real client runs its default series against a real server over a
    paced link; the server is stopped once two sizes are measured. Each
    figure must fit the datagrams that the kernels sent and read in that
    phase alone, so a counter carried over from the size before shows."""

    RATE_BITS = 4000000
    # Datagrams a receiver may read just after the phase's count was taken,
    # and so in the kernel's next window.
    STRAGGLERS = 20

    def test_each_size_counts_its_own_datagrams(self):
        port = self.ports.take()
        with self.two_hosts() as hosts:
            hosts.shape(self.RATE_BITS)
            with self.server(hosts, port) as server:
                server_in, server_out = udp_counters(hosts.server)
                client_in, client_out = udp_counters(hosts.client)
                phases = []
                with Process(["-u", "-p", port, SERVER], netns=hosts.client) as client:
                    at = client.wait_for("\nUDP connection established.\n")
                    for _ in range(2):
                        # Each side's counters rest while the other side
                        # sends: the client's output tells when each does.
                        at = client.wait_for(" Tx, ", timeout=60, start=at)
                        receiving_started = time.monotonic()
                        now_in, _ = udp_counters(hosts.server)
                        _, now_out = udp_counters(hosts.client)
                        tx = (now_out - client_out, now_in - server_in)
                        server_in, client_out = now_in, now_out
                        at = client.wait_for(" Rx.\n", timeout=60, start=at)
                        receive_seconds = time.monotonic() - receiving_started
                        now_in, _ = udp_counters(hosts.client)
                        _, now_out = udp_counters(hosts.server)
                        rx = (now_out - server_out, now_in - client_in)
                        client_in, server_out = now_in, now_out
                        phases.append((tx, rx, receive_seconds))
                    # Its terminal shows a progress text once the next one
                    # begins: here, the sending phase of the second size.
                    server.wait_for(UDP_ACCEPTED + receiving(" 1k") + sending(" 1k")
                                    + receiving(" 2k") + "\n")
                    server.stop()
                    # The third size finds the server gone, at once or at
                    # the end of its transmit phase.
                    self.assertEqual(client.wait(timeout=60), 0)
                    stdout, stderr = client.out.text(), client.err.text()
        self.assertRegex(stderr, r"\A(send\(\): [^\n]+\n)*\Z")
        lines = pt.result_lines(stdout)
        self.assertEqual(len(lines), 2, stdout)
        self.assertTrue(stdout.endswith("Rx.\nPacket size  4k bytes: Done.\n\n"), stdout)
        for line, (tx, rx, receive_seconds) in zip(lines, phases):
            size = int(line.label[:-1]) * 1024
            facts = "size %d: Tx %d sent, %d read; Rx %d sent, %d read; client printed %r" % (
                size, *tx, *rx, stdout)
            # Nothing is lost on the paced link.
            self.assertEqual((line.tx_loss, line.rx_loss), (0, 0), facts)
            self.check_direction((line.tx, line.tx_unit, line.tx_loss), size, tx, 6.0, facts)
            self.check_direction((line.rx, line.rx_unit, line.rx_loss), size, rx, receive_seconds, facts)

    def check_direction(self, figures, size, counts, seconds, facts):
        """The printed rate must stand for the datagrams read in the phase,
        over a phase of six seconds by the alarm up to the time it took
        as seen here; the printed loss must be that of the datagrams sent
        against those read."""
        value, unit, printed_loss = figures
        sent, read = counts
        self.assertGreater(read, 0, facts)
        # Bytes per tick of 1/1024 second, the printed value truncated.
        scale = 1 if unit == "KByte/s" else 1 / 1024
        shortest, longest = 6 * 1024 - 50, (seconds + 1.0) * 1024
        implied = (int(value) * scale * shortest / size, (int(value) + 1) * scale * longest / size)
        self.assertTrue(implied[0] <= read + self.STRAGGLERS and implied[1] >= read - self.STRAGGLERS,
                        "the rate stands for %.0f to %.0f datagrams; %s" % (*implied, facts))
        self.assertTrue(loss(sent, read + self.STRAGGLERS) <= int(printed_loss)
                        <= loss(sent, max(read - self.STRAGGLERS, 0)),
                        "loss %s%% does not fit; %s" % (printed_loss, facts))


class UDPClientPortTaken(UDPTest):
    """A client whose own UDP port is taken gives up at once."""

    def test_bind_failure_ends_client(self):
        port = self.ports.take()
        with self.two_hosts() as hosts, self.server(hosts, port) as server:
            with udp_socket(hosts.client, ("0.0.0.0", port + 1)):
                started = time.monotonic()
                client = self.client(hosts, port, "-b", "1k", timeout=30)
                took = time.monotonic() - started
            self.assertEqual(client.stderr, "bind(DGRAM): Address already in use\n")
            self.assertEqual(client.returncode, 1)
            self.assertLess(took, 10)
            self.assertNotIn("UDP connection established", client.stdout)
            self.assertNotIn("UDP connection established", server.out.text())


class UDPOversizeBlock(UDPTest):
    """-b 64k is more than a datagram can carry: every send fails on both
    sides, with one report on each, nothing is counted, and the server
    goes on serving."""

    def test_every_send_fails(self):
        port = self.ports.take()
        aux = port + 1
        failed = "sendto(): Message too long\n"
        with self.two_hosts() as hosts, self.server(hosts, port) as server:
            client = self.client(hosts, port, "-b", "64k", timeout=60)
            self.assertEqual(client.returncode, 0)
            self.assertTrue(client.stdout.endswith(
                "\nUDP connection established.\n"
                "Packet size 64k bytes:  0 Byte/s (100%) Tx,  0 Byte/s (100%) Rx.\nDone.\n\n"), client.stdout)
            # Reported once, not once per datagram.
            self.assertEqual(client.stderr, failed)
            server.wait_for(UDP_LISTENING + exchange_text(receiving("64k"), sending("64k")))
            server.err.wait_for(failed)

            # The next client is served as usual, sending included.
            with udp_socket(hosts.client, (CLIENT, aux)) as udp, control(hosts, aux) as peer:
                peer.send_msg(CMD_C2S, 1024)
                self.assertEqual(peer.recv_msg(), (CMD_C2S, 1024))
                udp.sendto(b"\0" * 1024, (SERVER, aux))
                self.assertEqual(count_until(peer, 1), 1)
                (cmd, sent), arrived = sending_phase(peer, udp, 1024)
                self.assertEqual(cmd, CMD_RES)
                self.assertEqual(set(arrived), {(1024, (SERVER, aux), b"\0")})
                self.assertGreaterEqual(sent, sum(arrived.values()))
                peer.send_msg(CMD_QUIT, 0)
                self.assertTrue(peer.at_end())
            server.wait_for(exchange_text(receiving(" 1k"), sending(" 1k")))
        # Only the oversized datagrams failed, reported once.
        self.assertEqual(server.err.text(), failed)


class UDPServerWithoutReceiver(UDPTest):
    """A server whose UDP port was taken when it started still answers on
    its control port, but cannot send: CMD_S2C gets one report and ends
    the exchange at once."""

    def test_sending_ends_exchange(self):
        port = self.ports.take()
        aux = port + 1
        failed = "sendto(): Bad file descriptor\n"
        with self.two_hosts() as hosts, udp_socket(hosts.server, ("0.0.0.0", aux)):
            with self.server(hosts, port) as server:
                server.err.wait_for("bind(DGRAM): Address already in use\n")
                for clients in (1, 2):
                    with control(hosts, aux) as peer:
                        peer.send_msg(CMD_C2S, 1024)
                        self.assertEqual(peer.recv_msg(), (CMD_C2S, 1024))
                        peer.send_msg(CMD_RES, 0)
                        self.assertEqual(peer.recv_msg(), (CMD_RES, 0))
                        started = time.monotonic()
                        peer.send_msg(CMD_S2C, 1024)
                        self.assertTrue(peer.at_end())
                        # Well before a six-second sending phase would end.
                        self.assertLess(time.monotonic() - started, 4)
                    server.wait_for(exchange_text(receiving(" 1k")) * clients)
                    server.err.wait_for(failed * clients)
        self.assertEqual(server.err.text(), "bind(DGRAM): Address already in use\n" + failed * 2)


if __name__ == "__main__":
    unittest.main()
