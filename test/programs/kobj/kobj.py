#!/usr/bin/env python3
"""The kernel's initial objects from a user program: text through the
virtual log with "\\r\\n", keys typed on the console read back through it,
the interrupt controller's info for the GICv2 and the GICv3, the
scheduler's info, a thread moved to another CPU, idle times, and power off
ending QEMU."""

import re

from zvboard import Board, build_path, cpu_cases, run_cases

KOBJ = build_path("test", "programs", "kobj", "kobj.elf")


# Interrupts and MSIs of QEMU's virt GICs: the GICv2 has 32 private and 256
# shared interrupts, the GICv3 224 shared ones and LPIs for 512 MSIs.
ICU_INFO = {2: (288, 0), 3: (256, 512)}


def run(smp, gic):
    with Board(KOBJ, smp=smp, gic=gic) as b:
        b.expect("KO: start\n")
        icu = b.expect(r"KO: icu irqs (\d+) msis (\d+)\n", regex=True)
        assert (int(icu.group(1)), int(icu.group(2))) == ICU_INFO[gic], icu.group(0)
        # The log's line ends as the console writes them.
        b.expect("KO: vlog says hello\nKO: second line\n")
        assert b"KO: vlog says hello\r\nKO: second line\r\n" in b.raw
        # Typed after the program tried to mask the UART's interrupt.
        b.expect("KO: send keys\n")
        b.send("zv!\r")
        b.expect("KO: keys zv!\n")
        cpus = b.expect(r"KO: sched cpus 0x([0-9a-f]+)\n", regex=True)
        assert int(cpus.group(1), 16) == (1 << smp) - 1, cpus.group(0)
        if smp > 1:
            b.expect("KO: moved to cpu 1")
        done = b.expect(r"KO: done (\d+)/(\d+)\n", regex=True)
        fails = re.findall(r"KT: .* FAIL .*", b.output)
        assert not fails, "\n".join(fails)
        assert done.group(1) == done.group(2), done.group(0)
        b.expect("KO: power off\n")
        assert b.wait_exit(20) == 0
        b.expect_not("KO: FAIL")
        b.expect_not("KERNEL")


cpu_cases(run, (1, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
