# SPDX-License-Identifier: BSD-2-Clause
"""Ports and network namespaces: the ports a test process hands out, the
two-host networks the UDP tests run on, and moving a thread into one of
their namespaces to make a socket there.

Each CTest entry runs in a network namespace of its own when run as root
(tests/e2e/netns-run), so its loopback is private and the same ports serve
every entry of every build at once; PIVRA_PORT then only matters to a run
without root, where CMake gives each entry 20 ports of its own.
"""
import contextlib
import ctypes
import os
import re
import subprocess

PORT = int(os.environ.get("PIVRA_PORT", "20000"))
IN_CI = os.environ.get("CI", "") == "true"

CLONE_NEWNET = 0x40000000


class Ports:
    """Hands out ports two at a time (nPort and nPort + 1), so that no two
    servers of a test process ever share a port: a server's port may stay
    in TIME_WAIT after it is gone. Every instance draws on the one
    sequence of the process, from PIVRA_PORT on, unless given a base of
    its own."""

    _shared = [PORT]

    def __init__(self, base=None):
        self._next = Ports._shared if base is None else [base]

    def take(self):
        port = self._next[0]
        self._next[0] += 2
        return port


def tcp_receiving(port, netns=None):
    """What the kernel shows of the one established TCP socket whose local
    port is port: the bytes it has received from its peer and those of them
    its program has not yet taken (a call waiting for a whole unit takes
    what arrives as it arrives). None while there is no such socket."""
    probe = netns_prefix(netns) + ["ss", "-Htni", "state", "established", "sport = :%d" % port]
    out = subprocess.run(probe, capture_output=True, text=True, timeout=30, check=True).stdout
    fields = out.split()
    if not fields:
        return None
    received = re.search(r"\bbytes_received:(\d+)", out)
    return int(received.group(1)) if received else 0, int(fields[0])


def netns_prefix(netns):
    """The command prefix that runs a command inside netns (none for None)."""
    return ["ip", "netns", "exec", netns] if netns else []


def require_root(test):
    """Network namespaces need root. In CI (always root) the tests must
    run; elsewhere they are skipped with a reason."""
    if os.geteuid() != 0:
        if IN_CI:
            test.fail("CI must run the namespace tests as root")
        test.skipTest("network namespaces need root")


_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


@contextlib.contextmanager
def inside(netns):
    """Sockets made in this block belong to the namespace netns. Only the
    calling thread moves, and it moves back at the end; a socket stays in
    the namespace it was made in."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open("/run/netns/" + netns, os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield
            finally:
                _setns(home)
        finally:
            os.close(target)
    finally:
        os.close(home)


def udp_counters(netns):
    """The kernel's UDP counters of one namespace: datagrams read by
    programs (InDatagrams, counted as each is read) and datagrams sent
    (OutDatagrams)."""
    text = subprocess.run(netns_prefix(netns) + ["cat", "/proc/net/snmp"],
                          check=True, capture_output=True, text=True, timeout=30).stdout
    names, values = [line.split()[1:] for line in text.splitlines() if line.startswith("Udp:")]
    counters = dict(zip(names, map(int, values)))
    return counters["InDatagrams"], counters["OutDatagrams"]


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


def _veth_pair(veth, ends):
    """Joins two namespaces, each end given as (namespace, address), by
    the veth pair veth + "a" and veth + "b", each end up with its address
    on a /30."""
    devices = veth + "a", veth + "b"
    _ip("link", "add", devices[0], "type", "veth", "peer", "name", devices[1])
    for (ns, addr), dev in zip(ends, devices):
        _ip("link", "set", dev, "netns", ns)
        _ip("-n", ns, "addr", "add", addr + "/30", "dev", dev)
        _ip("-n", ns, "link", "set", dev, "up")


def _add_netns(ns):
    _ip("netns", "add", ns)
    _ip("-n", ns, "link", "set", "lo", "up")


class _Namespaces:
    """Network namespaces that _make makes on entry, all of them (names)
    removed on exit, and when making them failed half way."""

    names = ()

    def _make(self):
        raise NotImplementedError

    def __enter__(self):
        try:
            self._make()
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for ns in self.names:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)


class TwoHosts(_Namespaces):
    """Two network namespaces joined by a veth pair: the server at
    198.18.0.1 and the client at 198.18.0.2, made and removed by the test.
    Namespaces are private, so every test may use the same addresses."""

    SERVER_ADDR = "198.18.0.1"
    CLIENT_ADDR = "198.18.0.2"

    def __init__(self, tag):
        stem = "pv%d%s" % (os.getpid(), tag)
        self.server = stem + "s"
        self.client = stem + "c"
        self.names = self.server, self.client
        self._veth = "v%d%s" % (os.getpid() % 100000, tag)

    def _ip(self, *args):
        _ip(*args)

    def _make(self):
        _add_netns(self.server)
        _add_netns(self.client)
        _veth_pair(self._veth, ((self.server, self.SERVER_ADDR), (self.client, self.CLIENT_ADDR)))

    # ---- Shaping, for tests of slow links.

    def devices(self):
        """The veth ends: the server's and the client's."""
        return self._veth + "a", self._veth + "b"

    def shape(self, rate_bits, burst=4096, latency="10s"):
        """Paces both directions with a token bucket of rate_bits per
        second. tbf charges each frame from its Ethernet header on (no
        preamble, gap or check sequence); its queue holds latency's worth
        of traffic, more than a sender's buffers, so nothing is dropped."""
        for ns, dev in zip((self.server, self.client), self.devices()):
            subprocess.run(["tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf",
                            "rate", "%dbit" % rate_bits, "burst", str(burst), "latency", latency],
                           check=True, capture_output=True, timeout=30)


class ThirdHost:
    """A third namespace joined to both hosts of a TwoHosts, each by a veth
    pair of its own: the server's host there at 198.18.0.5 (this host at
    198.18.0.6), the client's host at 198.18.0.9 (this host at 198.18.0.10).
    A host on the same network as the two, which the tests make talk to
    both while they measure."""

    TO_SERVER = "198.18.0.5"
    TO_CLIENT = "198.18.0.9"
    FROM_SERVER_SIDE = "198.18.0.6"
    FROM_CLIENT_SIDE = "198.18.0.10"

    def __init__(self, hosts, tag):
        self.hosts = hosts
        self.netns = "pv%d%sx" % (os.getpid(), tag)
        self._veth = "x%d%s" % (os.getpid() % 100000, tag)

    def _ip(self, *args):
        subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)

    def __enter__(self):
        try:
            self._ip("netns", "add", self.netns)
            self._ip("-n", self.netns, "link", "set", "lo", "up")
            for end, peer_ns, near, far in (("s", self.hosts.server, self.TO_SERVER, self.FROM_SERVER_SIDE),
                                            ("c", self.hosts.client, self.TO_CLIENT, self.FROM_CLIENT_SIDE)):
                a, b = self._veth + end + "a", self._veth + end + "b"
                self._ip("link", "add", a, "type", "veth", "peer", "name", b)
                self._ip("link", "set", a, "netns", peer_ns)
                self._ip("link", "set", b, "netns", self.netns)
                for ns, dev, addr in ((peer_ns, a, near), (self.netns, b, far)):
                    self._ip("-n", ns, "addr", "add", addr + "/30", "dev", dev)
                    self._ip("-n", ns, "link", "set", dev, "up")
        except Exception:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        subprocess.run(["ip", "netns", "del", self.netns], capture_output=True, timeout=30)


class Dropped:
    """Drops the packets that arrive in namespace netns and match an
    nftables match (for example "ip saddr 198.18.0.2 udp dport 20001"),
    from entering the block until its end, or until lift()."""

    _made = [0]

    def __init__(self, netns, match):
        self.netns = netns
        self.match = match
        Dropped._made[0] += 1
        self.table = "pivra_drop%d" % Dropped._made[0]
        self._up = False

    def _nft(self, script):
        subprocess.run(netns_prefix(self.netns) + ["nft", "-f", "-"], input=script, text=True,
                       check=True, capture_output=True, timeout=30)

    def __enter__(self):
        self._nft("table ip %s {\n chain input {\n  type filter hook input priority -10; policy accept;\n"
                  "  %s drop\n }\n}\n" % (self.table, self.match))
        self._up = True
        return self

    def lift(self):
        if self._up:
            self._up = False
            self._nft("delete table ip %s\n" % self.table)

    def __exit__(self, *exc):
        self.lift()


def tcp_send_queue(netns, port):
    """The bytes sent and not yet acknowledged on the TCP connections in
    netns whose remote port is port (ss's Send-Q), summed; None when there
    is no such connection."""
    out = subprocess.run(netns_prefix(netns) + ["ss", "-Htn", "dport = :%d" % port],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    rows = [line.split() for line in out.splitlines() if line.strip()]
    if not rows:
        return None
    return sum(int(row[2]) for row in rows)


def tcp_states(netns, port):
    """The states (as ss names them: ESTAB, TIME-WAIT, CLOSE-WAIT ...) of
    the TCP sockets in netns (None: this one) whose local port is port."""
    out = subprocess.run(netns_prefix(netns) + ["ss", "-Htan", "sport = :%d" % port],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


class JoinedHost(_Namespaces):
    """One more client host, joined to the server's namespace of a TwoHosts
    by a veth pair of its own: the server there at 198.18.0.5, this host at
    198.18.0.6. Its own namespace gives its client a UDP receiver port of
    its own."""

    SERVER_ADDR = "198.18.0.5"
    CLIENT_ADDR = "198.18.0.6"

    def __init__(self, hosts, tag):
        self.server = hosts.server
        self.netns = "pv%d%sj" % (os.getpid(), tag)
        self.names = (self.netns,)
        self._veth = "w%d%s" % (os.getpid() % 100000, tag)

    def _make(self):
        _add_netns(self.netns)
        _veth_pair(self._veth, ((self.server, self.SERVER_ADDR), (self.netns, self.CLIENT_ADDR)))
