# SPDX-License-Identifier: BSD-2-Clause
"""What the program asks of the kernel around its block streams, traced
with strace rather than guessed from a rate: a rate only drifts when these
go wrong, by less than a loaded machine's noise or by a tail that comes at
one phase end in ten.

- The end-marker block alone goes with Nagle's algorithm off, on both
  sides that send one, and the stream of the next phase has it back on:
  left off, every later transmit phase of a series is several times
  slower, and no single size shows it.
- The receiving server acknowledges at once once it has the end marker,
  so the transmitting client's wait for delivery ends without the 40 ms
  delayed-acknowledgement tail.
- A block is taken by one receive call that waits for all of it, however
  its bytes arrive: the hot loop is one call and one flag test a block,
  with no wait for the rest and no second call.
"""
import os
import re
import shutil
import signal
import socket
import tempfile
import time
import unittest

from pivra_test import (CLOSED, CMD_C2S, CMD_QUIT, Peer, ServerTest, blocks, message, program_pid,
                        receiving, result_lines, run, sending, tcp_receiving, traced, traced_calls)

PHASES = 20   # a one-size series, both phases with their margins, under strace


def trace_file(test, name):
    where = tempfile.mkdtemp(prefix="pivra-trace-")
    test.addCleanup(shutil.rmtree, where, True)
    return os.path.join(where, name)


def end_traced(server):
    """Ends a server run beneath strace as a user's Ctrl-C would end it,
    and waits until strace, with the whole trace written, has ended too."""
    os.kill(program_pid(server), signal.SIGINT)
    server.wait(30)


_TCP_OPTION = re.compile(r"^(\d+), SOL_TCP, (TCP_\w+), \[(\d+)\]")


def tcp_options(calls):
    """(descriptor, option, value) of every TCP-level setsockopt traced."""
    found = []
    for name, args in calls:
        option = _TCP_OPTION.match(args) if name == "setsockopt" else None
        if option:
            found.append((int(option.group(1)), option.group(2), int(option.group(3))))
    return found

# CTest: an entry per class (tests/e2e/entries.py).
CTEST = {"label": "hostile"}


class EndMarkerOptions(ServerTest):
    """A real one-size TCP series, client and server each beneath strace:
    the TCP-level options each sets on its connection, in order."""

    extra = ("-t",)

    def test_options_around_each_end_marker(self):
        server_log, client_log = trace_file(self, "server"), trace_file(self, "client")
        self.start(emulator=traced(["setsockopt"], server_log))
        client = run(["-t", "-b", "1k", "-p", self.port, "127.0.0.1"], timeout=PHASES * 6,
                     emulator=traced(["setsockopt"], client_log))
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertEqual(client.stderr, "")
        self.assertEqual(len(result_lines(client.stdout)), 1, client.stdout)
        self.assertEqual(self.next_connection(), receiving(1024) + sending(1024))
        end_traced(self.server)

        # The client's transmit phase ends with its end marker; its
        # receiving phase sets nothing.
        client_options = tcp_options(traced_calls(client_log))
        self.assertEqual([o[1:] for o in client_options], [("TCP_NODELAY", 1), ("TCP_NODELAY", 0)],
                         client_options)
        # The server acknowledges the client's end marker at once, then
        # sends its own stream's marker alone.
        server_options = tcp_options(traced_calls(server_log))
        self.assertEqual([o[1:] for o in server_options],
                         [("TCP_QUICKACK", 1), ("TCP_NODELAY", 1), ("TCP_NODELAY", 0)], server_options)
        for options in (client_options, server_options):
            self.assertEqual(len({o[0] for o in options}), 1, options)


class CallsPerBlock(ServerTest):
    """A peer sends each 32k block in two halves, the second only once the
    server has taken the first (its receive queue is empty again): one
    receive call a block, on the server's connection, and no wait for the
    rest of one."""

    extra = ("-t",)
    SIZE = 32768
    BLOCKS = 40

    def test_one_receive_call_per_block(self):
        log = trace_file(self, "server")
        self.start(emulator=traced(["recvfrom", "recvmsg", "poll", "ppoll"], log))
        stream = blocks(self.SIZE, self.BLOCKS)
        half = self.SIZE // 2
        with Peer(self.port) as p:
            p.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            p.send(message(CMD_C2S, self.SIZE))
            sent = 8
            for at in range(0, len(stream), half):
                p.send(stream[at:at + half])
                sent += half
                self.wait_taken(sent)
            p.send_msg(CMD_QUIT, 0)
            self.assertEqual(p.ending(), CLOSED)
            p.reset()
        self.assertEqual(self.next_connection(), receiving(self.SIZE))
        end_traced(self.server)

        calls = traced_calls(log)
        receives = [int(args.split(",")[0]) for name, args in calls if name in ("recvfrom", "recvmsg")]
        self.assertEqual(len(set(receives)), 1, "receive calls on %s" % sorted(set(receives)))
        conn = receives[0]
        # A wait for the rest of a block; the watcher's look at whether the
        # client is leaving asks for no input.
        waits = [args for name, args in calls
                 if name in ("poll", "ppoll") and re.search(r"\{fd=%d, events=POLLIN\b" % conn, args)]
        # The announcement, every block with the end marker, the quit.
        self.assertEqual(len(receives), 1 + self.BLOCKS + 1 + 1, "%d calls for %d blocks; %d waits"
                         % (len(receives), self.BLOCKS + 1, len(waits)))
        self.assertEqual(waits, [])

    def wait_taken(self, sent, bound=30.0):
        """Waits until the server's connection has received sent bytes and
        its program has taken all of them from its receive queue."""
        deadline = time.monotonic() + bound
        while True:
            state = tcp_receiving(self.port)
            if state is not None and state[0] >= sent and state[1] == 0:
                return
            if time.monotonic() > deadline:
                self.fail("the server took %r of %d bytes within %.0f s" % (state, sent, bound))
            # A call that waits for a whole block takes the half as it comes.
            time.sleep(0.002)


if __name__ == "__main__":
    unittest.main()
