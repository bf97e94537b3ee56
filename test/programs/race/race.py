#!/usr/bin/env python3
"""Races between threads on several CPUs: creations into one capability
slot, page faults against map and unmap, gates deleted under blocked
clients. Every case ends "ok", the kernel prints no warning that a user
error does not explain, and nothing stops it."""

import re

from zvboard import Board, build_path, cpu_cases, kernel_warnings, run_cases

RACE = build_path("test", "programs", "race", "race.elf")


def run(smp, gic):
    with Board(RACE, smp=smp, gic=gic) as b:
        b.expect("RACE: start, %d cpus\n" % smp, timeout=30)
        b.expect("RACE: done\n", timeout=240)
        out = b.output
        cases = dict(re.findall(r"RACE: (\w+) (ok|FAIL) ", out))
        assert cases == {"slots": "ok", "faults": "ok", "gates": "ok"}, \
            "\n".join(re.findall(r"RACE: .*", out))
        for bad in ("Panic", "Assertion", "KERNEL0:", "KERNEL1:", "KERNEL2:", "KERNEL3:",
                    "Shutting down", "WARNING"):
            assert bad not in out, bad
        # A map that meets a page or slot that another CPU filled a
        # moment before warns; nothing else may.
        bad = kernel_warnings(out)
        assert not bad, "kernel warnings %r" % bad


cpu_cases(run, (2, 4))


if __name__ == "__main__":
    run_cases()
