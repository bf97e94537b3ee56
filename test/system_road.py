#!/usr/bin/env python3
"""The system image as "make run" boots it: the boot loader, the kernel,
the root pager and the root task, which starts the runtime stand-in for
the init program "rom/vek" with its script; the stand-in's lines come
through its tagged log, and kiv reports its exit. The benchmark reads the
stand-in's first line under "-icount shift=0": guest instructions from the
board's reset to the first program's first line."""

import os
import re

from zvboard import Board, build_path, case, cpu_cases, kernel_warnings, run_cases

SYSTEM = build_path("system.elf")
PAYLOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "payload")
# Linux 6.1 reaches its init after about 1.2 G on this board.
BOOT_TARGET = 20 * 1000 * 1000

FIRST_LINE = r"\x1b\[32mvek     \| orvu: (\d+) ns after the board's reset\x1b\[0m\n"
EXIT = r"KIV: task ([0-9a-f]+) exited with (\d+)\n"


def tagged(text, open_end=False):
    """A line of the stand-in as a regular expression."""
    return re.escape("\x1b[32mvek     | " + text) + ("[^\n]*" if open_end else "") \
        + re.escape("\x1b[0m\n")


def file_lines(name):
    with open(os.path.join(PAYLOAD, name)) as f:
        text = f.read()
    return (tagged("orvu: rom/%s, %d bytes:" % (name, len(text)))
            + "".join(tagged("  " + line) for line in text.splitlines()))


def road(smp, gic):
    with Board(SYSTEM, smp=smp, gic=gic) as b:
        # The first CPU's lines, in their order.
        for line in ("Zv Bootstrapper\n", "  Starting kernel zelkor at ",
                     "Welcome to Zv/Zelkor!", "TESSEL0: Hello!\n", "KIV: Hello world\n",
                     "KIV: cmdline: kiv rom/hello-2.cfg\n",
                     "KIV: Starting: rom/vek rom/hello-2.cfg\n", "KIV: loading 'rom/vek'\n"):
            b.expect(line, timeout=120)
        start = b.expect(FIRST_LINE, regex=True).start()
        done = b.expect(EXIT, regex=True, since=start)
        # The stand-in's lines, which kiv writes whole and in their order;
        # lines of other CPUs may stand between them. The last part of a
        # line that varies is left open.
        out = "".join(re.findall(r"\x1b\[32mvek     \|[^\n]*\n", b.output[start:done.end()]))
        expected = [
            tagged("orvu: argc 2: 'rom/vek' 'rom/hello-2.cfg'"),
            tagged("orvu: aux: page size 4096, kip 0xaffff000, debug mask 0x2, "
                   "loader flags 0x0"),
            tagged("orvu: env: parent 0x13000, region map 0x10000, allocator 0x11000, "
                   "log 0x5000, thread 0x3000, factory 0x2000, scheduler 0x7000"),
            tagged("orvu: utcb area 0xb3000000/13, free utcb 0xb3000200, free slot 0x1c"),
            tagged("orvu: kernel info page: platform arm_virt, clock ", open_end=True),
            tagged("orvu: named: ", open_end=True),
            tagged("orvu: heap: 4 of 4 pages good at ", open_end=True),
            file_lines("vek"),
            file_lines("hello-2.cfg"),
            tagged("orvu: exit 2"),
        ]
        at = 0
        for e in expected:
            m = re.compile(e).search(out, at)
            assert m, "missing %r" % e
            at = m.end()
        named = re.search(r"orvu: named:((?: \S+=0x[0-9a-f]+)+)", out).group(1).split()
        assert {n.split("=")[0] for n in named} >= {"rom", "rwfs", "mem", "log", "kip",
                                                     "tessel0", "icu"}, named
        assert done.group(2) == "2", done.group(0)
        assert not kernel_warnings(b.output), kernel_warnings(b.output)
        for bad in ("FATAL", "unhandled", "Assertion"):
            b.expect_not(bad)


cpu_cases(road, (1, 4))


@case
def boot_to_first_line():
    # One guest instruction per nanosecond of virtual time. Without sleep
    # virtual time never waits for the host's clock, so the figure is the
    # same on every run; nothing idles on the way to the first line.
    with Board(SYSTEM, extra=["-icount", "shift=0,sleep=off"]) as b:
        ns = int(b.expect(FIRST_LINE, regex=True, timeout=240).group(1))
        b.expect(EXIT, regex=True)
    print("BENCH: boot to the first program's first line %d insns" % ns)
    print("BENCH: target boot <= %d insns: %s (%d)"
          % (BOOT_TARGET, "met" if ns <= BOOT_TARGET else "MISSED", ns))


if __name__ == "__main__":
    run_cases()
