# SPDX-License-Identifier: BSD-2-Clause
"""End-to-end tests of the command line: banner, usage text, exit statuses,
address resolution, where the options send the client and the address
they bind the servers to.

Name lookups run inside a private network namespace whose only interface
is loopback, so a lookup that reaches the resolver fails at once and no
query ever leaves the machine."""
import os
import select
import socket
import subprocess
import unittest

from pivra_test import (BANNER, CMD_C2S, CMD_QUIT, DONE, IN_CI, TCP_ACCEPTED, TCP_LISTENING,
                        UDP_ACCEPTED, Peer, Ports, Process, command, count_until, message,
                        receiving, recv_exact, run, start_server)

# CTest: an entry per class (tests/e2e/entries.py).
CTEST = {"label": "cli"}

USAGE = (
    "\n"
    "Usage: pivra [options] [<server>]\n"
    "\n"
    "  -s            run server side of benchmark (otherwise run client)\n"
    "  -b <size>[k]  use this block size (otherwise run with 1,2,4,8,16 and 32k)\n"
    "\n"
    "  -t            use TCP protocol for benchmark\n"
    "  -u            use UDP protocol for benchmark\n"
    "  -h <addr>     bind TCP and UDP servers to this local host address/name only\n"
    "                (default is to bind to all local addresses)\n"
    "  -p <port>     bind TCP and UDP servers to this port (default is {port})\n"
    "\n"
    "  <server>      If the client side of the benchmark is running,\n"
    "                a server name or address is required.\n"
    "\n"
    "The server side can run either TCP (-t) or UDP (-u) protocol or both\n"
    "(default, if neither -t or -u is specified). The client runs one of\n"
    "these protocols only (must specify -t or -u).\n"
    "\n"
)

NO_SUCH_HOST = "no-such-host.invalid"


def usage(port=18767):
    return USAGE.format(port=port)


def after_banner(test, stdout):
    """Checks the banner and its attribution line; returns what follows."""
    test.assertTrue(stdout.startswith(BANNER), "no banner in %r" % stdout[:200])
    rest = stdout[len(BANNER):]
    end = rest.find("\n")
    test.assertGreater(end, 0, "no attribution line after the banner in %r" % stdout[:200])
    return rest[end + 1:]


class Usage(unittest.TestCase):
    """Usage errors and the runs that need no network."""

    def assert_usage(self, args, port=18767):
        result = run(args)
        self.assertEqual(result.returncode, 1, args)
        self.assertEqual(after_banner(self, result.stdout), usage(port), args)
        return result

    def test_no_arguments(self):
        result = self.assert_usage([])
        self.assertEqual(result.stderr, "")

    def test_rejected_options(self):
        for args in (["-n"], ["-d"], ["-m", "x"], ["-a", "x"], ["-?"], ["-x"],
                     ["-t", "-n", "127.0.0.1"], ["127.0.0.1", "-d"], ["-s", "-a", "x"]):
            with self.subTest(args=args):
                self.assert_usage(args)

    def test_parser_names_what_it_rejects(self):
        result = self.assert_usage(["-x"])
        self.assertIn("'x'", result.stderr)
        for option in ("-b", "-h", "-p", "-m", "-a"):
            with self.subTest(option=option):
                result = self.assert_usage(["-t", option])
                self.assertIn("'%s'" % option[1], result.stderr)

    def test_usage_shows_the_port_given_before_the_bad_option(self):
        self.assert_usage(["-p", "80", "-x"], port=80)
        self.assert_usage(["-p", "80", "-p", "90", "-n"], port=90)
        self.assert_usage(["-p", "abc", "-d"], port=0)
        # The bad option ends parsing at once: a later -p is never seen.
        self.assert_usage(["-x", "-p", "80"])

    def test_client_without_server(self):
        for args in (["-t"], ["-u"], ["-t", "-b", "4k"]):
            with self.subTest(args=args):
                result = self.assert_usage(args)
                self.assertEqual(result.stderr, "")
        self.assert_usage(["-t", "-p", "5"], port=5)

    def test_client_with_both_protocols(self):
        result = self.assert_usage(["-t", "-u", "127.0.0.1"])
        self.assertEqual(result.stderr, "")

    def test_operand_alone_does_nothing(self):
        for args in (["127.0.0.1"], ["-b", "4k", "-p", "80", "127.0.0.1"]):
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(after_banner(self, result.stdout), "\n")
                self.assertEqual(result.stderr, "")


def _isolation_prefix():
    """The command prefix that runs a program in a private network
    namespace with loopback up, or None when this machine cannot make one."""
    inner = ["sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
    for prefix in (["unshare", "--net"], ["unshare", "--map-root-user", "--net"]):
        try:
            probe = subprocess.run(prefix + inner + ["true"], capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0:
            return prefix + inner
    return None


class Resolution(unittest.TestCase):
    """Local and server addresses, each run in a private network namespace
    (no port of this machine is used, and no lookup leaves it)."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = _isolation_prefix()

    def setUp(self):
        if self.prefix is None:
            if os.geteuid() == 0 or IN_CI:
                self.fail("cannot make a private network namespace")
            self.skipTest("no private network namespace without root or user namespaces")

    def isolated(self, args):
        return subprocess.run(self.prefix + command(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)

    def assert_lookup_failed(self, args):
        result = self.isolated(args)
        self.assertEqual(result.returncode, 1, args)
        self.assertRegex(result.stderr, r"\Agethostbyname\(\): [^\n]+\n\Z")
        self.assertEqual(after_banner(self, result.stdout), "", args)

    def test_unresolvable_local_name(self):
        # The local address comes first: reported without a server operand.
        self.assert_lookup_failed(["-t", "-h", NO_SUCH_HOST])
        self.assert_lookup_failed(["-u", "-h", NO_SUCH_HOST, "127.0.0.1"])
        self.assert_lookup_failed(["-s", "-h", NO_SUCH_HOST])

    def test_unresolvable_server(self):
        self.assert_lookup_failed(["-t", NO_SUCH_HOST])

    def test_no_protocol_resolves_nothing(self):
        result = self.isolated(["-h", NO_SUCH_HOST, NO_SUCH_HOST])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(after_banner(self, result.stdout), "\n")
        self.assertEqual(result.stderr, "")

    def test_server_name_from_the_hosts_file(self):
        result = self.isolated(["-t", "localhost"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "connect(): Connection refused\n")
        self.assertEqual(after_banner(self, result.stdout), "\n")

    def test_numeric_texts_are_never_looked_up(self):
        # 1host does not parse as an address: all ones, where no TCP
        # connection can go; a lookup would have failed instead.
        for args in (["-t", "1host"], ["-t", "-h", "1host", "127.0.0.1"], ["-t", "-h", "127.0.0.1", "1host"]):
            with self.subTest(args=args):
                result = self.isolated(args)
                self.assertEqual(result.returncode, 0)
                self.assertNotIn("gethostbyname", result.stderr)
                self.assertRegex(result.stderr, r"\Aconnect\(\): [^\n]+\n\Z")
                self.assertEqual(after_banner(self, result.stdout), "\n")


class Listener:
    """A listening socket on loopback that the client under test connects to."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(2)

    def accept(self, timeout=60.0):
        self.sock.settimeout(timeout)
        conn, _ = self.sock.accept()
        conn.settimeout(timeout)
        return conn

    def pending(self):
        """True when a connection waits to be accepted."""
        readable, _, _ = select.select([self.sock], [], [], 0)
        return bool(readable)

    def close(self):
        self.sock.close()


class Wiring(unittest.TestCase):
    """Where -p and -b send a client, seen by a listener in its place."""

    @classmethod
    def setUpClass(cls):
        cls.ports = Ports()

    def listen(self, port):
        listener = Listener(port)
        self.addCleanup(listener.close)
        return listener

    def test_refused_connection(self):
        port = self.ports.take()
        result = run(["-t", "-p", port, "127.0.0.1"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "connect(): Connection refused\n")
        self.assertEqual(after_banner(self, result.stdout), "\n")

    def first_message(self, args, listener, greeting):
        with Process(args) as client:
            conn = listener.accept()
            self.addCleanup(conn.close)
            wire = recv_exact(conn, 8)
            client.wait_for(greeting, timeout=30)
            # Ctrl-C ends a client at once with status 0.
            self.assertEqual(client.interrupt(), 0)
        return wire

    def test_tcp_client_port_and_block_size(self):
        port = self.ports.take()
        tcp, udp = self.listen(port), self.listen(port + 1)
        # A later -b replaces an earlier one.
        wire = self.first_message(["-t", "-b", "1k", "-b", "4k", "-p", port, "127.0.0.1"], tcp,
                                  "\nTCP connection established.\nPacket size  4k bytes: ")
        self.assertEqual(wire.hex(" "), "00 00 00 01 00 00 10 00")
        self.assertFalse(udp.pending())

    def test_udp_client_uses_the_port_above(self):
        port = self.ports.take()
        tcp, udp = self.listen(port), self.listen(port + 1)
        wire = self.first_message(["-u", "-b", "500", "-p", port, "127.0.0.1"], udp,
                                  "\nUDP connection established.\nPacket size 500 bytes: ")
        self.assertEqual(wire.hex(" "), "00 00 00 01 00 00 01 f4")
        self.assertFalse(tcp.pending())

    def test_only_the_low_16_bits_of_the_port_count(self):
        port = self.ports.take()
        tcp = self.listen(port)
        wire = self.first_message(["-t", "-p", port + 65536, "127.0.0.1"], tcp,
                                  "Packet size  1k bytes: ")
        # Without -b the series starts at 1024.
        self.assertEqual(wire, bytes([0, 0, 0, CMD_C2S, 0, 0, 4, 0]))

    def test_client_with_both_protocols_connects_nowhere(self):
        port = self.ports.take()
        tcp, udp = self.listen(port), self.listen(port + 1)
        result = run(["-t", "-u", "-p", port, "127.0.0.1"])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(after_banner(self, result.stdout), usage(port))
        self.assertFalse(tcp.pending())
        self.assertFalse(udp.pending())


def bound_addresses(protocol, port):
    """The local addresses of the sockets bound to port that ss lists:
    listening TCP sockets ("t") or UDP sockets ("u")."""
    listing = subprocess.run(["ss", "-Hln" + protocol, "sport = :%d" % port],
                             check=True, capture_output=True, text=True, timeout=30).stdout
    return sorted(line.split()[3] for line in listing.splitlines())


class LocalAddress(unittest.TestCase):
    """-h binds both servers to the one address given, their listeners and
    the UDP socket alike. Loopback holds all of 127/8, so a server bound to
    127.0.0.2 must refuse whatever comes to 127.0.0.1."""

    HOST = "127.0.0.2"
    OTHER = "127.0.0.1"

    def test_servers_bound_to_one_address(self):
        port = Ports().take()
        aux = port + 1
        with start_server(port, extra=("-h", self.HOST)) as server:
            self.assertEqual(bound_addresses("t", port), ["%s:%d" % (self.HOST, port)])
            self.assertEqual(bound_addresses("t", aux), ["%s:%d" % (self.HOST, aux)])
            self.assertEqual(bound_addresses("u", aux), ["%s:%d" % (self.HOST, aux)])
            for each in (port, aux):
                with self.subTest(port=each), self.assertRaises(ConnectionRefusedError):
                    socket.create_connection((self.OTHER, each), timeout=10).close()

            with Peer(port, host=self.HOST) as peer:
                peer.send(message(CMD_C2S, 1024) + b"\1" + bytes(1023) + message(CMD_QUIT, 0))
                self.assertTrue(peer.at_end())
                # A reset after the server's close leaves its port free of
                # TIME_WAIT, so that a rerun can bind it at once.
                peer.reset()
            # The TCP server's waiting line comes last, and must be out
            # before the UDP session starts: the two servers print from
            # their own threads, and a slow host (PowerPC under qemu)
            # otherwise lets it land inside the UDP server's lines.
            at = server.wait_for(TCP_ACCEPTED + receiving(" 1k") + DONE + TCP_LISTENING)

            with Peer(aux, host=self.HOST) as peer, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                peer.send_msg(CMD_C2S, 1024)
                self.assertEqual(peer.recv_msg(), (CMD_C2S, 1024))
                # The receiver takes in its datagrams in order: once the one
                # to the bound address is counted, the one to the other
                # address before it would have been counted too.
                for marks in (1, 2):
                    udp.sendto(b"x", (self.OTHER, aux))
                    udp.sendto(b"x", (self.HOST, aux))
                    self.assertEqual(count_until(peer, marks), marks)
                peer.send_msg(CMD_QUIT, 0)
                self.assertTrue(peer.at_end())
                peer.reset()
            server.wait_for(UDP_ACCEPTED + receiving(" 1k") + DONE, start=at)
            self.assertEqual(server.err.text(), "")
        self.assertEqual(server.out.text().count("connection established"), 2)


# The test library that makes pthread_create fail, and what it is told.
FAIL_PTHREAD_CREATE = os.environ.get("PIVRA_FAIL_PTHREAD_CREATE", "")
CANNOT = "Cannot create additional thread.\n"


class ThreadFailure(unittest.TestCase):
    """A thread that cannot be created ends the process at once with
    status 2 and its one text: on the server side whichever of its threads
    (TCP server, UDP receiver, UDP server, in that order) fails, and in the
    UDP client, which starts its receiver before it connects."""

    # The preloaded library exists only where the program, linked
    # dynamically, runs without an emulator.
    CTEST = {"needs": "pivra_fail_pthread_create",
             "env": {"PIVRA_FAIL_PTHREAD_CREATE": "$<TARGET_FILE:pivra_fail_pthread_create>"}}

    @classmethod
    def setUpClass(cls):
        cls.ports = Ports()

    def setUp(self):
        if not os.path.isfile(FAIL_PTHREAD_CREATE):
            self.fail("PIVRA_FAIL_PTHREAD_CREATE names no library: %r" % FAIL_PTHREAD_CREATE)

    def run_with_threads(self, args, allowed):
        """Runs pivra with args where only the first allowed calls of
        pthread_create succeed."""
        env = dict(os.environ, LD_PRELOAD=FAIL_PTHREAD_CREATE, FAIL_PTHREAD_CREATE_AFTER=str(allowed))
        # AddressSanitizer wants its runtime ahead of every other library;
        # the test library has no instrumented code, so its place is safe.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"),
                                                      "verify_asan_link_order=0")))
        return subprocess.run(command(args), env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)

    def test_server_threads(self):
        for extra, allowed in (((), 0), ((), 1), ((), 2), (("-t",), 0), (("-u",), 0), (("-u",), 1)):
            with self.subTest(extra=extra, allowed=allowed):
                result = self.run_with_threads(["-s", *extra, "-p", self.ports.take()], allowed)
                self.assertEqual(result.returncode, 2, result)
                self.assertEqual(result.stderr, "")
                rest = after_banner(self, result.stdout)
                self.assertEqual(rest.count(CANNOT), 1, rest)
                if allowed == 0:
                    self.assertEqual(rest, "\n" + CANNOT)

    def test_udp_client_receiver(self):
        port = self.ports.take()
        listener = Listener(port + 1)
        self.addCleanup(listener.close)
        result = self.run_with_threads(["-u", "-p", port, "127.0.0.1"], 0)
        self.assertEqual(result.returncode, 2, result)
        self.assertEqual((after_banner(self, result.stdout), result.stderr), (CANNOT, ""))
        self.assertFalse(listener.pending())
        # With its one thread allowed, the same client runs until it finds
        # no server: the library fails only the calls it is told to.
        listener.close()
        result = self.run_with_threads(["-u", "-p", port, "127.0.0.1"], 1)
        self.assertEqual(result.returncode, 0, result)
        self.assertEqual((after_banner(self, result.stdout), result.stderr),
                         ("\n", "connect(): Connection refused\n"))


if __name__ == "__main__":
    unittest.main()
