# SPDX-License-Identifier: BSD-2-Clause
"""Start-up conditions that must not mislead: a client or server started
with standard descriptors closed (a socket would take them, and texts meant
for the terminal would go onto a connection), and a server with nothing to
serve, which must exit with status 1 instead of idling as if it served,
while a server with one service running stays up.
"""
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from pivra_test import (ACCEPTED, CMD_C2S, CMD_QUIT, CMD_RES, DONE, TCP_ACCEPTED, TCP_LISTENING, UDP_ACCEPTED,
                        UDP_LISTENING, Peer, Ports, Process, command, message, receiving, sending, shaped_hosts,
                        start_server)

# CTest: an entry per class (tests/e2e/entries.py).
CTEST = {"label": "hostile"}

PORTS = Ports()

RESULT = re.compile(r"^Packet size  1k bytes:  [1-9]\d* K?Byte/s (\(\d+%\) )?Tx,  [1-9]\d* K?Byte/s (\(\d+%\) )?Rx\.$",
                    re.M)
SESSION = receiving(" 1k") + sending(" 1k") + DONE


def closing(fds):
    """A preexec_fn that closes fds in the child just before it runs the
    program, as a shell's `>&-` does."""
    def close():
        for fd in fds:
            os.close(fd)
    return close


def no_sockets_on_standard_descriptors(test, pid):
    for fd in (0, 1, 2):
        try:
            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
        except FileNotFoundError:
            continue
        test.assertFalse(target.startswith("socket:"), "descriptor %d is %s" % (fd, target))


def listening(netns, port, kind):
    """True once something listens on (TCP) or is bound to (UDP) port in netns."""
    probe = ["ip", "netns", "exec", netns, "ss", "-Hln" + kind, "sport = :%d" % port]
    return bool(subprocess.run(probe, capture_output=True, text=True, timeout=30).stdout.strip())


class Hosts:
    def setUp(self):
        # Slow enough that the runs cost no processor time.
        self.hosts = shaped_hosts(self, self.tag)


class ClientDescriptorsClosed(Hosts, unittest.TestCase):
    """A client started with one standard descriptor, or all three, closed
    still measures against a real server: each closed one is /dev/null
    while it runs, so no socket takes its number and no text meant for the
    terminal, or report, goes onto a connection; the server sees a whole
    session, with no stray bytes on the connection."""

    tag = "d"

    def test_client_with_descriptors_closed(self):
        port = PORTS.take()
        server = start_server(port, netns=self.hosts.server)
        self.addCleanup(server.stop)
        for protocol in ("-t", "-u"):
            for closed in ((0,), (1,), (2,), (0, 1, 2)):
                with self.subTest(protocol=protocol, closed=closed):
                    at = len(server.out.text())
                    client = subprocess.Popen(
                        command([protocol, "-b", "1k", "-p", port, self.hosts.SERVER_ADDR], netns=self.hosts.client),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL if 2 in closed else subprocess.PIPE,
                        preexec_fn=closing(closed), text=True)
                    try:
                        # Connected: every socket of the client is open.
                        server.wait_for(ACCEPTED[protocol], start=at)
                        held = {fd: os.readlink("/proc/%d/fd/%d" % (client.pid, fd)) for fd in closed}
                        _, err = client.communicate(timeout=60)
                    finally:
                        if client.poll() is None:
                            client.kill()
                            client.wait(10)
                    self.assertEqual(held, {fd: "/dev/null" for fd in closed})
                    self.assertEqual(client.returncode, 0, err)
                    if 2 not in closed:
                        self.assertEqual(err, "")
                    server.wait_for(DONE, start=at)
                    self.assertEqual(server.out.text()[at:].split(DONE)[0] + DONE, ACCEPTED[protocol] + SESSION)
                    self.assertEqual(server.err.text(), "")


class ServerDescriptorsClosed(Hosts, unittest.TestCase):
    """A server started with standard output and error, or all three
    standard descriptors, closed puts no socket there and serves both
    protocols."""

    tag = "e"

    def test_server_with_descriptors_closed(self):
        for closed in ((1, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                port = PORTS.take()
                server = subprocess.Popen(command(["-s", "-p", port], netns=self.hosts.server),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, preexec_fn=closing(closed))
                self.addCleanup(self.end, server)
                deadline = time.monotonic() + 30
                while not (listening(self.hosts.server, port, "t") and listening(self.hosts.server, port + 1, "t")
                           and listening(self.hosts.server, port + 1, "u")):
                    self.assertIsNone(server.poll(), "the server ended")
                    self.assertLess(time.monotonic(), deadline, "the server does not listen")
                    time.sleep(0.05)
                no_sockets_on_standard_descriptors(self, server.pid)
                # Both services at once, as the server serves them.
                clients = [subprocess.Popen(
                    command([protocol, "-b", "1k", "-p", port, self.hosts.SERVER_ADDR], netns=self.hosts.client),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for protocol in ("-t", "-u")]
                for client in clients:
                    out, err = client.communicate(timeout=60)
                    self.assertEqual(client.returncode, 0, err)
                    self.assertEqual(err, "")
                    self.assertEqual(len(RESULT.findall(out)), 1, out)
                no_sockets_on_standard_descriptors(self, server.pid)
                self.assertIsNone(server.poll())

    @staticmethod
    def end(server):
        if server.poll() is None:
            server.send_signal(signal.SIGINT)
            server.wait(20)


def taken(test, port, kinds):
    """Occupies port with a socket of each kind: "tcp" (a listener) or
    "udp" (a bound datagram socket), on every address, as another program
    holding it would."""
    for kind in kinds:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
        test.addCleanup(sock.close)
        sock.bind(("0.0.0.0", port))
        if kind == "tcp":
            sock.listen(1)


IN_USE = "Address already in use"
NOT_HERE = "Cannot assign requested address"


class NothingToServe(unittest.TestCase):
    """A server whose every service failed to start exits with status 1
    after its reports; one with a service left serves it and stays up."""

    def test_every_service_failed(self):
        # Each case: the server's options, the ports taken (the TCP port,
        # the UDP control port, the UDP datagram port) and its reports.
        cases = (
            ((), ("tcp", "control", "datagram"),
             ("bind(): " + IN_USE, "bind(STREAM): " + IN_USE, "bind(DGRAM): " + IN_USE)),
            (("-t",), ("tcp",), ("bind(): " + IN_USE,)),
            (("-u",), ("control", "datagram"), ("bind(STREAM): " + IN_USE, "bind(DGRAM): " + IN_USE)),
            (("-h", "198.18.200.200"), (),
             ("bind(): " + NOT_HERE, "bind(STREAM): " + NOT_HERE, "bind(DGRAM): " + NOT_HERE)),
        )
        for extra, ports, reports in cases:
            with self.subTest(extra=extra, taken=ports):
                port = PORTS.take()
                for name in ports:
                    taken(self, port + (name != "tcp"), ("udp",) if name == "datagram" else ("tcp",))
                began = time.monotonic()
                result = subprocess.run(command(["-s", *extra, "-p", port]), stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(sorted(result.stderr.splitlines()), sorted(reports))
                self.assertLess(time.monotonic() - began, 15)

    def assert_stays_up(self, server):
        with self.assertRaises(subprocess.TimeoutExpired):
            server.proc.wait(3)

    def test_udp_served_with_the_tcp_port_taken(self):
        port = PORTS.take()
        taken(self, port, ("tcp",))
        server = Process(["-s", "-p", port])
        self.addCleanup(server.stop)
        server.wait_for(UDP_LISTENING)
        server.err.wait_for("bind(): " + IN_USE + "\n", timeout=10)
        self.assert_stays_up(server)
        with Peer(port + 1) as peer:
            peer.send_msg(CMD_C2S, 1024)
            self.assertEqual(peer.recv_msg(), (CMD_C2S, 1024))
            peer.send_msg(CMD_RES, 0)
            self.assertEqual(peer.recv_msg()[0], CMD_RES)
            peer.send_msg(CMD_QUIT, 0)
            self.assertTrue(peer.at_end())
        server.wait_for(UDP_ACCEPTED + receiving(" 1k") + DONE)
        self.assert_stays_up(server)
        self.assertEqual(server.err.text(), "bind(): " + IN_USE + "\n")

    def test_tcp_served_with_the_udp_ports_taken(self):
        port = PORTS.take()
        taken(self, port + 1, ("tcp", "udp"))
        server = Process(["-s", "-p", port])
        self.addCleanup(server.stop)
        server.wait_for(TCP_LISTENING)
        server.err.wait_for("bind(DGRAM): " + IN_USE + "\n", timeout=10)
        server.err.wait_for("bind(STREAM): " + IN_USE + "\n", timeout=10)
        self.assert_stays_up(server)
        with Peer(port) as peer:
            peer.send(message(CMD_C2S, 1024) + bytes(1024) * 3 + b"\x01" + bytes(1023) + message(CMD_QUIT, 0))
            self.assertTrue(peer.at_end())
        server.wait_for(TCP_ACCEPTED + receiving(" 1k") + DONE)
        self.assert_stays_up(server)
        self.assertEqual(sorted(server.err.text().splitlines()),
                         ["bind(DGRAM): " + IN_USE, "bind(STREAM): " + IN_USE])


if __name__ == "__main__":
    unittest.main()
