#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Lists the floating-point instructions in PowerPC objects, from their
disassembly by the target's objdump, and fails if there are any: the
program must run on cores without an FPU (e500v1/v2, e200, 405, 8xx) once
it is built against a C library made for them.

    no_fpu.py <objdump> <object>...              fails on any FPU instruction
    no_fpu.py --expect-fpu <objdump> <object>... fails unless each object has one

The second form runs the check on a fixture that does use floating point,
so a check that has stopped seeing anything fails too.
"""
import re
import subprocess
import sys

# The classic FPU's instructions: loads and stores of FPRs in every form
# (lfs, lfsu, lfsx, lfsux, lfd..., stfs..., stfd..., stfiwx, lfiwax,
# lfiwzx), the arithmetic, rounding, conversion, compare and move
# instructions, all of whose mnemonics begin with f (fadd, fmul, fmadd,
# fdiv, fsqrt, fres, fsel, frsp, fctiw, fctiwz, fcfid, fabs, fneg, fmr,
# fcmpu, fcmpo, ...), with or without the record form's dot, and the FPSCR
# moves (mffs, mtfsf, mtfsfi, mtfsb0, mtfsb1, mcrfs). No integer mnemonic
# of PowerPC begins with f.
FPU = re.compile(r"(l|st)f[sd]u?x?|stfiwx|lfiw[az]x|f[a-z]+|mffs|mtfs(f|fi|b0|b1)|mcrfs")
INSN = re.compile(r"^\s+[0-9a-f]+:\s+(?:[0-9a-f]{2} ){4}\s*(\S+)")
FUNC = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def fpu_instructions(objdump, obj):
    """(instruction count, [(function, line)] of FPU instructions)."""
    text = subprocess.run([objdump, "-d", obj], check=True, capture_output=True, text=True).stdout
    count, found, func = 0, [], "?"
    for line in text.splitlines():
        m = FUNC.match(line)
        if m:
            func = m.group(1)
            continue
        m = INSN.match(line)
        if m:
            count += 1
            if FPU.fullmatch(m.group(1).rstrip(".")):
                found.append((func, line.strip()))
    return count, found


def main(argv):
    expect = argv[:1] == ["--expect-fpu"]
    if expect:
        argv = argv[1:]
    # CTest passes a target's object list as one argument.
    objdump, objects = argv[0], [o for arg in argv[1:] for o in arg.split(";") if o]
    if not objects:
        print("no objects to check", file=sys.stderr)
        return 2
    bad = 0
    for obj in objects:
        count, found = fpu_instructions(objdump, obj)
        if count == 0:
            print("%s: no instructions disassembled" % obj)
            bad += 1
        elif expect and not found:
            print("%s: no FPU instruction found in %d instructions" % (obj, count))
            bad += 1
        for func, line in found:
            print("%s: %s: %s" % (obj, func, line))
        if found and not expect:
            bad += 1
        if not found or expect:
            print("%s: %d instructions, %d FPU instructions" % (obj, count, len(found)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
