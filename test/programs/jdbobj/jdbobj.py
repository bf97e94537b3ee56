#!/usr/bin/env python3
"""The kernel's debugger object from a user program: prints on the kernel
console, the requests it refuses, debug IDs, names in the object list and
their pool of 292 records, threads on every CPU naming objects at once,
the program's stops in the debugger, each left with "g", and its trace
dumps with the debugger in short and in long mode."""

import re

from zvboard import Board, build_path, cpu_cases, expect_gzip_file, run_cases

JDBOBJ = build_path("test", "programs", "jdbobj", "jdbobj.elf")
PROMPT = "jdb: \x1b[m\x1b[K"
LONG_PROMPT = "jdb# \x1b[m\x1b[K"
LEFT = "\x1b[127;1H"


def stop(b, message, prompt=PROMPT):
    """The program's stop in the debugger: its entry line, the prompt."""
    b.expect(r"    CPU \d+ \[[0-9a-f]{8}\]: %s\n" % re.escape(message), regex=True)
    b.expect(prompt)


def run(smp, gic):
    with Board(JDBOBJ, smp=smp, gic=gic) as b:
        b.expect("KJ: start\n")
        # The kernel's text never goes on in a line of the program's log:
        # the log's "]" starts a line of its own.
        b.expect("KJ: prints [\ndeadbeef45678567867878" "1234!abcd5678\n]\n")
        thread = b.expect(r"KJ: thread id 0x([0-9a-f]+)\n", regex=True).group(1)

        b.expect("KJ: stop user\n")
        stop(b, "user")
        # The names given so far: the program's thread, the racers' objects.
        b.send("Q")
        b.expect("<Space>=mode <Tab>=link <CR>=select /=filter")
        lines = b.screen().text().split("\n")
        assert any(re.match(r" *%x [0-9a-f]{8} \[Thread\] \{jdbobj-main     \} " % int(thread, 16), l)
                   for l in lines), b.screen().text()
        b.send("\x1b")
        b.expect(PROMPT)
        b.send("g")
        b.expect(LEFT)

        b.expect("KJ: stop with text\n")
        stop(b, 'user "hello jdb"')
        b.send("g")
        b.expect(LEFT)
        # The commands behind "*#" ran without a stop.
        b.expect("KJ: stop with *#\n")
        stop(b, 'user "*#"')
        b.send("Ji")
        b.expect("Screen dimensions: 80x30 Cols: 9\n")
        b.expect(PROMPT)
        b.send("g")
        # The trace dump in either mode, which each stop after it still has.
        for mode, prompt, switch in (("short", PROMPT, ("*", LONG_PROMPT)),
                                     ("long", LONG_PROMPT, ("mode\r", PROMPT))):
            b.expect("KJ: dump in %s mode\n" % mode)
            dump = expect_gzip_file(b)
            # The program's trace text.
            assert re.search(r' ke: +[0-9a-f]{4} "jdb!" @ [0-9a-f]{8} ', dump), dump
            stop(b, "user", prompt)
            b.send(switch[0])
            b.expect(switch[1])
            b.send("g" if switch[1] == PROMPT else "go\r")
        done = b.expect(r"KJ: done (\d+)/(\d+)\n", regex=True)
        fails = re.findall(r"KT: .* FAIL .*", b.output)
        assert not fails, "\n".join(fails)
        assert done.group(1) == done.group(2), done.group(0)
        assert b.output.count("Trap in JDB") == 0


cpu_cases(run, (1, 4))


if __name__ == "__main__":
    run_cases()
