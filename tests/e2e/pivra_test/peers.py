# SPDX-License-Identifier: BSD-2-Clause
"""Scripted peers that speak the control protocol as raw bytes: a client's
side on one TCP connection (Peer, and the short well-behaved exchanges
built on it) and a server's side for one real client (ScriptedServer, on
the ScriptedListener that serves one connection with any script)."""
import contextlib
import select
import socket
import struct
import threading
import time

from .netns import inside

CMD_QUIT, CMD_C2S, CMD_S2C, CMD_RES = 0, 1, 2, 3

# How a server ended a connection without sending a byte: an orderly
# close, or a reset (it closed with bytes of ours unread).
CLOSED = "closed"
RESET = "reset"


def message(cmd, data):
    return struct.pack(">II", cmd & 0xFFFFFFFF, data & 0xFFFFFFFF)


def blocks(size, count, last=1):
    """count ordinary blocks of size bytes (byte 0 is 0) and one end-marker
    block whose byte 0 is last; the bytes after byte 0 are not 0, since
    only byte 0 may end a stream."""
    filler = b"\x5a" * (size - 1)
    return (b"\0" + filler) * count + bytes([last]) + filler


def recv_exact(sock, count):
    """Reads exactly count bytes from sock; fails on a premature end."""
    chunks, got = [], 0
    while got < count:
        chunk = sock.recv(count - got)
        if not chunk:
            raise AssertionError("stream ended after %d of %d bytes" % (got, count))
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


class Peer:
    """A scripted peer that speaks raw bytes on one TCP connection."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    @classmethod
    def on(cls, sock):
        """The same calls on a connection made otherwise: the one a scripted
        server accepted, which speaks the server's side."""
        peer = cls.__new__(cls)
        peer.sock = sock
        return peer

    def send(self, data):
        self.sock.sendall(data)

    def send_msg(self, cmd, data):
        self.sock.sendall(message(cmd, data))

    def recv_exact(self, count):
        return recv_exact(self.sock, count)

    def recv_msg(self):
        return struct.unpack(">II", self.recv_exact(8))

    def _end(self, timeout):
        """CLOSED or RESET when the server ends the connection within
        timeout with no further byte, None when it holds it; raises if
        bytes arrive instead."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except ConnectionResetError:
            return RESET
        except socket.timeout:
            return None
        if data:
            raise AssertionError("unexpected data %r" % data)
        return CLOSED

    def at_end(self, timeout=10.0):
        """True when the server closes the connection in order within
        timeout with no further byte; raises if bytes arrive instead."""
        return self._end(timeout) == CLOSED

    def ending(self, timeout=15.0):
        """How the server ended the connection without sending a byte:
        CLOSED or RESET; fails when it is still open after timeout."""
        how = self._end(timeout)
        if how is None:
            raise AssertionError("connection still open after %.0f s" % timeout)
        return how

    def reset(self):
        """Closes with a reset (SO_LINGER 0) instead of an orderly close."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def ending(peer, timeout=15.0):
    return peer.ending(timeout)


def drop(peer):
    """Ends the peer's connection with a reset. After the server has closed
    its end, this also clears the server's side at once, so the server's
    port is not left in TIME_WAIT and a rerun can bind it again."""
    try:
        peer.reset()
    except OSError:
        pass


def send_all(peer, data):
    """Sends data; the server may end the exchange (and reset) before all of
    it arrived, which is what some of the streams are for."""
    try:
        peer.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def drain(peer, timeout=15.0):
    """Reads whatever the server sends until it ends the connection."""
    peer.sock.settimeout(timeout)
    try:
        while peer.sock.recv(65536):
            pass
    except ConnectionResetError:
        pass


def count(peer):
    """The server's count now; CMD_RES resets nothing."""
    peer.send_msg(CMD_RES, 0)
    cmd, counted = peer.recv_msg()
    assert cmd == CMD_RES, cmd
    return counted


def count_until(peer, want, timeout=20.0):
    """Asks for the server's count until it reaches want (the receiver
    thread may not have taken in the last datagram yet) or the time is
    up; returns the last count."""
    deadline = time.monotonic() + timeout
    while True:
        counted = count(peer)
        if counted >= want or time.monotonic() > deadline:
            return counted
        time.sleep(0.01)


def until_closed(conn, bound=30.0):
    """Takes in whatever the client still sends (its quit) until it closes
    its end, resets, or bound seconds pass without a byte."""
    conn.settimeout(bound)
    try:
        while conn.recv(65536):
            pass
    except (ConnectionResetError, socket.timeout):
        pass


def tcp_exchange(port, size=1024, count=3):
    """A short well-behaved TCP exchange: one receiving phase, then quit."""
    with Peer(port) as p:
        p.send(message(CMD_C2S, size) + blocks(size, count) + message(CMD_QUIT, 0))
        assert p.ending() == CLOSED
        # Leaves the server's port no TIME_WAIT, so that a rerun can bind it.
        p.reset()


def udp_exchange(port, size=1024):
    """A short well-behaved UDP control exchange: announce, count, quit."""
    with Peer(port) as p:
        p.send_msg(CMD_C2S, size)
        assert p.recv_msg() == (CMD_C2S, size)
        p.send_msg(CMD_RES, size)
        assert p.recv_msg()[0] == CMD_RES
        p.send_msg(CMD_QUIT, 0)
        assert p.ending() == CLOSED
        p.reset()


def wait_for_receiver(port, timeout=30.0):
    """Waits until the server's UDP receiver counts datagrams, so that it
    holds its socket: it sets up beside the control server, which may print
    its waiting line and serve before the receiver is bound."""
    deadline = time.monotonic() + timeout
    with Peer(port) as p, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        p.send_msg(CMD_C2S, 1)
        assert p.recv_msg() == (CMD_C2S, 1)
        while True:
            udp.sendto(b"x", ("127.0.0.1", port))
            p.send_msg(CMD_RES, 0)
            if p.recv_msg()[1] > 0:
                break
            if time.monotonic() > deadline:
                raise AssertionError("UDP receiver not counting after %.0f s" % timeout)
        p.send_msg(CMD_QUIT, 0)
        assert p.ending() == CLOSED
        p.reset()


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


class ScriptedListener:
    """A listener on host:port (in namespace netns, if given) that serves
    one connection with script(server, conn) on a thread of its own,
    recording the moments the script marks (time.monotonic()) and whatever
    failed in it (failure), which join() raises again. buffers sets the
    listener's socket buffers, which the accepted connection inherits;
    conn_timeout, the connection's. With datagrams, a UDP socket on
    host:port as well (udp) takes in and counts (datagrams) what a UDP
    client sends, as a UDP server's receiver would."""

    BOUND = 150  # no script holds a connection longer, nor stop() waits longer

    def __init__(self, port, script, accept_timeout=30.0, buffers=None, backlog=1, host="127.0.0.1",
                 netns=None, datagrams=False, conn_timeout=None):
        self.port = port
        self.marks = {}
        self.failure = None
        self.datagrams = 0
        self.stopping = threading.Event()
        with (inside(netns) if netns else contextlib.nullcontext()):
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM) if datagrams else None
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if buffers:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffers)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, buffers)
        self._listener.bind((host, port))
        self._listener.listen(backlog)
        self._listener.settimeout(accept_timeout)
        self._script = script
        self._conn_timeout = conn_timeout
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._threads = [self._thread]
        if self.udp is not None:
            self.udp.bind((host, port))
            self.udp.settimeout(0.2)
            self._threads.append(threading.Thread(target=self._take_datagrams, daemon=True))
        for thread in self._threads:
            thread.start()

    def mark(self, name):
        self.marks[name] = time.monotonic()

    @staticmethod
    def expect(got, want):
        if got != want:
            raise AssertionError("the client sent %r, not %r" % (got, want))

    def _take_datagrams(self):
        deadline = time.monotonic() + 2 * self.BOUND
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                if self.udp.recv(65536):
                    self.datagrams += 1
            except socket.timeout:
                pass

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError as exc:
            self.failure = exc
            return
        finally:
            self._listener.close()
        self.mark("accepted")
        with conn:
            try:
                if self._conn_timeout is not None:
                    conn.settimeout(self._conn_timeout)
                self._script(self, conn)
            except BaseException as exc:  # reported by the test thread
                self.failure = exc

    def hold(self, conn):
        """Keeps the connection open, answering nothing and dropping what
        arrives (the client's quit), until the client closes it, the test
        ends or BOUND has passed; marks "closed" when the client closed
        it."""
        conn.settimeout(None)
        deadline = time.monotonic() + self.BOUND
        while not self.stopping.is_set() and time.monotonic() < deadline:
            if select.select([conn], [], [], 0.5)[0]:
                try:
                    if not conn.recv(65536):
                        break
                except ConnectionResetError:
                    break
        else:
            return
        self.mark("closed")

    def _end_datagrams(self, timeout):
        self.stopping.set()
        for thread in self._threads[1:]:
            thread.join(timeout)
        if self.udp is not None:
            self.udp.close()

    def stop(self):
        """Ends the script's waits and waits for it."""
        self.stopping.set()
        self._thread.join(self.BOUND)
        self._end_datagrams(self.BOUND)

    def join(self, timeout=60.0):
        """Waits for the script to end by itself; raises what failed in it."""
        self._thread.join(timeout)
        self._end_datagrams(timeout)
        if self._thread.is_alive():
            raise AssertionError("scripted server still running")
        if self.failure is not None:
            raise self.failure

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.join()


class ScriptedServer(ScriptedListener):
    """Plays the server side of the TCP protocol for one client on
    127.0.0.1:port, on a thread of its own, and records what it saw and
    measured. leave names where it goes away early:
      "after_receiving"        closes once it has read the first block stream;
      "after_first_size"       closes once it has sent its first block stream;
      "reset_while_receiving"  resets after the first RESET_AFTER bytes of blocks;
      "close_while_receiving"  closes after the first RESET_AFTER bytes of blocks
                               (the kernel resets, as bytes of the client's are unread);
      "close_while_sending"    closes in its first sending phase, after SEND_BEFORE_CLOSE
                               bytes of blocks and before the end marker.
    """

    RESET_AFTER = 256 << 10
    SEND_BEFORE_CLOSE = 256 << 10

    def __init__(self, port, send_seconds=1.0, leave=None):
        self.send_seconds = send_seconds
        self.leave = leave
        self.messages = []   # every control message, its 8 raw bytes
        self.received = []   # per receiving phase: size, blocks, marker, bytes, seconds
        self.sent = []       # per sending phase: size, bytes, seconds
        self.trailing = None  # what came after CMD_QUIT before the client closed
        # Buffers as a pivra server has them.
        super().__init__(port, ScriptedServer._play, accept_timeout=60, buffers=131072, backlog=2)

    def _play(self, conn):
        conn.settimeout(60)
        self._exchange(conn, BlockReader(conn))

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
                if self.leave in ("reset_while_receiving", "close_while_receiving"):
                    reader.read_exact(self.RESET_AFTER)
                    self.received.append(dict(size=size, bytes=reader.total))
                    if self.leave == "reset_while_receiving":
                        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                start = time.monotonic()
                count, marker = reader.read_stream(size)
                self.received.append(dict(size=size, blocks=count, marker=marker,
                                          bytes=count * size,
                                          seconds=time.monotonic() - start))
                if self.leave == "after_receiving":
                    return
            elif cmd == CMD_S2C and self.leave == "close_while_sending":
                chunk = (b"\0" + b"\xa5" * (size - 1)) * max(1, self.SEND_BEFORE_CLOSE // size)
                conn.sendall(chunk)
                self.sent.append(dict(size=size, bytes=len(chunk)))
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

