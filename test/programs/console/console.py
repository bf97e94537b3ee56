#!/usr/bin/env python3
"""The console under several CPUs. A user line written in pieces never
shares a line with the kernel's warnings printed on other CPUs at the same
time: every line is the one or the other, and every user line comes whole
(a piece cut off by the kernel comes again with the rest). On the way out
(the debugger's exit command) the kernel stops the other CPUs before its
question: nothing of them follows it."""

import re
import time

from zvboard import Board, build_path, cpu_cases, run_cases

CONSOLE = build_path("test", "programs", "console", "console.elf")
LINES = 2000
WARNING = re.compile(r"\x1b\[31mKERNEL\x1b\[m: Warning: nothing mapped: \(Mem_space\) from "
                     r"\[0x[0-9a-f]+\]: [0-9a-f]+ size: [0-9a-f]+ to \[0x[0-9a-f]+\]$")
WHOLE = re.compile(r"CON: w (\d+) end$")
PIECES = re.compile(r"CON: w (\d+)?$")
PROMPT = "\x1b[32mjdb: \x1b[m\x1b[K"


def run(smp, gic):
    with Board(CONSOLE, smp=smp, gic=gic) as b:
        b.expect("CON: start, %d cpus\n" % smp, timeout=30)
        done = b.expect("CON: lines done\n", timeout=120)
        seen = []
        for line in b.output[:done.start()].split("\n"):
            if "CON: w" in line or "nothing mapped" in line:
                assert not ("CON:" in line and "KERNEL" in line), "mixed line %r" % line
            m = WHOLE.match(line)
            if m:
                seen.append(int(m.group(1)))
            elif line.startswith("CON: w"):
                # Pieces that the kernel cut off: they come again whole.
                assert PIECES.match(line), "broken line %r" % line
            elif "nothing mapped" in line:
                assert WARNING.match(line), "broken warning %r" % line
        assert seen == list(range(LINES)), "user lines lost or broken"

        # Everything still prints; the escape key enters the debugger,
        # whose exit command ends the kernel.
        b.expect("CON: tick ")
        b.send("\x1b")
        b.expect(PROMPT)
        b.send("^")
        b.expect("\nReturn reboots")
        end = len(b.output)
        time.sleep(1.5)
        after = b.output[end:]
        assert "CON:" not in after and "Warning" not in after, \
            "other CPUs still run: %r" % after[:300]


cpu_cases(run, (2, 4))


if __name__ == "__main__":
    run_cases()
