# SPDX-License-Identifier: BSD-2-Clause
"""The board kit's plain-text manual (pivra.1.txt, made from docs/pivra.1 by
the static builds) as a board user greps it: every message of DIAGNOSTICS
stands whole on one line, with its spaces as the program prints them,
wherever the manual names it, and no word is hyphenated. And DIAGNOSTICS
is complete: every call whose failure the program reports (the prefixes in
src/) and the one message on standard output have an entry.

Arguments: the plain-text manual, then the source tree.
"""
import glob
import os
import re
import sys
import unittest

ARGS = [arg for arg in sys.argv[1:] if not arg.startswith("-")]
TEXT, SOURCE = ARGS[:2] if len(ARGS) >= 2 else (None, None)
# Never printed: the start-up call it names cannot fail on Linux.
NEVER_PRINTED = {"sock_init()"}


def roff_text(line):
    """A .B line's text as the manual prints it."""
    text = line.split(" ", 1)[1]
    text = text.replace("\\ ", " ").replace("\\-", "-").replace("\\&", "")
    return text.strip('"')


def diagnostics(roff):
    """The messages of DIAGNOSTICS: the bold tags after .TP and .TQ."""
    section = roff.split("\n.SH DIAGNOSTICS\n", 1)[1].split("\n.SH ", 1)[0].split("\n")
    return [roff_text(line) for before, line in zip(section, section[1:])
            if before in (".TP", ".TQ") and line.startswith(".B ")]


def reported_calls(source):
    """The prefixes that the program's reports begin with, from src/: the
    literal names of calls, such as "recv()" or "bind(STREAM)", that src/
    hands to perror and its own reporters, or prints before a colon."""
    calls = set()
    for path in glob.glob(os.path.join(source, "src", "*.cpp")) + glob.glob(os.path.join(source, "src", "*.h")):
        with open(path) as f:
            code = f.read()
        calls.update(re.findall(r'"([a-z_]+\((?:[A-Z]+)?\))(?::[^"]*)?"', code))
    return calls


class ManualText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(TEXT) as f:
            cls.text = f.read()
        with open(os.path.join(SOURCE, "docs", "pivra.1")) as f:
            cls.messages = diagnostics(f.read())
        cls.lines = cls.text.split("\n")
        start = cls.lines.index("DIAGNOSTICS")
        cls.section = cls.lines[start:cls.lines.index("NOTES", start)]

    def test_messages_whole_on_a_line(self):
        self.assertGreater(len(self.messages), 20)
        # The text as one line, breaks and hyphenations undone, spaces
        # collapsed: each message is found there as often as on the lines.
        flat = re.sub(r"\s+", " ", re.sub(r"(?<=[a-z])-\n\s*", "", self.text))
        for message in self.messages:
            with self.subTest(message):
                self.assertTrue(any(line.strip() == message for line in self.section),
                                "no line of DIAGNOSTICS is %r" % message)
                self.assertEqual(sum(line.count(message) for line in self.lines), flat.count(message),
                                 "%r is broken across lines or spread by padding" % message)

    def test_no_hyphenation(self):
        hyphenated = [line for line in self.lines if re.search(r"[a-z]-$", line)]
        self.assertEqual(hyphenated, [])

    def test_every_report_listed(self):
        calls = reported_calls(SOURCE)
        for call in ("recv()", "send()", "connect()", "bind(DGRAM)", "gethostbyname()"):
            self.assertIn(call, calls)
        listed = {message.split(":", 1)[0] for message in self.messages}
        self.assertEqual(calls - NEVER_PRINTED - listed, set())
        self.assertIn("Cannot create additional thread.", self.messages)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + [arg for arg in sys.argv[1:] if arg.startswith("-")])
