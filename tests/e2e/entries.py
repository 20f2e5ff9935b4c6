# SPDX-License-Identifier: BSD-2-Clause
"""The CTest entries of the end-to-end modules, read when CMake configures
the build (tests/CMakeLists.txt): one entry per TestCase class that
unittest's loader finds in a module, so that a class is registered by
being written, and its entry's settings stand in the module beside it.

A module declares, at module level, what its classes share, and a class
(or a base class it inherits it from) what is its own, both as a dict
named CTEST; the class's keys win:
  label    the label beside "e2e" that the test presets select by
  cost     CTest's COST: the longest entries are started first
  timeout  seconds (600 when not given)
  needs    a CMake target the entry needs; where the build has none, the
           entry is not made
  native   True: only in the plain native build (neither cross-compiled
           nor sanitized)
  env      {name: value} added to the entry's environment; a value may
           name CMake variables and generator expressions
A module whose CTEST is None has its entries made by a list of its own
(tests/e2e/*.cmake), which asks for the classes with pivra_e2e_classes.

Writes a CMake file of set() commands:
  PIVRA_E2E_MODULES            every module read
  PIVRA_E2E_<module>           its classes
  PIVRA_E2E_<module>_OWN       TRUE when its own list makes its entries
  PIVRA_E2E_<module>.<class>   the class's settings, as pivra_e2e_test's
                               arguments plus NEEDS <target> and NATIVE
Usage: entries.py <output.cmake> <module.py>...
"""
import importlib
import os
import sys
import unittest

KEYS = {"label", "cost", "timeout", "needs", "native", "env"}


def cmake_quote(text):
    """A quoted CMake argument that keeps ${...} and $<...> for CMake."""
    return '"%s"' % str(text).replace("\\", "\\\\").replace('"', '\\"').replace(";", "\\;")


def classes(module):
    """The module's TestCase classes that hold tests, as unittest's loader
    finds them (generated classes included, imported ones left out)."""
    found = []
    for group in unittest.TestLoader().loadTestsFromModule(module):
        for test in group:
            cls = type(test)
            if cls.__module__ == module.__name__ and cls not in found:
                found.append(cls)
    return found


def settings(module, cls):
    merged = dict(module.CTEST)
    merged.update(getattr(cls, "CTEST", None) or {})
    unknown = set(merged) - KEYS
    if unknown:
        raise SystemExit("%s.%s: unknown CTEST keys %s" % (module.__name__, cls.__name__, sorted(unknown)))
    if "label" not in merged:
        raise SystemExit("%s.%s: CTEST gives no label" % (module.__name__, cls.__name__))
    args = ["LABELS", "e2e", merged["label"]]
    if "timeout" in merged:
        args += ["TIMEOUT", merged["timeout"]]
    if "cost" in merged:
        args += ["COST", merged["cost"]]
    if merged.get("needs"):
        args += ["NEEDS", merged["needs"]]
    if merged.get("native"):
        args += ["NATIVE"]
    if merged.get("env"):
        args += ["ENVIRONMENT"] + ["%s=%s" % item for item in sorted(merged["env"].items())]
    return args


def main(output, paths):
    sys.dont_write_bytecode = True
    lines = []
    modules = []
    for path in sorted(paths):
        sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
        name = os.path.splitext(os.path.basename(path))[0]
        module = importlib.import_module(name)
        if not hasattr(module, "CTEST"):
            raise SystemExit("%s declares no CTEST (tests/e2e/entries.py says how)" % path)
        found = classes(module)
        modules.append(name)
        lines.append("set(PIVRA_E2E_%s %s)" % (name, " ".join(c.__name__ for c in found)))
        if module.CTEST is None:
            lines.append("set(PIVRA_E2E_%s_OWN TRUE)" % name)
            continue
        for cls in found:
            lines.append("set(PIVRA_E2E_%s.%s %s)" % (name, cls.__name__,
                                                      " ".join(map(cmake_quote, settings(module, cls)))))
    lines.insert(0, "set(PIVRA_E2E_MODULES %s)" % " ".join(modules))
    text = "# Written by tests/e2e/entries.py: edit the test modules instead.\n" + "\n".join(lines) + "\n"
    # Unchanged text leaves the file's time alone.
    if not os.path.exists(output) or open(output).read() != text:
        with open(output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
