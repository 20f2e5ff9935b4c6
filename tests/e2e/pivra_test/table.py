# SPDX-License-Identifier: BSD-2-Clause
"""Tables of cases that each need a CTest entry of their own: a class per
row, made from one base that holds the test, so that slow cases still run
side by side while what differs between them stands in one table."""
import types
import unittest


def case_classes(namespace, bases, fields, cases):
    """Makes, in a test module's namespace (its globals()), a TestCase
    class of bases (a class or a tuple; a mixin that holds the test, so
    that unittest does not run it bare) for each row of cases (name:
    values of fields), which CTest and unittest find as they find a class
    written out. A function among the values stays a plain function
    (staticmethod)."""
    bases = bases if isinstance(bases, tuple) else (bases,)
    if not any(issubclass(base, unittest.TestCase) for base in bases):
        bases += (unittest.TestCase,)
    for name, values in cases.items():
        attrs = {field: staticmethod(value) if isinstance(value, types.FunctionType) else value
                 for field, value in zip(fields, values, strict=True)}
        attrs.update(__module__=namespace["__name__"], __qualname__=name)
        namespace[name] = type(name, bases, attrs)
