#!/usr/bin/env python3
"""Boards with little RAM: the boot loader, the kernel, the root pager and
its client in the composition of the system image. Below the smallest RAM
the system runs on, the stage that runs out says so in one line and stops.

With 16 MB or less nothing runs at all: the boot loader's image is linked
at 0x41000000, behind the end of such a RAM, so the board loads none of it
and there is nothing that could speak."""

from zvboard import Board, build_path, case, make_image, run_cases

SMALLEST = "30M"


def image():
    src = build_path("tessel0", "server", "src")
    return make_image(["kernel:%s:zelkor -serial_esc" % build_path("kernel", "zelkor.elf"),
                       "tessel0:%s/tessel0.elf:tessel0" % src,
                       "roottask:%s/tessel0_client.elf:t0client" % src],
                      "bootstrap -modaddr 0x01100000")


def expect_boot_loader_stop(b, text):
    b.expect(text, regex=True)
    b.expect("\n\x1b[1mKey press reboots...\x1b[m")
    b.send("x")
    b.expect("Rebooting.")
    b.wait_exit()


@case
def boot_loader_stops():
    img = image()
    cases = [
        # The image reaches past the end of RAM.
        ("17M", r"\nfatal: the boot image \[41000000-[0-9a-f]+\] lies outside RAM: "
                r"the board has too little memory\n"),
        ("18M", r"\nfatal: the boot image \[41000000-[0-9a-f]+\] lies outside RAM: "
                r"the board has too little memory\n"),
        # It fits, but the modules have no room behind the module address.
        ("19M", r"\nfatal: could not find free RAM region for modules\n"),
    ]
    for mem, text in cases:
        with Board(img, mem=mem) as b:
            expect_boot_loader_stop(b, text)
            b.expect_not("Starting kernel")


@case
def client_stops_without_room():
    # The kernel takes its heap first, all it can get of 16 MB; the client
    # then finds no free 4 MB for its cases.
    img = image()
    for mem, heap_short in (("20M", True), ("24M", True), ("29M", False)):
        with Board(img, mem=mem) as b:
            b.expect("TESSEL0: Hello!\n")
            b.expect("KT: no free 4 MB of RAM for the cases\n")
            b.expect_not("KT: start")
            warned = "Kmem_alloc: cannot allocate sufficient kernel memory\n" in b.output
            assert warned == heap_short, (mem, warned)


@case
def smallest_board_runs_everything():
    with Board(image(), mem=SMALLEST) as b:
        done = b.expect(r"KT: done (\d+)/(\d+)\n", regex=True)
        assert done.group(1) == done.group(2), done.group(0)
        b.expect_not("Warning")


if __name__ == "__main__":
    run_cases()
