#!/usr/bin/env python3
"""Boards with little RAM and the system image. Below the smallest RAM the
system runs on, the stage that runs out says so in one line and stops.

With 16 MB or less nothing runs at all: the boot loader's image is linked
at 0x41000000, behind the end of such a RAM, so the board loads none of it
and there is nothing that could speak."""

from zvboard import Board, build_path, case, run_cases, zvimage

SYSTEM = build_path("system.elf")
SMALLEST = "18M"
RAM_BASE = 0x40000000


def image_end():
    """The first byte behind the boot image as the board loads it: the
    sizes below follow it, as the image grows with its programs."""
    with open(SYSTEM, "rb") as f:
        elf = zvimage.Elf(f.read())
    return max(ph[3] + ph[5] for ph in elf.loads())


@case
def boot_loader_stops():
    outside = (r"\nfatal: the boot image \[41000000-[0-9a-f]+\] lies outside RAM: "
               r"the board has too little memory\n")
    end_kb = (image_end() - RAM_BASE) >> 10
    cases = [
        # The image reaches past the end of RAM.
        ("%dK" % ((end_kb - 64) & ~63), outside),
        # It fits, but the modules have no room behind the module address.
        ("%dK" % ((end_kb + 64) & ~63), r"\nfatal: could not find free RAM region for modules\n"),
    ]
    for mem, text in cases:
        with Board(SYSTEM, mem=mem) as b:
            b.expect(text, regex=True)
            b.expect("\n\x1b[1mKey press reboots...\x1b[m")
            b.send("x")
            b.expect("Rebooting.")
            b.wait_exit()
            b.expect_not("Starting kernel")


@case
def smallest_board_runs_the_system():
    # The kernel gets less than its 16 MB heap and says so, and the root
    # task still takes what is left, starts the init program and sees it
    # exit.
    with Board(SYSTEM, mem=SMALLEST) as b:
        b.expect("\x1b[31mKERNEL\x1b[m: Warning: Kmem_alloc: cannot allocate sufficient "
                 "kernel memory\n")
        b.expect("TESSEL0: Hello!\n")
        b.expect("KIV: Starting: rom/vek rom/hello-2.cfg\n")
        b.expect(r"KIV: task [0-9a-f]+ exited with 2\n", regex=True)
        b.expect_not("Panic")
        b.expect_not("Out of memory")


if __name__ == "__main__":
    run_cases()
