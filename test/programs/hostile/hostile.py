#!/usr/bin/env python3
"""The hostile program: random invocations from the root task's slot, then
the child factory's quota whole again, the pager still answering, and no
panic, assertion or kernel warning other than those that user errors
cause."""

import re

from zvboard import Board, build_path, cpu_cases, run_cases

HOSTILE = build_path("test", "programs", "hostile", "hostile.elf")

# Warnings that a program's own mistakes cause: a thread that faults
# without a valid pager or starts without a task, maps of memory that is
# not there.
USER_ERROR_WARNINGS = (
    r"CPU\d+: Pager of [0-9a-f]+ is invalid",
    r"CPU\d+: thread [0-9a-f]+ started without a task",
    r"nothing mapped: ",
    r"map \(.*\) skipping area",
    r"XXX Can't GRANT page from superpage",
    r"Out of memory requesting 0x[0-9a-f]+ bytes!",
)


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
        for w in re.findall(r"KERNEL\x1b\[m: Warning: ([^\n]*)", out):
            assert any(re.search(p, w) for p in USER_ERROR_WARNINGS), \
                "kernel warning %r, seed %s" % (w, seed)
        assert "WARNING" not in out, "seed %s" % seed


cpu_cases(run, (1, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
