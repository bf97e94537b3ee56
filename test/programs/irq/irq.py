#!/usr/bin/env python3
"""IRQ objects and semaphores: every case of the client passes, on one and
on four CPUs, with a GICv2 and with a GICv3; the UART's receive interrupt
is fed keys; the GICv3's MSIs reach threads."""

from zvboard import Board, build_path, cpu_cases, expect_cases_passed, run_cases

IRQ = build_path("test", "programs", "irq", "irq.elf")


# MSIs of QEMU's virt GICs: none on the GICv2, 512 with the GICv3's ITS.
MSIS = {2: 0, 3: 512}


def run(smp, gic):
    with Board(IRQ, smp=smp, gic=gic) as b:
        b.expect("IRQ: start\n")
        cpus = b.expect(r"IRQ: cpus (\d+), waiters on (\d+)\n", regex=True)
        assert int(cpus.group(1)) == smp, cpus.group(0)
        b.expect("IRQ: key 1?\n", timeout=60)
        b.send(b"a")
        b.expect("IRQ: key 2?\n")
        b.send(b"b")
        msis = b.expect(r"IRQ: msis (\d+)\n", regex=True)
        assert int(msis.group(1)) == MSIS[gic], msis.group(0)
        expect_cases_passed(b, "IRQ", least=30, timeout=60)
        b.expect_not("KERNEL")
        b.expect_not("Assertion")
        b.expect_not("Panic")


cpu_cases(run, (1, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
