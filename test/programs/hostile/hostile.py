#!/usr/bin/env python3
"""The hostile program: random invocations from the root task's slot, then
the child factory's quota whole again, the pager still answering, and no
panic, assertion or kernel warning other than those that user errors
cause."""

import re

from zvboard import Board, build_path, cpu_cases, kernel_warnings, run_cases

HOSTILE = build_path("test", "programs", "hostile", "hostile.elf")


def run(smp, gic):
    with Board(HOSTILE, smp=smp, gic=gic) as b:
        # The first lines can meet those of application CPUs still
        # starting: the seed is taken from the last line.
        done = b.expect(r"HOSTILE: done (\d+) invocations, seed ([0-9a-fx]+), quota ([^\n]*)\n",
                        timeout=120, regex=True)
        seed = done.group(2)
        assert int(done.group(1)) >= 100000, done.group(0)
        assert done.group(3) == "ok", done.group(0)
        b.expect("HOSTILE: kernel alive\n", timeout=10)
        out = b.output
        for bad in ("Panic", "Assertion", "HOSTILE: FAIL", "Shutting down"):
            assert bad not in out, "%r in the output, seed %s" % (bad, seed)
        bad = kernel_warnings(out)
        assert not bad, "kernel warnings %r, seed %s" % (bad, seed)
        assert "WARNING" not in out, "seed %s" % seed


cpu_cases(run, (1, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
