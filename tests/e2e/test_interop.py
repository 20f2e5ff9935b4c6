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

from pivra_test import (BINARY, TCP_LISTENING, UDP_LISTENING, PairCase, TwoHosts, require_root, run, run_held_back,
                        start_server, udp_counters)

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


class InteropCase(PairCase):
    """One build's program against another's, as server and client."""

    def tcp(self, server_build, client_build, size):
        label = SIZES[size][1]
        port = self.ports.take()
        client = program(self, client_build)
        with start_server(port, ["-t"], **program(self, server_build)) as server:
            start = server.wait_for(TCP_LISTENING)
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
                start = server.wait_for(UDP_LISTENING)
                server_before = udp_counters(hosts.server)
                client_before = udp_counters(hosts.client)
                # The receiving phase's request goes right after the
                # transmit figure: the time the client is held back is
                # counted from there.
                proc, held_back = run_held_back(["-u", "-b", size, "-p", port, hosts.SERVER_ADDR],
                                                "Packet size %s bytes: " % label,
                                                timeout=240, netns=hosts.client, **client)
                self.check_server(server, start, "UDP", label)
            server_read, server_sent = (a - b for a, b in zip(udp_counters(hosts.server), server_before))
            client_read, client_sent = (a - b for a, b in zip(udp_counters(hosts.client), client_before))
        line = self.client_result(proc, "UDP", label)
        self.check_direction("Tx", (line.tx, line.tx_unit, line.tx_loss), nbytes, client_sent, server_read,
                             proc.stdout)
        self.check_direction("Rx", (line.rx, line.rx_unit, line.rx_loss), nbytes, server_sent, client_read,
                             proc.stdout, held_back)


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
