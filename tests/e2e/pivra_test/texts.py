# SPDX-License-Identifier: BSD-2-Clause
"""The program's own texts and figures as the tests expect them: the
banner, the servers' waiting, accepted and progress texts, the reports a
peer provokes, and the client's result lines, read by pivra-report's
parser (the report/ directory of this source tree)."""
import os
import re
import sys

_TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(_TOP, "report"))

# The size label too is the report module's: the rule lives once in Python.
from pivra_report import Result, parse_result_line as result_line, rate_bytes, size_label as label  # noqa: E402,F401

# The version as the build gives it to the program.
with open(os.path.join(_TOP, "CMakeLists.txt")) as _lists:
    VERSION = re.search(r"^project\(pivra VERSION ([0-9.]+)", _lists.read(), re.M).group(1)

BANNER = "\nPIVRA - Network Throughput Benchmark, Version %s\n" % VERSION
# The banner's second line, which the client prints after it.
ATTRIBUTION = "TCP and UDP throughput between two hosts, by the pivra developers\n"

# The servers' idle time-out on an accepted connection: the limit for a
# whole control message or block.
IDLE = 60

TCP_LISTENING = "TCP server listening.\n"
UDP_LISTENING = "UDP server listening.\n"
TCP_ACCEPTED = "TCP connection established ... "
UDP_ACCEPTED = "UDP connection established ... "
DONE = "\nDone.\n"

# The waiting and accepted texts of a protocol, by its option or its name.
LISTENING = {"-t": TCP_LISTENING, "-u": UDP_LISTENING, "TCP": TCP_LISTENING, "UDP": UDP_LISTENING}
ACCEPTED = {"-t": TCP_ACCEPTED, "-u": UDP_ACCEPTED, "TCP": TCP_ACCEPTED, "UDP": UDP_ACCEPTED}

RESET_REPORT = "recv(): Connection reset by peer\n"
TIMED_OUT = "recv(): Resource temporarily unavailable\n"


def _label(size_or_label):
    return label(size_or_label) if isinstance(size_or_label, int) else size_or_label


def receiving(size):
    """A server's text for a receiving phase; size in bytes or as labelled."""
    return "\nReceiving from client, packet size %s ... " % _label(size)


def sending(size):
    """A server's text for a sending phase; size in bytes or as labelled."""
    return "\nSending to client, packet size %s ... " % _label(size)


def result_lines(text):
    """The Result of every complete result line of a client's output."""
    return [r for r in map(result_line, text.split("\n")) if r is not None]


_ONE_SIZE = re.compile(re.escape(BANNER) + r"[^\n]*\n\n(TCP|UDP) connection established\.\n"
                       r"([^\n]*)\nDone\.\n\n")


def single_result(text):
    """The Result of a client's whole output when it is the run of one size:
    the banner, its attribution line and an empty line, the connection
    line, one result line of that protocol, "Done." and an empty line.
    None for any other output."""
    match = _ONE_SIZE.fullmatch(text)
    if match is None:
        return None
    line = result_line(match.group(2))
    return line if line is not None and line.protocol == match.group(1).lower() else None


def loss(sent, received):
    """The loss figure as both ends compute it."""
    if sent == 0 or received >= sent:
        return 0
    return (sent - received) * 100 // sent


REPORT = os.path.join(_TOP, "report", "pivra-report")


def report_records(text):
    """The records pivra-report (the launcher of this source tree) makes of
    one saved client output, read from its standard input as JSON; fails
    with its error text when it rejects the output."""
    import json
    import subprocess
    done = subprocess.run([REPORT, "--json", "-"], input=text, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("pivra-report rejected %r: %s" % (text, done.stderr))
    return json.loads(done.stdout)


# A client's line after it connected, by its protocol option.
CONNECTED = {"-t": "\nTCP connection established.\n", "-u": "\nUDP connection established.\n"}

# The end of a client's output whose series stopped in its first (-b 1k)
# size, as patterns: with no figure at all, or with the Tx figure only.
NO_FIGURE = r"Packet size  1k bytes: Done\.\n\n\Z"
TX_ONLY = {"-t": r"Packet size  1k bytes:  \d+ K?Byte/s Tx, Done\.\n\n\Z",
           "-u": r"Packet size  1k bytes:  \d+ K?Byte/s \(\d+%\) Tx, Done\.\n\n\Z"}
