#!/usr/bin/env python3
"""IPC ping-pong between threads on different CPUs: every round answered,
none lost, on one, two and four CPUs, with a GICv2 and with a GICv3."""

import re

from zvboard import Board, build_path, cpu_cases, run_cases

XCPU = build_path("test", "programs", "xcpu", "xcpu.elf")


def ping_pong(smp, gic):
    with Board(XCPU, smp=smp, gic=gic) as b:
        b.expect("XCPU: start\n")
        cpus = b.expect(r"XCPU: cpus (\d+), main on 0, a on (\d+), b on (\d+)\n",
                        regex=True)
        assert int(cpus.group(1)) == smp, cpus.group(0)
        # On two CPUs or more the calls cross CPUs.
        assert smp == 1 or cpus.group(2) != "0", cpus.group(0)
        b.expect("XCPU: done 50000 rounds\n", timeout=270)
        out = b.output
        fails = re.findall(r"XCPU: FAIL.*", out)
        assert not fails, "\n".join(fails)
        b.expect_not("KERNEL")


cpu_cases(ping_pong, (1, 2, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
