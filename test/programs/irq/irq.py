#!/usr/bin/env python3
"""IRQ objects and semaphores: every case of the client passes, on one and
on four CPUs; the UART's receive interrupt is fed keys."""

import re

from zvboard import Board, build_path, cpu_cases, run_cases

IRQ = build_path("test", "programs", "irq", "irq.elf")


def run(smp):
    with Board(IRQ, smp=smp) as b:
        b.expect("IRQ: start\n")
        cpus = b.expect(r"IRQ: cpus (\d+), waiters on (\d+)\n", regex=True)
        assert int(cpus.group(1)) == smp, cpus.group(0)
        b.expect("IRQ: key 1?\n", timeout=60)
        b.send(b"a")
        b.expect("IRQ: key 2?\n")
        b.send(b"b")
        done = b.expect(r"IRQ: done (\d+)/(\d+)\n", regex=True, timeout=60)
        out = b.output
        fails = re.findall(r"KT: .* FAIL.*", out)
        assert not fails, "\n".join(fails)
        assert done.group(1) == done.group(2), done.group(0)
        assert int(done.group(2)) >= 30, done.group(0)
        b.expect_not("KERNEL")
        b.expect_not("Assertion")
        b.expect_not("Panic")


cpu_cases(run, (1, 4))


if __name__ == "__main__":
    run_cases()
