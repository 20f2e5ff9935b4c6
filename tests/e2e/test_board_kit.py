# SPDX-License-Identifier: BSD-2-Clause
"""The board kit's init script (packaging/board/pivra.init, etc/init.d/pivra
in the static archives) keeping a server running as on a board without
systemd: under dash with Debian's start-stop-daemon (sysvinit), and under
BusyBox's shell with BusyBox's own start-stop-daemon and tools. Each starts
the server with its pid file, finds it running (and does not start a
second), lets a client be served, stops it and finds it gone; a server
that cannot start is reported and leaves no pid file, and so is one that
starts with one of its services missing (its port held by another
program), which the script stops again.

Environment, besides the fixture's: PIVRA_INIT_SCRIPT, the script.
"""
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from pivra_test import BANNER, BINARY, TCP_ACCEPTED, TCP_LISTENING, Ports, require_root, run

# CTest: entries made by tests/e2e/static.cmake.
CTEST = None

SCRIPT = os.environ.get("PIVRA_INIT_SCRIPT") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "board", "pivra.init")
BUSYBOX = "/bin/busybox"
# What the script calls, which BusyBox's tools serve on a board.
BUSYBOX_TOOLS = ["sh", "start-stop-daemon", "cat", "basename", "cut", "sleep", "rm", "readlink", "tail",
                 "date", "printf"]
# The line each start writes into the log before the server's output.
START_LINE = r"--- \S.* \d\d:\d\d:\d\d .*: %s %s\n"


def listening(port):
    return subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True,
                          timeout=30).stdout.strip() != ""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


class InitScript(unittest.TestCase):
    def setUp(self):
        require_root(self)
        self.ports = Ports()
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def kit(self, shell, port, args="-s -t -p %d"):
        """The settings of one board in the temporary directory (PIVRA_ARGS
        is args with the port); returns the function that runs the script
        with an action, the pid file and the log."""
        work = self.dir.name
        env = dict(os.environ, PIVRA_DEFAULTS=os.path.join(work, "defaults-%d" % port))
        with open(env["PIVRA_DEFAULTS"], "w") as f:
            f.write('PIVRA=%s\nPIVRA_ARGS="%s"\nPIVRA_LOG=%s/log-%d\nPIVRA_PID=%s/pid-%d\n'
                    % (os.path.realpath(BINARY), args % port, work, port, work, port))
        if shell == "busybox":
            if not os.path.exists(BUSYBOX):
                self.fail("%s is missing: scripts/setup.sh installs busybox" % BUSYBOX)
            tools = os.path.join(work, "busybox-bin")
            os.makedirs(tools, exist_ok=True)
            for tool in BUSYBOX_TOOLS:
                if not os.path.lexists(os.path.join(tools, tool)):
                    os.symlink(BUSYBOX, os.path.join(tools, tool))
            env["PATH"] = tools
            prefix = [BUSYBOX, "sh"]
        else:
            prefix = ["/bin/sh"]

        def action(name):
            return subprocess.run(prefix + [SCRIPT, name], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
        return action, "%s/pid-%d" % (work, port), "%s/log-%d" % (work, port)

    def test_start_serve_stop(self):
        for shell in ("debian", "busybox"):
            with self.subTest(shell):
                port = self.ports.take()
                action, pid_file, log = self.kit(shell, port)
                self.assertEqual(action("status").returncode, 3)
                # The last line of a server stopped in a phase stays
                # unfinished; the next start's line begins a line of its own.
                with open(log, "w") as f:
                    f.write("Packet size  1k bytes: ")

                started = action("start")
                self.assertEqual(started.returncode, 0, started)
                with open(pid_file) as f:
                    pid = int(f.read())
                self.addCleanup(lambda pid=pid: alive(pid) and os.kill(pid, 9))
                # The pid file names the server itself, not a shell.
                self.assertEqual(os.readlink("/proc/%d/exe" % pid), os.path.realpath(BINARY))
                again = action("start")
                self.assertEqual((again.returncode, again.stdout), (0, "pivra is running already (pid %d)\n" % pid))
                status = action("status")
                self.assertEqual((status.returncode, status.stdout), (0, "pivra is running (pid %d)\n" % pid))

                deadline = time.monotonic() + 30
                while not listening(port):
                    self.assertLess(time.monotonic(), deadline, "the server never listened")
                    time.sleep(0.05)
                client = run(["-t", "-b", "1k", "-p", port, "127.0.0.1"])
                self.assertEqual(client.returncode, 0, client)
                self.assertRegex(client.stdout, r"\nPacket size  1k bytes:  [1-9]\d* KByte/s Tx,  [1-9]\d* "
                                                r"KByte/s Rx\.\nDone\.\n")

                stopped = action("stop")
                self.assertEqual((stopped.returncode, stopped.stdout), (0, "pivra stopped\n"), stopped)
                self.assertFalse(alive(pid))
                self.assertFalse(os.path.exists(pid_file))
                self.assertEqual(action("status").returncode, 3)
                self.assertEqual(action("stop").returncode, 0)
                # The start's line, then the server's texts, each line once
                # complete.
                with open(log) as f:
                    self.assertRegex(f.read(), r"\APacket size  1k bytes: \n" + START_LINE % (
                        re.escape(os.path.realpath(BINARY)), "-s -t -p %d" % port)
                        + re.escape(BANNER) + r".*\n\n" + re.escape(TCP_LISTENING + TCP_ACCEPTED))


    def test_a_server_that_cannot_start(self):
        # Its one port taken: the server exits at once, and the script says
        # so with the end of the log, and leaves no pid file.
        port = self.ports.take()
        action, pid_file, log = self.kit("debian", port)
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", port))
            taken.listen()
            started = action("start")
        self.assertEqual(started.returncode, 1, started)
        self.assertRegex(started.stderr, r"\Apivra did not start\nthe end of %s:\n" % re.escape(log))
        self.assertIn("\nbind(): Address already in use\n", started.stderr)
        self.assertFalse(os.path.exists(pid_file))
        self.assertEqual(action("status").returncode, 3)

    def test_a_service_missing(self):
        # Both services asked for, one socket held by another program: the
        # server serves the other service, and the script names the one
        # missing, shows the server's report, stops it and fails. The held
        # socket is a TCP listener or a bound UDP socket.
        cases = [
            # held socket, at the port plus, missing, its report
            (socket.SOCK_STREAM, 0, "TCP tcp port %d", "bind(): Address already in use"),
            (socket.SOCK_STREAM, 1, "UDP tcp port %d", "bind(STREAM): Address already in use"),
            (socket.SOCK_DGRAM, 1, "UDP udp port %d", "bind(DGRAM): Address already in use"),
        ]
        for shell in ("debian", "busybox"):
            for kind, offset, missing, report in cases:
                with self.subTest(shell=shell, missing=missing):
                    port = self.ports.take()
                    action, pid_file, log = self.kit(shell, port, "-s -p %d")
                    with socket.socket(socket.AF_INET, kind) as held:
                        held.bind(("0.0.0.0", port + offset))
                        if kind == socket.SOCK_STREAM:
                            held.listen()
                        started = action("start")
                        self.assertEqual(started.returncode, 1, started)
                        self.assertEqual(started.stdout, "")
                        self.assertRegex(started.stderr, r"\Apivra did not start: no %s\nthe end of %s:\n(.*\n)*"
                                         % (re.escape(missing % (port + offset)), re.escape(log)))
                        self.assertIn("\n%s\n" % report, started.stderr)
                        # Stopped again: no pid file, and the service it
                        # had, TCP's or UDP's, listens no more.
                        self.assertFalse(os.path.exists(pid_file))
                        self.assertEqual(action("status").returncode, 3)
                        self.assertFalse(listening(port + 1 - offset))
                    with open(log) as f:
                        self.assertRegex(f.read(), r"\A" + START_LINE % (
                            re.escape(os.path.realpath(BINARY)), "-s -p %d" % port))


if __name__ == "__main__":
    unittest.main()
