# SPDX-License-Identifier: BSD-2-Clause
"""The static PowerPC program on a PowerPC Linux kernel rather than under
qemu-user: a machine of qemu-system-ppc boots the kernel that
tests/kernel/build.sh made for one core, with an initramfs holding the
program and the init of tests/kernel, which brings the network up, runs
the program with the arguments of the kernel command line, passes on a
SIGINT when asked and prints how the program ended. The program's socket
options, ioctls, signals and timers are then the PowerPC kernel's own,
not the host's seen through a translator.

The guest's network card ends in a tap device in a namespace of the test's
own (the router, 198.18.0.5 on the tap), which routes to a second one, the
host peer (198.18.0.2), where the native program or a scripted peer runs.
The router's two veth ends are where a shaped link is paced: tbf on the
host side, in both directions.

Environment, besides the shared fixture's (PIVRA is the native program):
PIVRA_PPC, the static PowerPC program; PIVRA_INIT, the init; PIVRA_KERNEL,
the kernel (vmlinux); PIVRA_MACHINE and PIVRA_CPU, qemu's -M machine and
-cpu model for it; PIVRA_CARD, qemu's network card there (a PCI device);
PIVRA_CONSOLE, the name of the machine's serial ports without their
number, as the kernel names them (the console is the first, the program's
error stream the second).
"""
import itertools
import os
import re
import subprocess
import sys
import tempfile
import time
import types
import unittest

import pivra_test as pt
from pivra_test import (IDLE, Collector, PairCase, TwoHosts, drops, kbytes, payload_rate, require_root, run,
                        server_text, single_result, start_server, udp_counters)

# CTest: entries made by tests/e2e/kernel.cmake, a set per kernel.
CTEST = None

PPC = os.environ.get("PIVRA_PPC", "")
INIT = os.environ.get("PIVRA_INIT", "")
KERNEL = os.environ.get("PIVRA_KERNEL", "")
MACHINE = os.environ.get("PIVRA_MACHINE", "ppce500")
CPU = os.environ.get("PIVRA_CPU", "e500v2_v30")
CARD = os.environ.get("PIVRA_CARD", "virtio-net-pci")
CONSOLE = os.environ.get("PIVRA_CONSOLE", "ttyS")
# The kernel's device numbers of the first port of each kind of serial
# port: the 16550s' and the PowerMac Zilog ESCC's.
SERIAL_DEVICES = {"ttyS": (4, 64), "ttyPZ": (204, 192)}
# What a machine needs beside the card. mac99's OpenBIOS, whose client
# interface the kernel calls before it takes over, has no output device
# without a display: it reports "NULL ihandle" and an "Unexpected client
# interface exception", and spends half a minute of the processor in its
# Forth interpreter before the kernel goes on. A VGA card without its
# option ROM (nothing is drawn: -display none) gives it one, and the init
# is up a second after qemu starts.
MACHINE_DEVICES = {"mac99": ["-device", "VGA,romfile="]}
NATIVE = {"binary": pt.BINARY, "emulator": []}

INIT_UP = "pivra-init: network up\n"
SIGINT_SENT = "pivra-init: SIGINT sent\n"
ENDED = re.compile(r"pivra-init: (exit status|killed by signal) (\d+)\n")
UDP_COUNTERS = re.compile(r"pivra-init: Udp: ([A-Za-z ]+)\npivra-init: Udp: ([\d ]+)\n")

SIGNAL_PORT = 5000  # the init's, in the guest's own network

_made = itertools.count()


def cpio(entries):
    """An initramfs (cpio, the kernel's "newc" format, uncompressed) of
    (name, mode, data, device) entries."""
    out = bytearray()
    for ino, (name, mode, data, device) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, device[0], device[1], len(name) + 1, 0)
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + name.encode() + b"\0"
        out += bytes(-len(out) % 4) + data
        out += bytes(-len(out) % 4)
    return bytes(out)


class GuestLink(TwoHosts):
    """Two namespaces as TwoHosts makes them, the first of which (server)
    is the router that holds the guest's tap device and runs qemu, and the
    second (client) the host peer, with its route to the guest."""

    GUEST_ADDR = "198.18.0.6"
    TAP_ADDR = "198.18.0.5"
    PEER_ADDR = TwoHosts.CLIENT_ADDR

    def __init__(self, tag):
        super().__init__(tag)
        self.router, self.peer = self.server, self.client
        self.tap = "t%d%s" % (os.getpid() % 100000, tag)

    def __enter__(self):
        super().__enter__()
        try:
            self._ip("-n", self.router, "tuntap", "add", "dev", self.tap, "mode", "tap")
            self._ip("-n", self.router, "addr", "add", self.TAP_ADDR + "/30", "dev", self.tap)
            self._ip("-n", self.router, "link", "set", self.tap, "up")
            subprocess.run(["ip", "netns", "exec", self.router, "sh", "-c",
                            "echo 1 >/proc/sys/net/ipv4/ip_forward"], check=True, timeout=30)
            self._ip("-n", self.peer, "route", "add", "198.18.0.4/30", "via", self.SERVER_ADDR)
        except Exception:
            self.__exit__()
            raise
        return self


class Guest:
    """The PowerPC system, booted with the program's arguments; its console
    (the program's output) read as it comes, its error stream (the second
    serial port) read from a file."""

    def __init__(self, link, args, signal_port=None):
        self.link = link
        self._dir = tempfile.TemporaryDirectory(prefix="pivra-guest-")
        self.err_path = os.path.join(self._dir.name, "stderr")
        initramfs = os.path.join(self._dir.name, "initramfs.cpio")
        with open(INIT, "rb") as f:
            init = f.read()
        with open(PPC, "rb") as f:
            program = f.read()
        major, minor = SERIAL_DEVICES[CONSOLE]
        with open(initramfs, "wb") as f:
            f.write(cpio([("dev", 0o40755, b"", (0, 0)),
                          ("dev/console", 0o20600, b"", (5, 1)),
                          ("dev/%s1" % CONSOLE, 0o20600, b"", (major, minor + 1)),
                          ("proc", 0o40755, b"", (0, 0)),
                          ("init", 0o100755, init, (0, 0)),
                          ("pivra", 0o100755, program, (0, 0))]))
        words = ["console=%s0" % CONSOLE, "quiet", "panic=-1", "PIVRA_ADDR=%s/30" % link.GUEST_ADDR,
                 "PIVRA_GATEWAY=" + link.TAP_ADDR, "PIVRA_STDERR=/dev/%s1" % CONSOLE]
        if signal_port is not None:
            words.append("PIVRA_SIGNAL_PORT=%d" % signal_port)
        self.signal_port = signal_port
        self._errors = None
        cmd = ["ip", "netns", "exec", link.router, "qemu-system-ppc", "-M", MACHINE, "-cpu", CPU,
               "-nodefaults", "-display", "none", "-no-reboot",
               "-serial", "stdio", "-serial", "file:" + self.err_path,
               "-kernel", KERNEL, "-initrd", initramfs,
               "-append", " ".join(words + ["--"] + [str(a) for a in args]),
               "-netdev", "tap,id=net0,ifname=%s,script=no,downscript=no" % link.tap,
               # The kernel is loaded directly: no option ROM, so none of
               # the firmware files that qemu-system-ppc only recommends.
               "-device", "%s,netdev=net0,romfile=" % CARD] + MACHINE_DEVICES.get(MACHINE, [])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.console = Collector(self.proc.stdout.fileno())

    def wait_for(self, pattern, timeout=60.0, start=0):
        return self.console.wait_for(pattern, timeout, start)

    def output(self):
        """The program's output: the console from the init's first line on,
        up to its report of the end."""
        text = self.console.text()
        start = text.find(INIT_UP)
        end = ENDED.search(text)
        return text[start + len(INIT_UP) if start >= 0 else 0:end.start() if end else len(text)]

    def errors(self):
        if self._errors is None:
            with open(self.err_path, encoding="latin-1") as f:
                return f.read().replace("\r\n", "\n")
        return self._errors

    def interrupt(self):
        """Asks the init for a SIGINT to the program, from the host peer."""
        subprocess.run(["ip", "netns", "exec", self.link.peer, sys.executable, "-c",
                        "import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                        ".sendto(b'INT', (sys.argv[1], int(sys.argv[2])))",
                        self.link.GUEST_ADDR, str(self.signal_port)], check=True, timeout=30)
        self.wait_for(SIGINT_SENT, timeout=30)

    def end(self, timeout=120.0):
        """Waits for the program's end and the machine's; returns how the
        program ended, as (how, number): ("exit status", 0) and the like."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the guest did not reset: %r" % self.console.text()[-2000:])
        self.console.join()
        found = ENDED.search(self.console.text())
        if found is None:
            raise AssertionError("no end reported: %r" % self.console.text()[-2000:])
        return found.group(1), int(found.group(2))

    def udp_counters(self):
        """The guest's UDP counters after the program's end, as
        pivra_test.udp_counters gives them: (InDatagrams, OutDatagrams)."""
        found = UDP_COUNTERS.search(self.console.text())
        if found is None:
            raise AssertionError("no UDP counters: %r" % self.console.text()[-2000:])
        counters = dict(zip(found.group(1).split(), map(int, found.group(2).split())))
        return counters["InDatagrams"], counters["OutDatagrams"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)
        if self._errors is None:
            self._errors = self.errors()
            self.console.join()
            self.proc.stdout.close()
            self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def peer_script(link, script, *args, timeout=240):
    """Runs a Python script in the host peer's namespace; returns its
    output lines."""
    proc = subprocess.run(["ip", "netns", "exec", link.peer, sys.executable, "-c", script] +
                          [str(a) for a in args], capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("peer script failed: %s" % proc.stderr)
    return proc.stdout.split()


class KernelCase(PairCase):
    """One PowerPC system per test, and the native program on the host peer."""

    def setUp(self):
        require_root(self)
        for what, path in (("static PowerPC program (PIVRA_PPC)", PPC), ("init (PIVRA_INIT)", INIT),
                           ("kernel (PIVRA_KERNEL)", KERNEL)):
            if not path or not os.path.isfile(path):
                self.fail("the %s %r is missing: cmake --build build/powerpc-static builds the program "
                          "and the init, tests/kernel/build.sh the kernels (ctest runs it first)"
                          % (what, path))
        self.port = self.ports.take()

    def link(self):
        return GuestLink("k%d" % next(_made))

    def guest_server(self, link, extra):
        """Boots a guest server; returns it once its listeners wait."""
        guest = Guest(link, ["-s", *extra, "-p", self.port], signal_port=SIGNAL_PORT)
        lines = [pt.TCP_LISTENING] * ("-u" not in extra) + [pt.UDP_LISTENING] * ("-t" not in extra)
        try:
            for line in lines:
                guest.wait_for(line, timeout=120)
        except AssertionError as failed:
            guest.close()
            raise AssertionError("%s; error stream %r" % (failed, guest.errors())) from None
        return guest

    def assert_interrupted(self, guest):
        """SIGINT ends the guest server with status 0, and its error stream
        stayed empty."""
        guest.interrupt()
        self.assertEqual(guest.end(), ("exit status", 0), guest.console.text()[-2000:])
        self.assertEqual(guest.errors(), "")

    def guest_client(self, link, proto, size):
        """Boots a guest client against the host peer; returns its run as
        a CompletedProcess would hold it."""
        with Guest(link, [proto, "-b", size, "-p", self.port, link.PEER_ADDR]) as guest:
            how, status = guest.end(timeout=240)
            self.assertEqual(how, "exit status", guest.console.text()[-2000:])
            done = types.SimpleNamespace(stdout=guest.output(), stderr=guest.errors(), returncode=status,
                                         counters=guest.udp_counters())
        return done


class ServerTCP(KernelCase):
    def test_native_client(self):
        label = "1000"
        with self.link() as link, self.guest_server(link, ["-t"]) as guest:
            start = guest.wait_for(pt.TCP_LISTENING)
            proc = run(["-t", "-b", "1000", "-p", self.port, link.GUEST_ADDR],
                       timeout=240, netns=link.peer, **NATIVE)
            guest.wait_for(pt.DONE + pt.TCP_LISTENING, timeout=60, start=start)
            self.assertEqual(guest.console.text()[start:], server_text("TCP", label))
            self.assert_interrupted(guest)
        line = self.client_result(proc, "TCP", label)
        for value in (line.tx, line.rx):
            self.assertIsNotNone(value, proc.stdout)
            self.assertGreater(value, 0, proc.stdout)


class ServerUDP(KernelCase):
    def test_native_client(self):
        nbytes, label = 1000, "1000"
        with self.link() as link, self.guest_server(link, ["-u"]) as guest:
            start = guest.wait_for(pt.UDP_LISTENING)
            peer_before = udp_counters(link.peer)
            proc = run(["-u", "-b", "1000", "-p", self.port, link.GUEST_ADDR],
                       timeout=240, netns=link.peer, **NATIVE)
            peer_read, peer_sent = (a - b for a, b in zip(udp_counters(link.peer), peer_before))
            guest.wait_for(pt.DONE + pt.UDP_LISTENING, timeout=60, start=start)
            self.assertEqual(guest.console.text()[start:], server_text("UDP", label))
            self.assert_interrupted(guest)
            # The init's one datagram, the SIGINT request, is read too.
            guest_read, guest_sent = guest.udp_counters()
            guest_read -= 1
        line = self.client_result(proc, "UDP", label)
        self.check_direction("Tx", (line.tx, line.tx_unit, line.tx_loss), nbytes, peer_sent, guest_read,
                             proc.stdout)
        self.check_direction("Rx", (line.rx, line.rx_unit, line.rx_loss), nbytes, guest_sent, peer_read,
                             proc.stdout)


class ClientTCP(KernelCase):
    def test_native_server(self):
        label = " 4k"
        with self.link() as link, start_server(self.port, ["-t"], netns=link.peer, **NATIVE) as server:
            start = server.wait_for(pt.TCP_LISTENING)
            done = self.guest_client(link, "-t", "4k")
            server.wait_for(pt.DONE + pt.TCP_LISTENING, timeout=60, start=start)
            self.assertEqual(server.out.text()[start:], server_text("TCP", label))
            self.assertEqual(server.err.text(), "")
        line = self.client_result(done, "TCP", label)
        for value in (line.tx, line.rx):
            self.assertIsNotNone(value, done.stdout)
            self.assertGreater(value, 0, done.stdout)


class ClientUDP(KernelCase):
    """The native server's datagrams paced to what the emulated processor
    takes in (20 Mbit/s, host to guest only): unpaced, they flood the
    guest's one processor, which may then start the client's receive timer
    tens of milliseconds late (70 ms on two loaded cores), while the checks
    below allow for a tick or two."""

    RATE = 20000000

    def test_native_server(self):
        nbytes, label = 4096, " 4k"
        with self.link() as link, start_server(self.port, ["-u"], netns=link.peer, **NATIVE) as server:
            subprocess.run(["tc", "-n", link.peer, "qdisc", "add", "dev", link.devices()[1], "root", "tbf",
                            "rate", "%dbit" % self.RATE, "burst", "16384", "latency", "10s"],
                           check=True, capture_output=True, timeout=30)
            start = server.wait_for(pt.UDP_LISTENING)
            peer_before = udp_counters(link.peer)
            done = self.guest_client(link, "-u", "4k")
            peer_read, peer_sent = (a - b for a, b in zip(udp_counters(link.peer), peer_before))
            server.wait_for(pt.DONE + pt.UDP_LISTENING, timeout=60, start=start)
            self.assertEqual(server.out.text()[start:], server_text("UDP", label))
            self.assertEqual(server.err.text(), "")
        guest_read, guest_sent = done.counters
        line = self.client_result(done, "UDP", label)
        self.check_direction("Tx", (line.tx, line.tx_unit, line.tx_loss), nbytes, guest_sent, peer_read,
                             done.stdout)
        self.check_direction("Rx", (line.rx, line.rx_unit, line.rx_loss), nbytes, peer_sent, guest_read,
                             done.stdout)


class ShapedLink(KernelCase):
    """The guest client on a link paced to 1 Mbit/s by tbf on the host
    side: its Tx figure is what the path delivered, which the client learns
    from the PowerPC kernel's SIOCOUTQ (the queue still unacknowledged)
    before it stops the clock; a client that timed what its socket
    accepted would show Tx far above the link."""

    RATE = 1000000

    def test_delivery_wait(self):
        size = 8192
        expected = payload_rate(self.RATE, "-t", size) / 1024
        with self.link() as link:
            link.shape(self.RATE)
            with start_server(self.port, ["-t"], netns=link.peer, **NATIVE) as server:
                done = self.guest_client(link, "-t", str(size))
                self.assertEqual(server.err.text(), "")
            for ns, dev in zip((link.router, link.peer), link.devices()):
                self.assertEqual(drops(ns, dev), 0, "the link must be lossless")
        self.assertEqual((done.returncode, done.stderr), (0, ""), done.stdout)
        line = single_result(done.stdout)
        self.assertIsNotNone(line, done.stdout)
        what = "%r; the link carries %.1f KByte/s" % (done.stdout, expected)
        for value, unit in ((line.tx, line.tx_unit), (line.rx, line.rx_unit)):
            self.assertAlmostEqual(kbytes(value, unit) / expected, 1, delta=0.05, msg=what)


# Run in the host peer's namespace: a TCP peer that sends one byte of a
# control message every eight seconds, seven of its eight, and a silent
# peer on the UDP server's control port; prints the seconds after which
# the server ended each and how ("closed", "reset" or "open"). A limit
# counted from the last byte would end the trickling peer after 108 s.
SILENT_PEERS = r"""
import select, socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
trickle = socket.create_connection((host, port), timeout=30)
silent = socket.create_connection((host, port + 1), timeout=30)
since = time.monotonic()
ended = {}
sent = 0
while len(ended) < 2 and time.monotonic() - since < 150:
    open_ = [s for s in (trickle, silent) if s not in ended]
    for s in select.select(open_, [], [], 5)[0]:
        try:
            data = s.recv(1)
            how = "data" if data else "closed"
        except ConnectionResetError:
            how = "reset"
        ended[s] = (time.monotonic() - since, how)
    if trickle not in ended and sent < 7 and time.monotonic() - since >= 8 * sent:
        trickle.send(b"\0")
        sent += 1
for s in (trickle, silent):
    print("%.1f" % ended.get(s, (time.monotonic() - since,))[0], ended.get(s, (0, "open"))[1])
"""


class SilentPeer(KernelCase):
    """The idle limit of the guest server, kept by the PowerPC kernel's
    receive time-out: a TCP peer that trickles a byte of its control
    message now and then is given up a minute after it came (the limit
    holds for the whole message, not for each byte), and so is a UDP
    control connection that never sends; the server goes on serving."""

    def test_silent_peers_given_up(self):
        with self.link() as link, self.guest_server(link, []) as guest:
            start = guest.wait_for(pt.UDP_LISTENING)
            out = peer_script(link, SILENT_PEERS, link.GUEST_ADDR, self.port)
            trickled, silent = (float(out[0]), out[1]), (float(out[2]), out[3])
            for seconds, how in (trickled, silent):
                self.assertEqual(how, "closed", out)
                self.assertGreaterEqual(seconds, IDLE - 2, out)
                self.assertLess(seconds, IDLE + 20, out)
            guest.wait_for(pt.DONE, start=guest.wait_for(pt.DONE, start=start))
            text = guest.console.text()[start:]
            self.assertEqual(text.count(pt.TCP_ACCEPTED), 1, text)
            self.assertEqual(text.count(pt.UDP_ACCEPTED), 1, text)
            self.assert_interrupted(guest)


# Run in the host peer's namespace: a TCP server that accepts one client,
# echoes its first control message and then never reads again; prints
# "accepted" when the client came. Ends after two minutes, or sooner when
# the test stops it.
STALLED_READER = r"""
import socket, sys, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
listener.bind(("", int(sys.argv[1])))
listener.listen(1)
print("listening", flush=True)
listener.settimeout(120)
conn, _ = listener.accept()
print("accepted", flush=True)
request = b""
while len(request) < 8:
    request += conn.recv(8 - len(request))
conn.sendall(request)
time.sleep(120)
"""


class ClientBound(KernelCase):
    """The client's own limit on the PowerPC kernel: a server that takes
    the request of a transmit phase and then reads nothing holds the guest
    client no longer than the six seconds of the phase and the minute of a
    send that moves nothing (60.1 s here, as under qemu-user: the send's
    minute began when the phase's first send stalled); the client reports
    the send that ran out, a failed transmit phase of 0 Byte/s and "Done.",
    and exits with status 0."""

    def test_server_that_never_reads(self):
        with self.link() as link:
            peer = subprocess.Popen(["ip", "netns", "exec", link.peer, sys.executable, "-c", STALLED_READER,
                                     str(self.port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            try:
                said = Collector(peer.stdout.fileno())
                said.wait_for("listening\n")
                with Guest(link, ["-t", "-b", "64k", "-p", self.port, link.PEER_ADDR]) as guest:
                    said.wait_for("accepted\n", timeout=60)
                    since = time.monotonic()
                    how = guest.end(timeout=150)
                    elapsed = time.monotonic() - since
                    out, err = guest.output(), guest.errors()
            finally:
                if peer.poll() is None:
                    peer.kill()
                peer.wait(30)
                peer.stdout.close()
        self.assertEqual(how, ("exit status", 0), out)
        self.assertEqual(err, "send(): Resource temporarily unavailable\n", out)
        # The phase the server never took to its end has no figure.
        self.assertIn("\nTCP connection established.\nPacket size 64k bytes: Done.\n", out)
        self.assertGreaterEqual(elapsed, IDLE - 2, out)
        self.assertLess(elapsed, 6 + IDLE + 10, out)


if __name__ == "__main__":
    unittest.main()
