#!/usr/bin/env python3
"""Kernel start-up on the board: the real boot loader and kernel, test
programs in the root pager's and root task's slots."""

import subprocess

from zvboard import Board, build_path, case, make_image, run_cases, tmp_path

SYSTEM = build_path("system.elf")


def expect_stage2(b):
    b.expect("  Starting kernel zelkor at ")
    b.expect("\nHello from Startup::stage2\n")


@case
def stage2_and_banner():
    with Board(SYSTEM) as b:
        expect_stage2(b)
        b.expect("Detecting PSCI ...\nDetected PSCI v")
        b.expect("PSCI: CPU_SUSPEND format ")
        b.expect("PSCI: TOS: ")
        b.expect("\x1b[1;32mWelcome to Zv/Zelkor!\n\x1b[32mZv/Zelkor microkernel on arm\n")
        b.expect("\x1b[0m\n")


@case
def kernel_memory_from_the_info_page():
    # The heap comes from the top of RAM for every size of RAM.
    for mem in ("256M", "1G", "2G"):
        with Board(SYSTEM, mem=mem) as b:
            expect_stage2(b)
            b.expect("Welcome to Zv/Zelkor!")
            b.expect_not("Warning")


@case
def panic_without_kernel_memory():
    # 2 MB of RAM hold the kernel (without its debug information) but
    # leaves no 2 MB block for its heap; 6 MB hold the kernel, the root
    # pager and its client, each in a 2 MB block of its own, and nothing
    # more. Either is a panic before anything runs out, the reboot
    # question, and the reset ends QEMU.
    kernel = tmp_path("zelkor-stripped.elf")
    subprocess.run(["arm-none-eabi-strip", "-g", "-o", kernel, build_path("kernel", "zelkor.elf")],
                   check=True)
    programs = ["tessel0:%s:tessel0" % build_path("tessel0", "server", "src", "tessel0.elf"),
                "roottask:%s:t0client" % build_path("tessel0", "server", "src",
                                                    "tessel0_client.elf")]
    cases = [
        (["kernel:%s:zelkor" % kernel], "bootstrap -mem=2M@0x40000000 -modaddr 0x00100000"),
        (["kernel:%s:zelkor" % kernel] + programs,
         "bootstrap -mem=6M@0x40000000 -modaddr 0x00100000"),
    ]
    for mods, cmdline in cases:
        with Board(make_image(mods, cmdline)) as b:
            expect_stage2(b)
            b.expect("\x1b[1mPanic: Kmem_alloc: No kernel memory available (0)\n")
            b.expect("\nPress any key to reboot.\n")
            b.send("x")
            b.expect("\x1b[1mRebooting.\x1b[m\n")
            b.wait_exit()
            b.expect_not("Warning")


@case
def kernel_faults_dump():
    cases = [
        ("undef", r"KERNEL0: Undefined instruction fault at lr=[0-9a-f]+ pc=(f0[0-9a-f]+) hsr=",
         r"EXCEPTION: \(00\) undef insn"),
        ("dabt", r"KERNEL0: Data abort: pc=(f0[0-9a-f]+) pfa=effff000 hsr=",
         r"EXCEPTION: \(25\) data abt \(kernel\) pfa=effff000"),
    ]
    for what, line, exc in cases:
        img = make_image(["kernel:%s:zelkor -jdb_cmd=%s" % (build_path("kernel", "test", "board",
                                                                        "zelkor_faults.elf"), what)],
                         "bootstrap -modaddr 0x01100000")
        with Board(img) as b:
            b.expect("Welcome to Zv/Zelkor!")
            pc = b.expect(line, regex=True).group(1)
            b.expect(exc, regex=True)
            b.expect(r"R\[0\]: ([0-9a-f]{8} ?){4} ([0-9a-f]{8} ?){4}\nR\[8\]: ", regex=True)
            b.expect("Data around PC at 0x%s:\n" % pc)
            b.expect("->0x%s: " % pc)
            b.expect("]: In-kernel fault\n")
            # Leaving the debugger ends the run.
            b.expect("\x1b[32mjdb: \x1b[m\x1b[K")
            b.send("g")
            # The exit question's "k" enters the debugger once more.
            b.expect("\nReturn reboots")
            b.send("k")
            b.expect("]: _exit\n")
            b.expect("\x1b[32mjdb: \x1b[m\x1b[K")
            b.send("g")
            b.expect("\nReturn reboots")
            b.send("\r")
            b.expect("Rebooting...")
            b.wait_exit()


@case
def identity_map_reaches_the_end_of_unaligned_ram():
    # RAM from 0x40100000 to 0x500fffff: stepping by 2 MB from the unaligned
    # start never lands in the last block.
    img = make_image(["kernel:%s:zelkor -jdb_cmd=touch" % build_path("kernel", "test", "board",
                                                                   "zelkor_faults.elf")],
                     "bootstrap -mem=1M@0x40000000 -mem=0x10000000@0x40100000 -modaddr 0x01100000")
    with Board(img, mem="512M") as b:
        b.expect("Welcome to Zv/Zelkor!")
        b.expect("touched 500fffff: ")
        b.expect_not("Data abort")


if __name__ == "__main__":
    run_cases()
