#!/usr/bin/env python3
"""The kernel's execution core on the board: interrupt controller, timer,
FPU, the kernel thread with its delay calibration, and the application
CPUs coming up into their idle threads."""

from zvboard import Board, build_path, case, run_cases

SYSTEM = build_path("system.elf")


@case
def interrupt_controller_timer_and_fpu():
    with Board(SYSTEM) as b:
        b.expect("Hello from Startup::stage2\n")
        b.expect("GICv2\nNumber of IRQs available at this GIC: 288\n")
        b.expect("FPU: Initialize\nFPU0: Subarch: ")
        b.expect("ARM generic timer: freq=62500000 interval=62500 cnt=")


@case
def kernel_thread_calibrates_and_idles():
    with Board(SYSTEM) as b:
        b.expect("Welcome to Zv/Zelkor!")
        b.expect("Calibrating timer loop... done.\n", timeout=120)


def all_cpus_online(n):
    with Board(SYSTEM, smp=n) as b:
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
        b.expect_not("CPU allocation failed")


@case
def two_cpus_online():
    all_cpus_online(2)


@case
def four_cpus_online():
    all_cpus_online(4)


@case
def escape_key_reaches_the_debugger_entry():
    # The system's kernel command line asks for serial escape: a lone ESC
    # on the console interrupts into the debugger's entry.
    with Board(SYSTEM) as b:
        b.expect("SERIAL ESC: allocated IRQ 33 for serial uart\n")
        b.expect("Calibrating timer loop... done.\n", timeout=120)
        b.send("\x1b")
        b.expect("No kernel debugger (entered for: IRQ ENTRY)")


if __name__ == "__main__":
    run_cases()
