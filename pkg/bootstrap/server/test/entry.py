#!/usr/bin/env python3
"""The boot loader's entry: image start, relocation, __main, banner."""

import re
import subprocess
import time

from zvboard import DEFAULT_TIMEOUT, Board, build_path, case, make_image, run_cases

LINK = 0x41000000


def prog(name):
    return build_path("test", "programs", name + ".elf")


def expect_reboot(b):
    b.expect("\n\x1b[1mKey press reboots...\x1b[m")
    b.send("x")
    b.expect("Rebooting.")
    b.wait_exit()


def expect_banner(b):
    b.expect("\nZv Bootstrapper\n  Build: #")


def symbols(path, *names):
    out = subprocess.run(["arm-none-eabi-nm", path], check=True, capture_output=True,
                         text=True).stdout
    table = {n: int(a, 16) for a, _, n in (line.split() for line in out.splitlines()
                                           if len(line.split()) == 3)}
    return [table[n] for n in names]


def cpu_state(b, cpu):
    """CPU cpu's program counter and status register, from QEMU's monitor."""
    regs = b.monitor("human-monitor-command", **{"command-line": "info registers -a"})
    block = regs[regs.index("CPU#%d" % cpu):]
    pc = int(re.search(r"R15=([0-9a-f]{8})", block).group(1), 16)
    psr = int(re.search(r"PSR=([0-9a-f]{8})", block).group(1), 16)
    return pc, psr


PSR_IRQ_FIQ_MASKED = 0xc0


@case
def secondary_cpu_parks():
    # QEMU keeps CPU 1 powered off until PSCI starts it, so the test kernel
    # starts it at the boot loader's entry once it has its report out. It
    # must end in the parking loop with IRQ and FIQ masked, where it stays
    # for good, having printed nothing. (Entered in HYP mode, it stays in
    # HYP mode: the entry code's switch to supervisor mode is a plain mode
    # write, which HYP mode ignores.)
    park, park_end = symbols(build_path("pkg", "bootstrap", "server", "bootstrap.elf"),
                             "cpu_bootup_code_start", "cpu_bootup_code_end")
    img = make_image(["kernel:%s:zelkor -jdb_cmd=cpu1" % prog("test_kernel"),
                      "tessel0:%s:tessel0" % prog("test_tessel0"),
                      "roottask:%s:kiv" % prog("test_roottask")],
                     "bootstrap -modaddr 0x01100000")
    with Board(img, smp=2, monitor=True) as b:
        b.expect("\nTK: end\n")
        b.expect("TK: cpu1 on 0x0\n")
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            pc, psr = cpu_state(b, 1)
            if park <= pc < park_end and psr & PSR_IRQ_FIQ_MASKED == PSR_IRQ_FIQ_MASKED:
                break
            assert time.monotonic() < deadline, "CPU 1 at %#x, psr %#x" % (pc, psr)
            time.sleep(0.05)
        assert b.output.count("Zv Bootstrapper") == 1


@case
def unprocessed_image():
    with Board(build_path("pkg", "bootstrap", "server", "bootstrap.elf")) as b:
        b.expect("bootstrap ELF file post-processing did not run")
        expect_reboot(b)
        b.expect_not("Zv Bootstrapper")


def boot_flat(offset):
    with Board(build_path("test", "seven.bin"), load_at=LINK + offset) as b:
        expect_banner(b)
        expect_reboot(b)


@case
def loaded_above():
    boot_flat(0x100000)


@case
def loaded_below():
    boot_flat(-0x100000)


if __name__ == "__main__":
    run_cases()
