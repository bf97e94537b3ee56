#!/usr/bin/env python3
"""The boot loader's entry: image start, relocation, __main, banner."""

from zvboard import Board, build_path, case, run_cases

LINK = 0x41000000


def expect_reboot(b):
    b.expect("\n\x1b[1mKey press reboots...\x1b[m")
    b.send("x")
    b.expect("Rebooting.")
    b.wait_exit()


def expect_banner(b):
    b.expect("\nZv Bootstrapper\n  Build: #")


@case
def banner_smp2():
    # The second CPU parks; only the boot CPU prints.
    with Board(build_path("test", "seven.elf"), smp=2) as b:
        expect_banner(b)
        expect_reboot(b)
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
