# SPDX-License-Identifier: BSD-2-Clause
"""End-to-end tests of the TCP benchmark: the server driven by a scripted
raw-byte peer, the client against a scripted server that plays the server
side of the protocol, and one real server with a real client.

Each class owns its ports and, where it has one, its own pivra server, so
that CTest runs the slow classes (six-second data phases) side by side.
"""
import array
import fcntl
import os
import pty
import re
import select
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest

import pivra_test
from pivra_test import CMD_C2S, CMD_QUIT, CMD_RES, CMD_S2C, message

LISTENING = "TCP server listening.\n"
ACCEPTED = "TCP connection established ... "
DONE = "\nDone.\n"

# What a client's sockets may hold when the peer goes away: its send buffer
# and the peer's receive buffer (131072 each, doubled by Linux), with room
# to spare for the kernel's accounting.
BUFFERED = 2 << 20

# A data phase lasts six seconds by the alarm; a little less leaves room for
# the clock granularity, more for a loaded machine draining its buffers.
PHASE_MIN = 5.9
PHASE_MAX = 20.0


def receiving(label):
    return "\nReceiving from client, packet size %s ... " % label


def sending(label):
    return "\nSending to client, packet size %s ... " % label


def blocks(size, count, last=1):
    """count ordinary blocks of size bytes (byte 0 is 0) and one end-marker
    block whose byte 0 is last."""
    filler = b"\x5a" * (size - 1)
    return (b"\0" + filler) * count + bytes([last]) + filler


class BlockReader:
    """A buffered reader of one socket that splits a block stream exactly as
    the protocol frames it, fast enough for loopback rates."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.total = 0   # every byte taken from the socket

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("stream ended with %d bytes pending" % len(self.buf))
        self.total += len(chunk)
        self.buf += chunk

    def read_exact(self, count):
        while len(self.buf) < count:
            self._fill()
        data = bytes(self.buf[:count])
        del self.buf[:count]
        return data

    def read_stream(self, size):
        """Reads blocks of size bytes up to and including the first whose
        byte 0 is not 0; returns the number of blocks before it and that
        byte. Bytes after the end-marker block stay in the buffer."""
        count = 0
        while True:
            heads = self.buf[::size]          # byte 0 of every block begun
            first = len(heads) - len(heads.lstrip(b"\0"))
            if first < len(heads):
                end = (first + 1) * size
                while len(self.buf) < end:
                    self._fill()
                marker = self.buf[first * size]
                del self.buf[:end]
                return count + first, marker
            whole = len(self.buf) // size
            del self.buf[:whole * size]
            count += whole
            self._fill()

    def rest(self):
        """Everything until the peer closes."""
        while True:
            try:
                self._fill()
            except EOFError:
                data = bytes(self.buf)
                self.buf.clear()
                return data


class ErrorTally:
    """Reads an error stream on a thread of its own, keeping its first 64 KB
    and its last lines and counting its lines: a peer that goes away in a
    sending phase makes pivra report millions of failed sends."""

    KEEP = 1 << 16

    def __init__(self, fd):
        self._fd = fd
        self._head = bytearray()
        self._tail = b""
        self._ended = False
        self.lines = 0
        self._changed = threading.Condition()
        os.set_blocking(fd, False)
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        # Bytes are read and counted under the lock, so that settle() can
        # tell from an empty pipe that everything written has been counted.
        while True:
            select.select([self._fd], [], [])
            with self._changed:
                try:
                    data = os.read(self._fd, 1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._ended = True
                    self._changed.notify_all()
                    return
                self.lines += data.count(b"\n")
                if len(self._head) < self.KEEP:
                    self._head += data[:self.KEEP - len(self._head)]
                self._tail = (self._tail + data)[-4096:]
                self._changed.notify_all()

    def settle(self, timeout=30.0):
        """Waits until everything written to the stream so far is counted."""
        pending = array.array("i", [0])
        deadline = time.monotonic() + timeout
        with self._changed:
            while not self._ended:
                fcntl.ioctl(self._fd, termios.FIONREAD, pending)
                if pending[0] == 0:
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("error stream still full after %.0f s" % timeout)
                self._changed.wait(min(left, 0.5))

    def text(self):
        """The first 64 KB."""
        with self._changed:
            return self._head.decode("latin-1")

    def sample(self):
        """The complete lines of the first and the last 4 KB."""
        with self._changed:
            head = self._head[:4096].decode("latin-1")
            tail = self._tail.decode("latin-1")
        head_lines = head.split("\n")[:-1]
        tail_lines = tail.split("\n")[1:-1] if len(tail) == 4096 else tail.split("\n")[:-1]
        return head_lines + tail_lines

    def join(self, timeout=10.0):
        self._thread.join(timeout)


class Server(pivra_test.Process):
    """`pivra -s -t -p port` as pivra_test.Process runs it, but with its
    error stream tallied rather than kept whole."""

    def __init__(self, port):
        master, slave = pty.openpty()
        self.proc = subprocess.Popen(pivra_test.command(["-s", "-t", "-p", port]),
                                     stdin=subprocess.DEVNULL, stdout=slave,
                                     stderr=subprocess.PIPE, start_new_session=True)
        os.close(slave)
        self.out = pivra_test.Collector(master)
        self.err = ErrorTally(self.proc.stderr.fileno())
        self._master = master

    def listening(self, timeout=60.0):
        """Waits for the first waiting line; returns the offset past it. A
        listener that failed to set up (a port still in TIME_WAIT, say)
        fails at once with its report."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.wait_for(LISTENING, timeout=0.2)
            except AssertionError:
                if self.err.lines or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("server not listening: %r" % self.err.text())


def run_client(args, timeout=300):
    """Runs a pivra client to completion; returns its status, its standard
    output and the tally of its error stream."""
    proc = subprocess.Popen(pivra_test.command(args), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = pivra_test.Collector(proc.stdout.fileno())
    err = ErrorTally(proc.stderr.fileno())
    try:
        status = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("client still running after %d s: %r" % (timeout, out.text()))
    out.join()
    err.join()
    proc.stdout.close()
    proc.stderr.close()
    return status, out.text(), err


SEND_FAILURE = re.compile(r"send\(\): (Connection reset by peer|Broken pipe)\Z")


# ---- The server against a scripted peer.

class ServerCase(unittest.TestCase):
    """One pivra TCP server per class; each test runs whole exchanges and
    compares the server's text for each, from its accepted text to its
    next waiting line."""

    @classmethod
    def setUpClass(cls):
        cls.port = pivra_test.Ports().take()
        cls.server = Server(cls.port)
        cls.mark = cls.server.listening()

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
        with pivra_test.Peer(self.port) as peer:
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
            with self.subTest(cmd=cmd), pivra_test.Peer(self.port) as peer:
                peer.send_msg(cmd, data)
                self.assertTrue(peer.at_end())
                self.assertExchange("")
        # After a receiving phase the same command still ends the exchange.
        with pivra_test.Peer(self.port) as peer:
            peer.send(message(CMD_C2S, 2048) + blocks(2048, 1) + message(CMD_RES, 2048))
            self.assertTrue(peer.at_end())
        self.assertExchange(receiving(" 2k"))
        self.assertNoNewReports()

    def test_bad_block_sizes_end_the_exchange(self):
        for cmd in (CMD_C2S, CMD_S2C):
            for size in (0, 65537, 0xFFFFFFFF):
                with self.subTest(cmd=cmd, size=size), pivra_test.Peer(self.port) as peer:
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
                    pivra_test.Peer(self.port) as peer:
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
                peer = pivra_test.Peer(self.port)
                self.wait_accepted()
                getattr(peer, how)()
                self.assertExchange("")
                self.assertServesNext()
        self.assertNoNewReports()

    def test_peer_leaves_in_a_block_stream(self):
        # Two and a half blocks: the peer goes in the middle of a block.
        # A close ends the phase quietly, a reset with a "recv()" report.
        for how, report in (("close", ""), ("reset", "recv(): Connection reset by peer\n")):
            with self.subTest(how=how):
                self.server.err.settle()
                before = self.server.err.text()
                peer = pivra_test.Peer(self.port)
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
        with pivra_test.Peer(self.port) as peer:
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
        peer = pivra_test.Peer(self.port)
        start = time.monotonic()
        self.take_some(peer)
        peer.close()
        return start


class ServerPeerResetsWhileSending(PeerGoneWhileSending, ServerCase):
    def leave(self):
        peer = pivra_test.Peer(self.port)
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

class ScriptedServer:
    """Plays the server side of the TCP protocol for one client on
    127.0.0.1:port, on a thread of its own, and records what it saw and
    measured. leave names where it goes away early:
      "after_receiving"        closes once it has read the first block stream;
      "after_first_size"       closes once it has sent its first block stream;
      "reset_while_receiving"  resets after the first RESET_AFTER bytes of blocks.
    """

    RESET_AFTER = 256 << 10

    def __init__(self, port, send_seconds=1.0, leave=None):
        self.send_seconds = send_seconds
        self.leave = leave
        self.messages = []   # every control message, its 8 raw bytes
        self.received = []   # per receiving phase: size, blocks, marker, bytes, seconds
        self.sent = []       # per sending phase: size, bytes, seconds
        self.trailing = None  # what came after CMD_QUIT before the client closed
        self.error = None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # As a pivra server has them, inherited by the accepted connection.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 131072)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 131072)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(2)
        self.listener.settimeout(60)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(60)
                self._exchange(conn, BlockReader(conn))
        except BaseException as exc:  # reported by join()
            self.error = exc
        finally:
            self.listener.close()

    def _exchange(self, conn, reader):
        while True:
            raw = reader.read_exact(8)
            if self.sent and "start" in self.sent[-1]:
                # The client's next message shows it has read the whole
                # stream, socket buffers included: a slow reader (1-byte
                # blocks on a loaded machine) takes long past our last send.
                self.sent[-1]["seconds"] = time.monotonic() - self.sent[-1].pop("start")
            self.messages.append(raw)
            cmd, size = struct.unpack(">II", raw)
            if cmd == CMD_C2S:
                if self.leave == "reset_while_receiving":
                    reader.read_exact(self.RESET_AFTER)
                    self.received.append(dict(size=size, bytes=reader.total))
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                start = time.monotonic()
                count, marker = reader.read_stream(size)
                self.received.append(dict(size=size, blocks=count, marker=marker,
                                          bytes=count * size,
                                          seconds=time.monotonic() - start))
                if self.leave == "after_receiving":
                    return
            elif cmd == CMD_S2C:
                self._send_stream(conn, size)
                if self.leave == "after_first_size":
                    return
            else:
                self.trailing = reader.rest()
                return

    def _send_stream(self, conn, size):
        chunk = (b"\0" + b"\xa5" * (size - 1)) * max(1, (256 << 10) // size)
        sent = 0
        start = time.monotonic()
        deadline = start + self.send_seconds
        while time.monotonic() < deadline:
            conn.sendall(chunk)
            sent += len(chunk)
        conn.sendall(b"\1" + b"\xa5" * (size - 1))
        sent += size
        self.sent.append(dict(size=size, bytes=sent, start=start,
                              seconds=time.monotonic() - start))

    def join(self, timeout=60.0):
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise AssertionError("scripted server still running")
        if self.error is not None:
            raise self.error


CLIENT_OUTPUT = re.compile(re.escape(pivra_test.BANNER) + r"[^\n]*\n"
                           r"\nTCP connection established\.\n(?P<lines>.*)Done\.\n\n\Z", re.S)
RESULT_LINE = re.compile(r"Packet size (?P<label>.+?) bytes: "
                         r" (?P<tx>\d+) (?P<txunit>KByte|Byte)/s Tx, "
                         r" (?P<rx>\d+) (?P<rxunit>KByte|Byte)/s Rx\.\n")
# A stopped series leaves its last line unfinished.
PARTIAL_LINE = re.compile(r"Packet size (?P<label>.+?) bytes: "
                          r"(?: (?P<tx>\d+) (?P<txunit>KByte|Byte)/s Tx, )?\Z")


def rate(value, unit):
    """A rate text in bytes per second."""
    return int(value) * (1024 if unit == "KByte" else 1)


class ClientCase(unittest.TestCase):
    """Runs `pivra -t -p P [args] 127.0.0.1` against a scripted server."""

    @classmethod
    def setUpClass(cls):
        cls.ports = pivra_test.Ports()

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
        while True:
            line = RESULT_LINE.match(lines)
            if line is None:
                return results, lines
            results.append(line)
            lines = lines[line.end():]

    def assertAgrees(self, shown, measured, what):
        # The client's figure and the peer's own measure of the same flow;
        # only a wrong total or a wrong clock can be twice off.
        self.assertGreater(shown, measured / 2, what)
        self.assertLess(shown, measured * 2, what)

    def assertSizeMeasured(self, line, server, index, size, label):
        self.assertEqual(line.group("label"), label)
        got = server.received[index]
        self.assertEqual((got["size"], got["marker"]), (size, 1))
        self.assertGreater(got["blocks"], 0)
        self.assertAgrees(rate(line.group("tx"), line.group("txunit")),
                          got["bytes"] / got["seconds"], "Tx of %s" % label)
        self.assertGreaterEqual(got["seconds"], PHASE_MIN)
        put = server.sent[index]
        self.assertEqual(put["size"], size)
        self.assertAgrees(rate(line.group("rx"), line.group("rxunit")),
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

    def assertStoppedTx(self, partial, received):
        """The transmit figure of a phase whose peer went away counts only
        blocks that could have reached the peer or its socket buffers."""
        if partial.group("tx") is None:
            return
        shown = rate(partial.group("tx"), partial.group("txunit"))
        self.assertLessEqual(shown, (received + BUFFERED) / PHASE_MIN)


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


class ClientOneByteBlocks(ClientCase):
    def test_one_byte_blocks(self):
        # Every block is its end-marker byte alone: 0, and 1 for the last.
        self.assertCompleteRun(["-b", "1"], [1], ["1"])


class ClientLargestBlocks(ClientCase):
    def test_largest_blocks(self):
        # A size above the test buffer is clamped to the whole buffer.
        for arg in ("64k", "100k"):
            with self.subTest(arg=arg):
                self.assertCompleteRun(["-b", arg], [65536], ["64k"])


class ClientDefaultSeries(ClientCase):
    def test_default_series(self):
        _, out = self.assertCompleteRun([], [1024, 2048, 4096, 8192, 16384, 32767],
                                     [" 1k", " 2k", " 4k", " 8k", "16k", "32k"])
        self.assertIn("\nTCP connection established.\nPacket size  1k bytes:  ", out)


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
        self.assertEqual(len(results), 1, "the receive phase ends, the line with it")
        self.assertEqual(results[0].group("label"), " 1k")
        got = server.received[0]
        self.assertAgrees(rate(results[0].group("tx"), results[0].group("txunit")),
                          got["bytes"] / got["seconds"], "Tx of 1k")
        self.assertEqual(partial.group("label"), " 2k")
        self.assertStoppedTx(partial, 0)
        self.assertEqual(server.messages, [message(CMD_C2S, 1024)])


class ClientServerLeavesMidSeries(ClientStopped):
    LEAVE = "after_first_size"

    def test_server_leaves_between_sizes(self):
        server, results, partial, err = self.stopped_run()
        self.assertEqual(len(results), 1)
        self.assertSizeMeasured(results[0], server, 0, 1024, " 1k")
        self.assertEqual(partial.group("label"), " 2k")
        self.assertStoppedTx(partial, 0)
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
        # with one report; the end marker and the quit fail alike.
        self.assertIsNotNone(partial.group("tx"), out)
        for line in err.sample():
            self.assertRegex(line, SEND_FAILURE)
        self.assertLessEqual(err.lines, 3)


# ---- A real server with a real client.

class RealPair(unittest.TestCase):
    def test_real_server_and_client(self):
        port = pivra_test.Ports().take()
        with Server(port) as server:
            mark = server.listening()
            status, out, err = run_client(["-t", "-b", "8k", "-p", port, "127.0.0.1"])
            end = server.wait_for(DONE + LISTENING, start=mark)
            self.assertEqual(server.out.text()[mark:end],
                             ACCEPTED + receiving(" 8k") + sending(" 8k") + DONE + LISTENING)
            self.assertEqual(server.err.text(), "")
        self.assertEqual(status, 0)
        self.assertEqual(err.text(), "")
        self.assertRegex(out, re.escape(pivra_test.BANNER) + r"[^\n]*\n"
                              r"\nTCP connection established\.\n"
                              r"Packet size  8k bytes:  [1-9]\d* KByte/s Tx,  [1-9]\d* KByte/s Rx\.\n"
                              r"Done\.\n\n\Z")


if __name__ == "__main__":
    unittest.main()
