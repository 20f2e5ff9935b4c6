# SPDX-License-Identifier: BSD-2-Clause
"""End-to-end tests of the TCP benchmark: the server driven by a scripted
raw-byte peer, the client against a scripted server that plays the server
side of the protocol, and one real server with a real client.

Each class owns its ports and, where it has one, its own pivra server, so
that CTest runs the slow classes (six-second data phases) side by side.
"""
import re
import subprocess
import sys
import time
import unittest

import pivra_test as pt
from pivra_test import (CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, DONE, BlockReader, ScriptedServer,
                        blocks, case_classes, message, rate_bytes, receiving, run_client, sending)

# CTest: an entry per class, so that the classes with six-second data
# phases run side by side (tests/e2e/entries.py).
CTEST = {"label": "tcp"}

LISTENING = pt.TCP_LISTENING
ACCEPTED = pt.TCP_ACCEPTED

# A data phase lasts six seconds by the alarm; a little less leaves room for
# the clock granularity, more for a loaded machine draining its buffers.
PHASE_MIN = 5.9
PHASE_MAX = 20.0

SEND_FAILURE = re.compile(r"send\(\): (Connection reset by peer|Broken pipe)\Z")


def start_server(port):
    """`pivra -s -t -p port` with its error stream tallied rather than kept
    whole; returns it and the offset past its first waiting line."""
    server = pt.start_server(port, ["-t"], tally=True)
    return server, server.wait_for(LISTENING)


# ---- The server against a scripted peer.

class ServerCase(unittest.TestCase):
    """One pivra TCP server per class; each test runs whole exchanges and
    compares the server's text for each, from its accepted text to its
    next waiting line."""

    @classmethod
    def setUpClass(cls):
        cls.port = pt.Ports().take()
        cls.server, cls.mark = start_server(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.err.settle()
        self.reports = self.server.err.text()

    def assertNoNewReports(self):
        self.server.err.settle()
        self.assertEqual(self.server.err.text(), self.reports)

    def wait_accepted(self):
        self.server.wait_for(ACCEPTED, start=self.mark)

    def exchange_text(self, timeout=30.0):
        end = self.server.wait_for(DONE + LISTENING, timeout, start=self.mark)
        text = self.server.out.text()[self.mark:end]
        type(self).mark = end
        return text

    def assertExchange(self, body, timeout=30.0):
        self.assertEqual(self.exchange_text(timeout), ACCEPTED + body + DONE + LISTENING)

    def assertServesNext(self):
        """A following client is served in full: one receiving phase, then
        the end of the exchange."""
        self.server.err.settle()
        errors = self.server.err.lines
        with pt.Peer(self.port) as peer:
            peer.send(message(CMD_C2S, 1024) + blocks(1024, 2) + message(CMD_QUIT, 0))
            self.assertTrue(peer.at_end())
        self.assertExchange(receiving(" 1k"))
        self.server.err.settle()
        self.assertEqual(self.server.err.lines, errors)


class ServerCommands(ServerCase):
    """Exchanges without a sending phase: the commands that end an exchange,
    bad block sizes, receiving phases of every shape, and peers that leave
    before a command or in the middle of a block stream."""

    def test_ending_commands_send_nothing(self):
        for cmd, data in ((CMD_QUIT, 0), (CMD_RES, 1024), (7, 1024), (0xFFFFFFFF, 0)):
            with self.subTest(cmd=cmd), pt.Peer(self.port) as peer:
                peer.send_msg(cmd, data)
                self.assertTrue(peer.at_end())
                self.assertExchange("")
        # After a receiving phase the same command still ends the exchange.
        with pt.Peer(self.port) as peer:
            peer.send(message(CMD_C2S, 2048) + blocks(2048, 1) + message(CMD_RES, 2048))
            self.assertTrue(peer.at_end())
        self.assertExchange(receiving(" 2k"))
        self.assertNoNewReports()

    def test_bad_block_sizes_end_the_exchange(self):
        for cmd in (CMD_C2S, CMD_S2C):
            for size in (0, 65537, 0xFFFFFFFF):
                with self.subTest(cmd=cmd, size=size), pt.Peer(self.port) as peer:
                    peer.send_msg(cmd, size)
                    self.assertTrue(peer.at_end())
                    self.assertExchange("")
        self.assertNoNewReports()

    def test_receiving_phase_reads_exactly_to_the_end_marker(self):
        # Each stream and the command after it go out in one write, so a
        # server that read past the end-marker block would lose the command.
        cases = [
            # size, ordinary blocks, end-marker byte, label
            (1, 5, 1, "1"),
            (1000, 3, 1, "1000"),
            (8191, 2, 1, " 8k"),
            (65536, 3, 1, "64k"),
            (1024, 0, 1, " 1k"),      # the end-marker block alone
            (4096, 2, 0xFF, " 4k"),   # any byte 0 other than 0 ends a stream
        ]
        for size, count, last, label in cases:
            with self.subTest(size=size, count=count, last=last), \
                    pt.Peer(self.port) as peer:
                # A second stream of another size proves the command after
                # the first end marker was read in place.
                peer.send(message(CMD_C2S, size) + blocks(size, count, last)
                          + message(CMD_C2S, 2) + blocks(2, 1) + message(CMD_QUIT, 0))
                self.assertTrue(peer.at_end())
                self.assertExchange(receiving(label) + receiving("2"))
        self.assertNoNewReports()

    def test_peer_leaves_before_a_command(self):
        for how in ("close", "reset"):
            with self.subTest(how=how):
                peer = pt.Peer(self.port)
                self.wait_accepted()
                getattr(peer, how)()
                self.assertExchange("")
                self.assertServesNext()
        self.assertNoNewReports()

    def test_peer_leaves_in_a_block_stream(self):
        # Two and a half blocks: the peer goes in the middle of a block.
        # A close ends the phase quietly, a reset with a "recv()" report.
        for how, report in (("close", ""), ("reset", pt.RESET_REPORT)):
            with self.subTest(how=how):
                self.server.err.settle()
                before = self.server.err.text()
                peer = pt.Peer(self.port)
                self.wait_accepted()
                peer.send(message(CMD_C2S, 8192) + blocks(8192, 2)[:-4096])
                getattr(peer, how)()
                self.assertExchange(receiving(" 8k"))
                self.server.err.settle()
                self.assertEqual(self.server.err.text(), before + report)
                self.assertServesNext()


class ServerStreams(ServerCase):
    """A receiving phase whose end-marker block shares its write with the
    sending command, the sending phase's block stream and what follows it."""

    def test_sending_phase(self):
        with pt.Peer(self.port) as peer:
            reader = BlockReader(peer.sock)
            start = time.monotonic()
            peer.send(message(CMD_C2S, 1000) + blocks(1000, 5) + message(CMD_S2C, 8191))
            count, marker = reader.read_stream(8191)
            seconds = time.monotonic() - start
            self.assertEqual(marker, 1)
            self.assertEqual(reader.buf, b"", "bytes after the end-marker block")
            # Loopback carries far more than a hundred blocks in six seconds.
            self.assertGreater(count, 100)
            self.assertGreaterEqual(seconds, PHASE_MIN)
            self.assertLessEqual(seconds, PHASE_MAX)
            # Nothing more until the next command, and that command is served.
            peer.send(message(CMD_C2S, 1) + blocks(1, 3) + message(CMD_QUIT, 0))
            self.assertTrue(peer.at_end())
        self.assertExchange(receiving("1000") + sending(" 8k") + receiving("1"))
        self.assertNoNewReports()


class PeerGoneWhileSending:
    """Mixed into a ServerCase: a peer that goes away while the server
    sends. The phase ends at the first send that finds the connection gone,
    reported once instead of once per block for the rest of six seconds,
    and the next client is served."""

    def leave(self):
        """Starts a sending phase of 8k blocks, takes some of them and goes
        away; returns the time the command was sent."""
        raise NotImplementedError

    def test_peer_gone_while_sending(self):
        start = self.leave()
        text = self.exchange_text(timeout=60)
        seconds = time.monotonic() - start
        self.assertEqual(text, ACCEPTED + sending(" 8k") + DONE + LISTENING)
        self.assertLess(seconds, PHASE_MIN - 1)
        self.server.err.settle()
        self.assertEqual(self.server.err.lines, 1)
        for line in self.server.err.sample():
            self.assertRegex(line, SEND_FAILURE)
        self.assertServesNext()

    def take_some(self, peer):
        peer.send_msg(CMD_S2C, 8192)
        reader = BlockReader(peer.sock)
        reader.read_exact(1 << 20)


class ServerPeerClosesWhileSending(PeerGoneWhileSending, ServerCase):
    # With unread blocks pending, the close goes out as a reset, too.
    def leave(self):
        peer = pt.Peer(self.port)
        start = time.monotonic()
        self.take_some(peer)
        peer.close()
        return start


class ServerPeerResetsWhileSending(PeerGoneWhileSending, ServerCase):
    def leave(self):
        peer = pt.Peer(self.port)
        start = time.monotonic()
        self.take_some(peer)
        peer.reset()
        return start


VANISHING_PEER = r"""
import socket, struct, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
sock.sendall(struct.pack(">II", 2, 8192))
got = 0
while got < 1 << 20:
    chunk = sock.recv(1 << 16)
    if not chunk:
        break
    got += len(chunk)
print("reading", flush=True)
sys.stdin.read()
"""


class ServerPeerVanishesWhileSending(PeerGoneWhileSending, ServerCase):
    # A peer process killed in the middle of the stream.
    def leave(self):
        start = time.monotonic()
        child = subprocess.Popen([sys.executable, "-c", VANISHING_PEER, str(self.port)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(child.stdout.readline(), "reading\n")
        finally:
            child.kill()
            child.wait(10)
            child.stdin.close()
            child.stdout.close()
        return start


# ---- The client against a scripted server.

CLIENT_OUTPUT = re.compile(re.escape(pt.BANNER) + r"[^\n]*\n"
                           r"\nTCP connection established\.\n(?P<lines>.*)Done\.\n\n\Z", re.S)
# A stopped series leaves its last line unfinished.
PARTIAL_LINE = re.compile(r"Packet size (?P<label>.+?) bytes: "
                          r"(?: (?P<tx>\d+) (?P<txunit>KByte/s|Byte/s) Tx, )?\Z")


class ClientCase(unittest.TestCase):
    """Runs `pivra -t -p P [args] 127.0.0.1` against a scripted server."""

    @classmethod
    def setUpClass(cls):
        cls.ports = pt.Ports()

    def run_against(self, args, **script):
        port = self.ports.take()
        server = ScriptedServer(port, **script)
        status, out, err = run_client(["-t", "-p", port, *args, "127.0.0.1"])
        server.join()
        return server, status, out, err

    def split_output(self, out):
        """The result lines and what is left after them."""
        match = CLIENT_OUTPUT.match(out)
        self.assertIsNotNone(match, out)
        lines = match.group("lines")
        results = []
        while "\n" in lines:
            line, after = lines.split("\n", 1)
            result = pt.result_line(line)
            if result is None:
                break
            results.append(result)
            lines = after
        return results, lines

    def assertAgrees(self, shown, measured, what):
        # The client's figure and the peer's own measure of the same flow;
        # only a wrong total or a wrong clock can be twice off.
        self.assertGreater(shown, measured / 2, what)
        self.assertLess(shown, measured * 2, what)

    def assertSizeMeasured(self, line, server, index, size, label):
        self.assertEqual(line.label, label)
        got = server.received[index]
        self.assertEqual((got["size"], got["marker"]), (size, 1))
        self.assertGreater(got["blocks"], 0)
        self.assertAgrees(rate_bytes(line.tx, line.tx_unit),
                          got["bytes"] / got["seconds"], "Tx of %s" % label)
        self.assertGreaterEqual(got["seconds"], PHASE_MIN)
        put = server.sent[index]
        self.assertEqual(put["size"], size)
        self.assertAgrees(rate_bytes(line.rx, line.rx_unit),
                          put["bytes"] / put["seconds"], "Rx of %s" % label)

    def assertCompleteRun(self, args, sizes, labels):
        server, status, out, err = self.run_against(args)
        self.assertEqual(status, 0)
        self.assertEqual(err.text(), "")
        results, rest = self.split_output(out)
        self.assertEqual(rest, "")
        self.assertEqual(len(results), len(sizes))
        self.assertEqual(server.messages,
                         [message(cmd, size) for size in sizes for cmd in (CMD_C2S, CMD_S2C)]
                         + [message(CMD_QUIT, 0)])
        self.assertEqual(server.trailing, b"")
        for index, (line, size, label) in enumerate(zip(results, sizes, labels)):
            self.assertSizeMeasured(line, server, index, size, label)
        return server, out


class ClientWire(ClientCase):
    """The bytes of a one-size run, pinned literally, and its output."""

    def test_one_size_on_the_wire(self):
        server, out = self.assertCompleteRun(["-b", "1000"], [1000], ["1000"])
        self.assertRegex(out, r"\nTCP connection established\.\n"
                              r"Packet size 1000 bytes:  \d+ KByte/s Tx,  \d+ KByte/s Rx\.\n"
                              r"Done\.\n\n\Z")
        # Big-endian whatever the host's order; the block streams between
        # the messages were framed by 1000, or these would not line up.
        self.assertEqual(server.messages, [b"\0\0\0\x01\0\0\x03\xe8",
                                           b"\0\0\0\x02\0\0\x03\xe8",
                                           b"\0\0\0\0\0\0\0\0"])


class CompleteRuns:
    """Whole runs against the scripted server (a ClientCase), each of the
    client's arguments, the sizes it must ask for and the labels it must
    print for them."""

    runs = ()

    def test_complete_runs(self):
        for args, sizes, labels in self.runs:
            with self.subTest(args=args):
                _, out = self.assertCompleteRun(args, sizes, labels)
                self.assertIn("\nTCP connection established.\nPacket size %s bytes:  " % labels[0], out)


case_classes(globals(), (CompleteRuns, ClientCase), ("runs",), {
    # Every block is its end-marker byte alone: 0, and 1 for the last.
    "ClientOneByteBlocks": ([(["-b", "1"], [1], ["1"])],),
    # A size above the test buffer is clamped to the whole buffer.
    "ClientLargestBlocks": ([(["-b", arg], [65536], ["64k"]) for arg in ("64k", "100k")],),
    "ClientDefaultSeries": ([([], [1024, 2048, 4096, 8192, 16384, 32767],
                              [" 1k", " 2k", " 4k", " 8k", "16k", "32k"])],),
})


class ClientStopped(ClientCase):
    """A scripted server that leaves in the middle of the default series:
    the series stops at the first send that fails, "Done." ends the
    unfinished line, and the status is 0."""

    LEAVE = None

    def stopped_run(self):
        server, status, out, err = self.run_against([], leave=self.LEAVE)
        self.assertEqual(status, 0)
        results, rest = self.split_output(out)
        partial = PARTIAL_LINE.match(rest)
        self.assertIsNotNone(partial, out)
        return server, results, partial, err


class ClientServerLeavesAfterReceiving(ClientStopped):
    LEAVE = "after_receiving"

    def test_server_leaves_after_receiving(self):
        server, results, partial, err = self.stopped_run()
        # Its close cut the receiving phase short: that phase has no
        # figure, and the line keeps the transmit figure the server took.
        self.assertEqual(results, [])
        self.assertEqual(partial.group("label"), " 1k")
        got = server.received[0]
        self.assertIsNotNone(partial.group("tx"), "the transmit phase the server took")
        self.assertAgrees(rate_bytes(int(partial.group("tx")), partial.group("txunit")),
                          got["bytes"] / got["seconds"], "Tx of 1k")
        self.assertEqual(server.messages, [message(CMD_C2S, 1024)])


class ClientServerLeavesMidSeries(ClientStopped):
    LEAVE = "after_first_size"

    def test_server_leaves_between_sizes(self):
        server, results, partial, err = self.stopped_run()
        self.assertEqual(len(results), 1)
        self.assertSizeMeasured(results[0], server, 0, 1024, " 1k")
        self.assertEqual(partial.group("label"), " 2k")
        # A transmit phase into a server that has gone has no figure.
        self.assertIsNone(partial.group("tx"), partial.group(0))
        self.assertEqual(server.messages, [message(CMD_C2S, 1024), message(CMD_S2C, 1024)])


class ClientServerResetsWhileReceiving(ClientCase):
    def test_server_resets_in_transmit_phase(self):
        server, status, out, err = self.run_against(["-b", "8k"], leave="reset_while_receiving")
        self.assertEqual(status, 0)
        results, rest = self.split_output(out)
        self.assertEqual(results, [])
        partial = PARTIAL_LINE.match(rest)
        self.assertIsNotNone(partial, out)
        self.assertEqual(partial.group("label"), " 8k")
        # The phase ended at the first send that found the server gone,
        # with one report and no figure; the end marker and the quit fail
        # alike.
        self.assertIsNone(partial.group("tx"), out)
        for line in err.sample():
            self.assertRegex(line, SEND_FAILURE)
        self.assertLessEqual(err.lines, 3)


# ---- A real server with a real client.

class RealPair(unittest.TestCase):
    def test_real_server_and_client(self):
        port = pt.Ports().take()
        server, mark = start_server(port)
        with server:
            status, out, err = run_client(["-t", "-b", "8k", "-p", port, "127.0.0.1"])
            end = server.wait_for(DONE + LISTENING, start=mark)
            self.assertEqual(server.out.text()[mark:end],
                             ACCEPTED + receiving(" 8k") + sending(" 8k") + DONE + LISTENING)
            self.assertEqual(server.err.text(), "")
        self.assertEqual(status, 0)
        self.assertEqual(err.text(), "")
        self.assertRegex(out, re.escape(pt.BANNER) + r"[^\n]*\n"
                              r"\nTCP connection established\.\n"
                              r"Packet size  8k bytes:  [1-9]\d* KByte/s Tx,  [1-9]\d* KByte/s Rx\.\n"
                              r"Done\.\n\n\Z")


if __name__ == "__main__":
    unittest.main()
