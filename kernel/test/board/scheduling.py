#!/usr/bin/env python3
"""The kernel's execution core on the board: interrupt controller (GICv2,
GICv3 with its interrupt translation service), timer, FPU, the
kernel thread with its delay calibration, and the application CPUs coming
up into their idle threads, up to 16 of them with a GICv3."""

import re

from zvboard import Board, build_path, case, run_cases

SYSTEM = build_path("system.elf")
KOBJ = build_path("test", "programs", "kobj", "kobj.elf")


@case
def interrupt_controller_timer_and_fpu():
    with Board(SYSTEM) as b:
        b.expect("Hello from Startup::stage2\n")
        b.expect("GICv2\nNumber of IRQs available at this GIC: 288\n")
        b.expect("FPU: Initialize\nFPU0: Subarch: ")
        b.expect("ARM generic timer: freq=62500000 interval=62500 cnt=")


GICV3_LINES = "GICv3\nNumber of IRQs available at this GIC: 256\n"
REDIST_LINE = r"CPU0: GIC Redistributor at [0-9a-f]+ for 0x0\n"


@case
def interrupt_controller_gicv3_with_lpis_and_its():
    with Board(SYSTEM, gic=3) as b:
        b.expect(GICV3_LINES + "GIC: Supports up to 57344 LPIs, using 512.\n")
        b.expect(REDIST_LINE + r"ITS: [0-9a-f]+ rev=3 num_lpis=512 num_cols=16 num_devs=64 "
                 r"dev_bits=16\n", regex=True)
        b.expect("Calibrating timer loop... done.\n", timeout=120)
        b.expect_not("KERNEL")


@case
def kernel_thread_calibrates_and_idles():
    # The kernel thread becomes the idle thread once it has calibrated: the
    # scheduler object's idle time of CPU 0 grows while the only user
    # thread sleeps.
    with Board(KOBJ) as b:
        b.expect("Welcome to Zv/Zelkor!")
        b.expect("Calibrating timer loop... done.\n", timeout=120)
        b.expect("KO: send keys\n")         # the program reads them first
        b.send("zv!\r")
        b.expect(r"KT: idle time grows (ok|FAIL[^\n]*)\n", regex=True)
        b.expect_not("KT: idle time grows FAIL")


def all_cpus_online(n, gic=2):
    with Board(SYSTEM, smp=n, gic=gic) as b:
        banner = b.expect("Welcome to Zv/Zelkor!").end()
        # Every application CPU prints its identification once it idles,
        # each as one block of lines, before or after the boot CPU goes on
        # to calibrate.
        block = (r"Cache config: ON\nID_PFR\[01\]:  %s %s ID_\[DA\]FR0: %s %s\n"
                 r"ID_MMFR\[04\]: %s %s %s %s\n" % ((r"[0-9a-f]{8}",) * 8))
        b.expect(r"(?:.*?%s){%d}" % (block, n - 1), timeout=120, regex=True)
        b.expect("Calibrating timer loop... ", timeout=120, since=banner)
        for cpu in range(1, n):
            assert "FPU%d: Subarch: " % cpu in b.output
            if gic == 3:
                assert re.search(r"CPU%d: GIC Redistributor at [0-9a-f]+ for 0x[0-9a-f]+\n" % cpu,
                                 b.output), cpu
        b.expect_not("CPU allocation failed")


@case
def two_cpus_online():
    all_cpus_online(2)


@case
def four_cpus_online():
    all_cpus_online(4)


# A GICv3 reaches more CPUs than a GICv2's eight: all the kernel takes.
@case
def sixteen_cpus_online_gic3():
    all_cpus_online(16, gic=3)


@case
def escape_key_reaches_the_debugger_entry():
    # The system's kernel command line asks for serial escape: a lone ESC
    # on the console interrupts into the debugger.
    with Board(SYSTEM) as b:
        b.expect("SERIAL ESC: allocated IRQ 33 for serial uart\n")
        b.expect("Calibrating timer loop... done.\n", timeout=120)
        b.send("\x1b")
        b.expect("]: IRQ ENTRY\n")
        # The name of the thread that ran may stand before "jdb: ".
        b.expect("jdb: \x1b[m\x1b[K")


if __name__ == "__main__":
    run_cases()
