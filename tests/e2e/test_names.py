# SPDX-License-Identifier: BSD-2-Clause
"""Host names in the static programs. A static glibc program has no NSS
modules to load, but glibc 2.34 and later have the "files" and "dns"
services built in: a name from /etc/hosts must resolve, for the server
operand and for -h alike. The name exists only in a private /etc/hosts,
bind-mounted in a mount namespace of the program's own, and maps to
127.0.0.2, where the peer listens alone: a name that resolved anywhere
else would find no server.

Environment, besides the shared fixture's (PIVRA: the static program under
test; PIVRA_EMULATOR: what runs it): PIVRA_NATIVE, the native program on
the other end.
"""
import os
import shutil
import tempfile
import unittest

from pivra_test import DONE, EMULATOR, TCP_LISTENING, Ports, require_root, run, single_result, start_server

# CTest: entries made by tests/e2e/static.cmake.
CTEST = None

NATIVE = os.environ.get("PIVRA_NATIVE", "")
NAME = "pivra-board.test"
ADDRESS = "127.0.0.2"

# Files only, so that no lookup can leave the machine.
PRIVATE = ('mount --bind "$1" /etc/hosts'
           ' && { [ ! -e /etc/nsswitch.conf ] || mount --bind "$2" /etc/nsswitch.conf; }'
           ' && shift 2 && exec "$@"')


class HostsFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = Ports()
        cls.dir = tempfile.mkdtemp(prefix="pivra-names-")
        cls.hosts = os.path.join(cls.dir, "hosts")
        cls.nsswitch = os.path.join(cls.dir, "nsswitch.conf")
        with open(cls.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (ADDRESS, NAME))
        with open(cls.nsswitch, "w") as f:
            f.write("hosts: files\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        require_root(self)
        if not NATIVE or not os.path.isfile(NATIVE):
            self.fail("the native program %r is missing: build the native preset first" % NATIVE)

    def private(self):
        """The emulator argument that runs the program under test with the
        private /etc/hosts."""
        return ["unshare", "--mount", "sh", "-c", PRIVATE, "sh", self.hosts, self.nsswitch] + EMULATOR

    def check_client(self, proc):
        self.assertEqual(proc.stderr, "", proc.stdout)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        line = single_result(proc.stdout)
        self.assertIsNotNone(line, proc.stdout)
        self.assertEqual((line.protocol, line.label), ("tcp", " 1k"), proc.stdout)

    def test_server_operand(self):
        port = self.ports.take()
        with start_server(port, ["-t", "-h", ADDRESS], binary=NATIVE, emulator=[]) as server:
            proc = run(["-t", "-b", "1k", "-p", port, NAME], timeout=240, emulator=self.private())
            server.wait_for(DONE + TCP_LISTENING, timeout=60)
        self.check_client(proc)

    def test_local_address(self):
        port = self.ports.take()
        with start_server(port, ["-t", "-h", NAME], emulator=self.private()) as server:
            proc = run(["-t", "-b", "1k", "-p", port, ADDRESS], timeout=240, binary=NATIVE, emulator=[])
            server.wait_for(DONE + TCP_LISTENING, timeout=60)
            self.assertEqual(server.err.text(), "")
        self.check_client(proc)


if __name__ == "__main__":
    unittest.main()
