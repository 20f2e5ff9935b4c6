# SPDX-License-Identifier: BSD-2-Clause
"""A run of one program against another, checked from both ends: the
client's whole output of one size, the server's texts for it, and the
UDP figures against the datagram counts that the kernels kept, so that a
field read in the wrong byte order or a count taken at the wrong moment
fails."""
import unittest

from .netns import Ports
from .texts import ACCEPTED, DONE, LISTENING, loss, rate_bytes, receiving, sending, single_result

# A timed phase lasts six seconds by the alarm; a loaded machine and the
# emulator may stretch it, never shorten it by more than a tick or two.
# A client times its receiving phase from just after its request went,
# while the server's six seconds begin as the request arrives: a client
# that the machine holds back between the two times a shorter phase, by as
# much as the machine held it back. The interoperation tests read that from
# the kernel, from the client's transmit figure, just before the request,
# to its end.
TICKS_MIN = 6 * 1024 - 50
TICKS_MAX = 10 * 1024

# Datagrams a receiver may still read after its count was taken: those in
# its socket buffer (131072 bytes, doubled by the kernel) and those still
# on their way through the veth pair's backlog.
STRAGGLERS = 3000


def server_text(proto, label):
    """What a server of one protocol prints for a one-size client, from
    the end of its first waiting line on."""
    return ACCEPTED[proto] + receiving(label) + sending(label) + DONE + LISTENING[proto]


def datagrams_for_rate(value, unit, size, held_back=0.0):
    """The range of datagram counts of size bytes that a printed rate
    stands for over a phase of TICKS_MIN to TICKS_MAX ticks; a receiving
    phase may be shorter by the held_back seconds of its client."""
    ticks_min = TICKS_MIN - int(held_back * 1024 + 1) if held_back else TICKS_MIN
    low = rate_bytes(value, unit) * ticks_min // (1024 * size)
    high = -(-rate_bytes(value + 1, unit) * TICKS_MAX // (1024 * size))
    return low, high


class PairCase(unittest.TestCase):
    """Checks of one program against another: a client's whole run of one
    size, the server's texts for it, and each UDP figure against the
    datagrams the kernels counted."""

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
        server.wait_for(DONE + LISTENING[proto], timeout=60, start=start)
        self.assertEqual(server.out.text()[start:], server_text(proto, label))
        self.assertEqual(server.err.text()[-2000:], "")
        self.assertEqual(server.interrupt(), 0)

    def check_direction(self, what, figures, size, sent, read, stdout, held_back=0.0):
        """One UDP direction: the count behind the printed rate and the
        printed loss must fit the datagrams the sender's kernel sent and
        the receiver read, give or take the stragglers read after the
        count was taken; held_back is the time the machine kept a
        receiving client from running."""
        value, unit, printed_loss = figures
        facts = "%s: %d datagrams sent, %d read, client held back %.3f s; client printed %r" % (
            what, sent, read, held_back, stdout)
        self.assertIsNotNone(value, facts)
        self.assertGreater(sent, 0, facts)
        self.assertGreater(read, 0, facts)
        low, high = datagrams_for_rate(value, unit, size, held_back)
        self.assertTrue(low <= read and high >= read - STRAGGLERS,
                        "rate stands for %d to %d datagrams; %s" % (low, high, facts))
        self.assertTrue(loss(sent, read) <= printed_loss <= loss(sent, max(read - STRAGGLERS, 0)),
                        "loss %s%% does not fit; %s" % (printed_loss, facts))
