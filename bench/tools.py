# SPDX-License-Identifier: BSD-2-Clause
"""The tools the benchmark measures, one record each: the Debian packages
it needs, the command whose first line gives its version, its TCP and UDP
runs, and what the report says about how it was run and read. The results
of a run are records too, the same shape for every tool.

TCP runs over loopback; UDP between the two namespaces of procs.TwoHosts.
"""

import json
import os
import re
import signal
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Callable, Optional, Tuple

import procs
from procs import SERVER_ADDR, CLIENT_ADDR, Datagrams, Proc, start_server

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The client's result line is read by the report package's own parser.
sys.path.insert(0, os.path.join(ROOT, "report"))
import pivra_report  # noqa: E402

PHASE = 6.0            # seconds each tool measures one direction
SOCKBUF = "128K"       # pivra's fixed SO_SNDBUF and SO_RCVBUF, 131072 bytes
MIB = 1024.0 * 1024.0
LIMIT_SOURCE = os.path.join(ROOT, "bench", "limit.c")
LIMIT_PROGRAM = os.path.join(ROOT, "build", "bench", "limit")
# nuttcp paces UDP at 1 Mbps unless told a rate; this one is far above what
# any veth pair carries, so it never holds a datagram back.
NUTTCP_UDP_RATE = "-R100g"
DIRECTIONS = ("c2s", "s2c")


# ---- Results --------------------------------------------------------------

@dataclass
class Memory:
    """Peak resident memory (VmHWM, KiB) of the client and the server."""
    client: int = 0
    server: int = 0

    def add(self, client, server):
        self.client = max(self.client, client.hwm_kib)
        self.server = max(self.server, server.hwm_kib)


@dataclass
class TcpRun:
    """Both directions of one size: bytes per second each way, the bytes
    moved in all, and the CPU seconds of client and server together."""
    c2s: float = 0.0
    s2c: float = 0.0
    moved: float = 0.0
    cpu: float = 0.0
    mem: Memory = field(default_factory=Memory)


@dataclass
class UdpRun:
    """Both directions of one size: the kernel's datagram counts, and the
    datagrams per second that arrived by the tool's own report."""
    c2s: Datagrams = field(default_factory=lambda: Datagrams(0, 0))
    s2c: Datagrams = field(default_factory=lambda: Datagrams(0, 0))
    own_c2s: float = 0.0
    own_s2c: float = 0.0
    cpu: float = 0.0
    mem: Memory = field(default_factory=Memory)


@dataclass
class SeriesRun:
    """One default series of pivra: the link, its time from the client's
    start to its end, and the Tx and Rx bytes per second of each size."""
    link: str
    seconds: float
    tx: list
    rx: list


def tcp_run_from(d):
    return TcpRun(d["c2s"], d["s2c"], d["moved"], d["cpu"], Memory(**d["mem"]))


def udp_run_from(d):
    return UdpRun(Datagrams(**d["c2s"]), Datagrams(**d["s2c"]), d["own_c2s"], d["own_s2c"], d["cpu"],
                  Memory(**d["mem"]))


@dataclass
class Bench:
    """What every run needs: the program measured, the port source, and
    the two hosts while the UDP part runs."""
    pivra: str
    ports: procs.Ports
    hosts: Optional[procs.TwoHosts] = None


# ---- pivra ----------------------------------------------------------------

def pivra_result(client):
    """The client's one result line, read by the report package's parser."""
    for line in client.output().splitlines():
        result = pivra_report.parse_result_line(line)
        if result is not None:
            return result
    raise RuntimeError("no pivra result line in:\n" + client.everything())


def pivra_rates(client):
    """Bytes per second of the Tx and Rx halves of the result line."""
    r = pivra_result(client)
    if r.tx is None or r.rx is None:
        raise RuntimeError("pivra's clock failed:\n" + client.everything())
    return pivra_report.rate_bytes(r.tx, r.tx_unit), pivra_report.rate_bytes(r.rx, r.rx_unit)


def run_pivra_tcp(size, bench):
    port = bench.ports.take()
    server = start_server([bench.pivra, "-s", "-t", "-p", str(port)], [("tcp", port)])
    try:
        client = Proc([bench.pivra, "-t", "-b", str(size), "-p", str(port), "127.0.0.1"]).wait(alongside=[server])
    finally:
        server.stop()
    tx, rx = pivra_rates(client)
    run = TcpRun(tx, rx, (tx + rx) * PHASE, client.cpu + server.cpu)
    # pivra prints rates, not totals: each direction ran for the six-second
    # phase, so rate x 6 s is the bytes it moved.
    run.mem.add(client, server)
    return run


def run_pivra_udp(size, bench):
    hosts = bench.hosts
    port = bench.ports.take()
    server = start_server([bench.pivra, "-s", "-u", "-p", str(port)],
                          [("tcp", port + 1), ("udp", port + 1)], hosts.server)
    before = hosts.snapshot()
    try:
        client = Proc([bench.pivra, "-u", "-b", str(size), "-p", str(port), SERVER_ADDR],
                      hosts.client).wait(alongside=[server])
    finally:
        server.stop()
    after = hosts.snapshot()
    tx, rx = pivra_rates(client)
    # pivra's rates count received datagrams only: N x received / time.
    run = UdpRun(hosts.counts(before, after, "c2s"), hosts.counts(before, after, "s2c"),
                 tx / size, rx / size, client.cpu + server.cpu)
    run.mem.add(client, server)
    return run


# ---- The peers: one run per direction -------------------------------------

def peer_tcp(run_one, figures):
    """Both directions of a peer tool's TCP run, from run_one(size, bench,
    udp, reverse) -> (client, server, its result) and figures(result,
    reverse) -> (the rate pivra would time, the bytes moved)."""
    def run(size, bench):
        result = TcpRun()
        for direction in DIRECTIONS:
            client, server, got = run_one(size, bench, False, direction == "s2c")
            rate, moved = figures(got, direction == "s2c")
            setattr(result, direction, rate)
            result.moved += moved
            result.cpu += client.cpu + server.cpu
            result.mem.add(client, server)
        return result
    return run


def peer_udp(run_one, received_per_second):
    """Both directions of a peer tool's UDP run: the kernel's counts, and
    the datagrams per second that the tool itself says arrived."""
    def run(size, bench):
        hosts = bench.hosts
        result = UdpRun()
        for direction in DIRECTIONS:
            before = hosts.snapshot()
            client, server, got = run_one(size, bench, True, direction == "s2c")
            after = hosts.snapshot()
            setattr(result, direction, hosts.counts(before, after, direction))
            setattr(result, "own_" + direction, received_per_second(got) / size)
            result.cpu += client.cpu + server.cpu
            result.mem.add(client, server)
        return result
    return run


def one_shot(server_cmd, client_cmd, bench, udp):
    """A one-shot server and its client, in the two hosts for UDP."""
    hosts = bench.hosts if udp else None
    port = bench.ports.take()
    address = SERVER_ADDR if hosts else "127.0.0.1"
    server = start_server(server_cmd(port), [("tcp", port)], hosts and hosts.server)
    try:
        client = Proc(client_cmd(port, address), hosts and hosts.client).wait(alongside=[server])
        server.wait(10.0)
    finally:
        server.stop(signal.SIGKILL)
    return client, server


def iperf3_one(size, bench, udp, reverse):
    def client_cmd(port, address):
        return (["iperf3", "-c", address, "-p", str(port), "-l", str(size), "-w", SOCKBUF, "-t", "%d" % PHASE, "-J"]
                + (["-u", "-b", "0"] if udp else []) + (["-R"] if reverse else []))
    client, server = one_shot(lambda port: ["iperf3", "-s", "-1", "-p", str(port)], client_cmd, bench, udp)
    try:
        return client, server, json.loads(client.output())["end"]
    except ValueError:
        raise RuntimeError("iperf3 gave no JSON:\n" + client.everything())


def iperf3_tcp_figures(end, reverse):
    # The side that pivra times in each direction: the sender for c2s,
    # the receiving client for s2c.
    side = end["sum_received"] if reverse else end["sum_sent"]
    return side["bits_per_second"] / 8.0, end["sum_received"]["bytes"]


def nuttcp_figures(client):
    """The key=value pairs of nuttcp's -fparse result line (megabytes are
    MiB, rate_Mbps is 10^6 bits per second, both of the receiving side)."""
    for line in client.output().splitlines():
        if "rate_Mbps=" in line:
            try:
                return {k: float(v) for k, v in (field.split("=", 1) for field in line.split())}
            except ValueError:
                break
    raise RuntimeError("no nuttcp result line in:\n" + client.everything())


def nuttcp_server(port):
    # A one-shot server kept in the foreground, so that its PID is the one
    # started here; control on one port and data on the next.
    return ["nuttcp", "-1", "--nofork", "-P", str(port)]


def nuttcp_client(size, udp, reverse, port, address):
    # -r makes the server the transmitter.
    return (["nuttcp", "-P", str(port), "-p", str(port + 1), "-l%d" % size, "-w128", "-T%d" % PHASE, "-fparse"]
            + (["-u", NUTTCP_UDP_RATE] if udp else []) + (["-r"] if reverse else []) + [address])


def nuttcp_one(size, bench, udp, reverse):
    client, server = one_shot(nuttcp_server, lambda port, address: nuttcp_client(size, udp, reverse, port, address),
                              bench, udp)
    return client, server, nuttcp_figures(client)


# ---- The limit ------------------------------------------------------------

def build_limit():
    """Builds the limit program afresh, so that it always matches its source."""
    os.makedirs(os.path.dirname(LIMIT_PROGRAM), exist_ok=True)
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Wshadow", "-Wconversion", "-Wsign-conversion",
                    "-o", LIMIT_PROGRAM, LIMIT_SOURCE], check=True)


def limit_figures(proc):
    """bytes, calls, errors and seconds from the limit program's one line."""
    m = re.search(r"bytes=(\d+) calls=(\d+) errors=(\d+) seconds=([0-9.]+)", proc.output())
    if not m or proc.status != 0:
        raise RuntimeError("limit failed: %s\n%s" % (" ".join(proc.cmd), proc.everything()))
    return {"bytes": int(m.group(1)), "calls": int(m.group(2)), "errors": int(m.group(3)),
            "seconds": float(m.group(4))}


def run_limit_tcp(size, bench):
    """Client→server: the connecting side sends and the listening side
    receives; server→client the other way round. The rate is the receiver's:
    what arrived, from its first byte to the end of the stream."""
    result = TcpRun()
    for direction, listener in (("c2s", "recv"), ("s2c", "send")):
        connector = "send" if listener == "recv" else "recv"
        port = bench.ports.take()
        common = ["127.0.0.1", str(port), str(size)]
        server = start_server([LIMIT_PROGRAM, "tcp", "listen", listener, *common], [("tcp", port)])
        try:
            client = Proc([LIMIT_PROGRAM, "tcp", "connect", connector, *common]).wait(alongside=[server])
            server.wait(10.0)
        finally:
            server.stop(signal.SIGKILL)
        got = limit_figures(server if listener == "recv" else client)
        setattr(result, direction, got["bytes"] / got["seconds"])
        result.moved += got["bytes"]
        result.cpu += client.cpu + server.cpu
        result.mem.add(client, server)
    return result


def run_limit_udp(size, bench):
    """Both sides bind the same port on their own host, as pivra's do; the
    receiver is up before the sender starts and stops a second after the
    last datagram."""
    hosts = bench.hosts
    result = UdpRun()
    for direction in DIRECTIONS:
        port = bench.ports.take()
        if direction == "c2s":
            send_ns, send_to, recv_ns, recv_from = hosts.client, SERVER_ADDR, hosts.server, CLIENT_ADDR
        else:
            send_ns, send_to, recv_ns, recv_from = hosts.server, CLIENT_ADDR, hosts.client, SERVER_ADDR
        before = hosts.snapshot()
        receiver = start_server([LIMIT_PROGRAM, "udp", "recv", recv_from, str(port), str(size)],
                                [("udp", port)], recv_ns, "server" if direction == "c2s" else "client")
        try:
            sender = Proc([LIMIT_PROGRAM, "udp", "send", send_to, str(port), str(size)], send_ns,
                          "client" if direction == "c2s" else "server").wait(alongside=[receiver])
            receiver.wait(10.0)
        finally:
            receiver.stop(signal.SIGKILL)
        after = hosts.snapshot()
        setattr(result, direction, hosts.counts(before, after, direction))
        setattr(result, "own_" + direction, limit_figures(receiver)["calls"] / limit_figures(sender)["seconds"])
        client, server = (sender, receiver) if direction == "c2s" else (receiver, sender)
        result.cpu += client.cpu + server.cpu
        result.mem.add(client, server)
    return result


# ---- The records ----------------------------------------------------------

@dataclass(frozen=True)
class Tool:
    name: str
    packages: Tuple[str, ...]
    version: Optional[Tuple[str, ...]]   # command whose first output line names its version
    tcp: Callable[[int, Bench], TcpRun]
    udp: Callable[[int, Bench], UdpRun]
    tcp_about: str                       # how its TCP rates were run and read
    udp_own: str                         # what its own UDP report counts
    udp_command: Optional[str] = None    # its unpaced UDP command line, for the peers
    peer: bool = False                   # one of the tools pivra is compared against


TOOLS = (
    Tool("pivra", (), None, run_pivra_tcp, run_pivra_udp,
         "pivra: its Tx and Rx rates (KByte/s, 1024 bytes) of `pivra -t -b N`",
         "for pivra its rate × 1024 / N (the rate counts only datagrams received)"),
    Tool("iperf3", ("iperf3",), ("iperf3", "--version"),
         peer_tcp(iperf3_one, iperf3_tcp_figures),
         peer_udp(iperf3_one, lambda end: end["sum_received"]["bytes"] / end["sum_received"]["seconds"]),
         "iperf3: `iperf3 -c 127.0.0.1 -l N -w 128K -t 6 -J [-R]`, its sender's bits_per_second for "
         "client→server and the receiving client's for server→client, the sides pivra times",
         "for iperf3 the received bytes / N / seconds",
         "`iperf3 -u -b 0 -l N -w 128K`", peer=True),
    Tool("nuttcp", ("nuttcp",), ("nuttcp", "-V"),
         peer_tcp(nuttcp_one, lambda got, _: (got["rate_Mbps"] * 1e6 / 8.0, got["megabytes"] * MIB)),
         peer_udp(nuttcp_one, lambda got: got["megabytes"] * MIB / got["real_seconds"]),
         "nuttcp: `nuttcp -lN -w128 -T6 -fparse [-r]` against `nuttcp -1`, its rate_Mbps (the receiving side's)",
         "for nuttcp its megabytes × 1048576 / N / real_seconds",
         "`nuttcp -u %s -lN -w128 -T6`, whose sent/s here shows that it does not pace" % NUTTCP_UDP_RATE,
         peer=True),
    Tool("limit", ("gcc", "libc6-dev"), ("cc", "--version"), run_limit_tcp, run_limit_udp,
         "limit: the receiving side's bytes from its first byte to the end of the stream, with the connecting "
         "side sending for client→server",
         "for the limit the datagrams its receiver counted over the sender's seconds"),
)
BY_NAME = {tool.name: tool for tool in TOOLS}
NAMES = tuple(tool.name for tool in TOOLS)
PEERS = tuple(tool.name for tool in TOOLS if tool.peer)
# What the run itself needs whatever it measures: the namespaces and the
# strip tool for the program sizes.
BASE_PACKAGES = ("iproute2", "binutils")
