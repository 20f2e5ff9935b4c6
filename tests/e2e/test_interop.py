# SPDX-License-Identifier: BSD-2-Clause
"""Interoperation across byte orders: the big-endian PowerPC program (under
qemu-user) against the little-endian 32-bit x86 and native programs, and
the 32-bit x86 program against the native one, as server and as client,
over TCP on loopback and over UDP between two network namespaces.

The control messages carry the block size one way and the datagram counts
the other. Every run checks that both ends read them alike: the server's
progress texts must name the size the client was given, and each UDP rate
and loss figure must agree with the datagram counts that the kernel kept
in the two namespaces, so a field read in the wrong byte order fails.
The block sizes are 1000 (00 00 03 e8) and 4096 (00 00 10 00), whose bytes
read backwards give a different number.

Environment, besides the shared fixture's (PIVRA is the native program):
PIVRA_I686 and PIVRA_PPC, the other builds' programs; PIVRA_PPC_EMULATOR,
the command that runs the PowerPC program. The same classes run against
the dynamic programs and against the static ones (under qemu-ppc without a
sysroot, on a chosen core).
"""
import itertools
import os
import shutil
import unittest

from pivra_test import (BINARY, DONE, Ports, TwoHosts, loss, rate_bytes, receiving, require_root, run,
                        sending, single_result, start_server, udp_counters)

# CTest: entries made by tests/e2e/interop.cmake and static.cmake, which
# give the other builds' programs.
CTEST = None

PROGRAMS = {
    "native": (BINARY, []),
    "i686": (os.environ.get("PIVRA_I686", ""), []),
    "powerpc": (os.environ.get("PIVRA_PPC", ""),
                os.environ.get("PIVRA_PPC_EMULATOR", "qemu-ppc -L /usr/powerpc-linux-gnu").split()),
}

# Sizes as given with -b and the label both ends print for them.
SIZES = {"1000": (1000, "1000"), "1k": (1024, " 1k"), "4k": (4096, " 4k")}

# A timed phase lasts six seconds by the alarm; a loaded machine and the
# emulator may stretch it, never shorten it by more than a tick or two.
TICKS_MIN = 6 * 1024 - 50
TICKS_MAX = 10 * 1024

# Datagrams a receiver may still read after its count was taken: those in
# its socket buffer (131072 bytes, doubled by the kernel) and those still
# on their way through the veth pair's backlog.
STRAGGLERS = 3000

_hosts_made = itertools.count()


def program(test, build):
    """The binary and emulator of one build, as pivra_test.command takes
    them; fails the test when the build has not been made."""
    binary, emulator = PROGRAMS[build]
    if not binary or not os.path.isfile(binary):
        test.fail("the %s program %r is missing: build it first (cmake --preset %s && "
                  "cmake --build build/%s; scripts/test.sh builds every target)"
                  % (build, binary, build, build))
    if emulator and shutil.which(emulator[0]) is None:
        test.fail("emulator %r for the %s program is not installed" % (emulator[0], build))
    return {"binary": binary, "emulator": emulator}


def server_text(proto, label):
    """What a server of one protocol prints for a one-size client, from
    the end of its first waiting line on."""
    return ("%s connection established ... " % proto
            + receiving(label) + sending(label) + DONE + "%s server listening.\n" % proto)


def datagrams_for_rate(value, unit, size):
    """The range of datagram counts of size bytes that a printed rate
    stands for over a phase of TICKS_MIN to TICKS_MAX ticks."""
    low = rate_bytes(value, unit) * TICKS_MIN // (1024 * size)
    high = -(-rate_bytes(value + 1, unit) * TICKS_MAX // (1024 * size))
    return low, high


class InteropCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = Ports()

    def client_result(self, proc, proto, label):
        """Checks a client's whole run; returns its result line."""
        # A peer that misread a field may make every send fail: the error
        # stream can run to megabytes, its end tells enough.
        self.assertEqual(proc.stderr[-2000:], "", proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        line = single_result(proc.stdout)
        self.assertIsNotNone(line, "client output %r" % proc.stdout)
        self.assertEqual((line.protocol, line.label), (proto.lower(), label), "client output %r" % proc.stdout)
        return line

    def check_server(self, server, start, proto, label):
        """After the client has gone: the server's texts, its quiet error
        stream and its status on SIGINT."""
        server.wait_for(DONE + "%s server listening.\n" % proto, timeout=60, start=start)
        self.assertEqual(server.out.text()[start:], server_text(proto, label))
        self.assertEqual(server.err.text()[-2000:], "")
        self.assertEqual(server.interrupt(), 0)

    def tcp(self, server_build, client_build, size):
        label = SIZES[size][1]
        port = self.ports.take()
        client = program(self, client_build)
        with start_server(port, ["-t"], **program(self, server_build)) as server:
            start = server.wait_for("TCP server listening.\n")
            proc = run(["-t", "-b", size, "-p", port, "127.0.0.1"], timeout=240, **client)
            # The server's texts first: they show which size it understood.
            self.check_server(server, start, "TCP", label)
        line = self.client_result(proc, "TCP", label)
        for value in (line.tx, line.rx):
            # None for a figure marked "(failed)".
            self.assertIsNotNone(value, proc.stdout)
            self.assertGreater(value, 0, proc.stdout)

    def udp(self, server_build, client_build, size):
        require_root(self)
        nbytes, label = SIZES[size]
        port = self.ports.take()
        client = program(self, client_build)
        with TwoHosts("i%d" % next(_hosts_made)) as hosts:
            with start_server(port, ["-u"], netns=hosts.server, **program(self, server_build)) as server:
                start = server.wait_for("UDP server listening.\n")
                server_before = udp_counters(hosts.server)
                client_before = udp_counters(hosts.client)
                proc = run(["-u", "-b", size, "-p", port, hosts.SERVER_ADDR],
                           timeout=240, netns=hosts.client, **client)
                self.check_server(server, start, "UDP", label)
            server_read, server_sent = (a - b for a, b in zip(udp_counters(hosts.server), server_before))
            client_read, client_sent = (a - b for a, b in zip(udp_counters(hosts.client), client_before))
        line = self.client_result(proc, "UDP", label)
        self.check_direction("Tx", (line.tx, line.tx_unit, line.tx_loss), nbytes, client_sent, server_read,
                             proc.stdout)
        self.check_direction("Rx", (line.rx, line.rx_unit, line.rx_loss), nbytes, server_sent, client_read,
                             proc.stdout)

    def check_direction(self, what, figures, size, sent, read, stdout):
        """One UDP direction: the count behind the printed rate and the
        printed loss must fit the datagrams the sender's kernel sent and
        the receiver read, give or take the stragglers read after the
        count was taken."""
        value, unit, printed_loss = figures
        facts = "%s: %d datagrams sent, %d read; client printed %r" % (what, sent, read, stdout)
        self.assertIsNotNone(value, facts)
        self.assertGreater(sent, 0, facts)
        self.assertGreater(read, 0, facts)
        low, high = datagrams_for_rate(value, unit, size)
        self.assertTrue(low <= read and high >= read - STRAGGLERS,
                        "rate stands for %d to %d datagrams; %s" % (low, high, facts))
        self.assertTrue(loss(sent, read) <= printed_loss <= loss(sent, max(read - STRAGGLERS, 0)),
                        "loss %s%% does not fit; %s" % (printed_loss, facts))


class PowerPCServerTCP(InteropCase):
    def test_i686_client(self):
        self.tcp("powerpc", "i686", "1000")

    def test_native_client(self):
        self.tcp("powerpc", "native", "4k")


class PowerPCClientTCP(InteropCase):
    def test_i686_server(self):
        self.tcp("i686", "powerpc", "1000")

    def test_native_server(self):
        # The series each PowerPC core of the core table measures.
        self.tcp("native", "powerpc", "1k")


class PowerPCServerUDP(InteropCase):
    def test_i686_client(self):
        self.udp("powerpc", "i686", "4k")

    def test_native_client(self):
        self.udp("powerpc", "native", "1000")


class PowerPCClientUDP(InteropCase):
    def test_i686_server(self):
        self.udp("i686", "powerpc", "1000")

    def test_native_server(self):
        self.udp("native", "powerpc", "4k")


class I686TCP(InteropCase):
    def test_native_client(self):
        self.tcp("i686", "native", "4k")

    def test_native_server(self):
        self.tcp("native", "i686", "1000")


class I686UDP(InteropCase):
    def test_native_client(self):
        self.udp("i686", "native", "1000")

    def test_native_server(self):
        self.udp("native", "i686", "4k")


if __name__ == "__main__":
    unittest.main()
