#!/usr/bin/env python3
"""The kernel debugger on a program it looks at (jdbtarget_client.cc):
a breakpoint on its function and a watchpoint on its variable, each
firing once and entering the debugger on the CPU that ran into it; a word
of the program edited in the memory dump; the mapping tree of a page that
is mapped into three tasks; the page tables; the kernel information
sub-commands and the debug units of QEMU's cortex-a15."""

import contextlib
import re

from zvboard import Board, build_path, case, expect_gzip_file, make_image, run_cases

IMAGE = build_path("test", "programs", "jdbtarget", "jdbtarget.elf")
SHARED_AT = 0x40600000        # the program's shared page in tasks B and C
PROMPT = "\x1b[32mjdb: \x1b[m\x1b[K"


@contextlib.contextmanager
def running(smp):
    """The program once it runs, and the addresses it reports."""
    with Board(IMAGE, smp=smp) as b:
        m = b.expect(r"JDBT: function 0x([0-9a-f]+) variable 0x([0-9a-f]+) word 0x([0-9a-f]+) "
                     r"page 0x([0-9a-f]+) worker on (\d+)\n", regex=True, timeout=120)
        b.expect("JDBT: calls")
        yield b, {k: int(v, 16) for k, v in zip(("function", "variable", "word", "page", "cpu"),
                                                m.groups())}


def command(b, keys, until=PROMPT):
    b.send(keys)
    return b.expect(until)


def between(b, keys, until=PROMPT):
    """What the keys print up to the next prompt."""
    start = len(b.output)
    b.send(keys)
    m = b.expect(until, since=start)
    return b.output[start:m.start()]


def enter(b):
    b.send("\x1b")
    b.expect(PROMPT)


def calls_go_on(b, n=3):
    """The program runs on: n more reports of its calls."""
    for _ in range(n):
        b.expect("JDBT: calls")


def fires_once(set_keys, listed, hit, disabled):
    with running(2) as (b, a):
        assert a["cpu"] == 1, a
        enter(b)
        out = command(b, set_keys(a))
        assert re.search(listed(a), b.output), b.output[-500:]
        command(b, "g", "\n")
        # The worker's CPU stops first; CPU 0 follows.
        line = b.expect(r"    CPU 1 \[([0-9a-f]{8})\]: ([^\n]*)\n", regex=True)
        b.expect(PROMPT)
        assert re.fullmatch(hit(a), line.group(2)), line.group(0)
        command(b, "bl")
        assert disabled in b.output, b.output[-800:]
        command(b, "g", "\n")
        calls_go_on(b)
        assert len(re.findall(r"\]: Break", b.output)) == 1, b.output[-2000:]
        return line, a


@case
def breakpoint_fires_once_on_the_cpu_that_hit():
    line, a = fires_once(lambda a: "bi%08x" % a["function"],
                         lambda a: r"\nB#0: addr=%08x type=0 LBN=0 mask=0\n" % a["function"],
                         lambda a: "Break", "\nB#0: disabled\n")
    # Stopped at the function's first instruction.
    assert int(line.group(1), 16) == a["function"], line.group(0)


@case
def watchpoint_fires_once_on_the_cpu_that_hit():
    fires_once(lambda a: "bw%08x4" % a["variable"],
               lambda a: r"\nW#0: addr=%08x type=wr bas=len:4 priv= WT=0 LBN=0 mask=0\n" % a["variable"],
               # The value before the write.
               lambda a: r"Break on wr at %x \[[0-9a-f]+\]" % a["variable"], "\nW#0: disabled\n")


@case
def memory_edit_reaches_the_program():
    with running(1) as (b, a):
        enter(b)
        # The program runs 1:1: its word in physical memory.
        b.send("dp%08x" % a["word"])
        b.expect("dump: \x1b[md<%08x> physical" % a["word"])
        s = b.screen()
        assert s.line(1).startswith("%08x:" % (a["word"] & ~31)), s.text()
        b.send("e")
        b.expect("edit <%08x> = 11111111" % a["word"])
        b.send("cafe1234")
        b.expect("cafe1234")
        # The rows from the first address's to the last's (one), to the gzip
        # console, uuencoded.
        b.send("D%08x%08x" % (a["word"], a["word"] + 0x20))
        text = expect_gzip_file(b)
        assert text.split("\n")[0].startswith("%08x:cafe1234 " % a["word"]), text
        assert len(text.split("\n")) == 2, text
        # Escape leaves the dump (clearing the prompt line), a second one
        # the address prompt.
        command(b, "\x1b", "\x1b[25;6H\x1b[K")
        command(b, "\x1b")
        command(b, "g", "\n")
        b.expect("JDBT: word now 0xcafe1234\n")


@case
def frame_mapped_into_three_tasks():
    with running(1) as (b, a):
        enter(b)
        b.send("m%05x" % (a["page"] >> 12))
        b.expect("mapdb[m]: ")
        b.expect("\x1b[25;10H")
        s = b.screen()
        text = s.text()
        assert s.line(1) == "Phys frame %012x" % a["page"], text
        nodes = re.findall(r"\d+: [0-9a-f]+  va=([0-9a-f]{12})  task=([0-9a-f]+)  depth=(\w+)", text)
        assert [(int(va, 16), d) for va, t, d in nodes] == \
            [(a["page"], "root"), (SHARED_AT, "1"), (SHARED_AT, "2")], text
        assert len({t for va, t, d in nodes}) == 3, text
        # Through the submaps of the 1 GB and the 2 MB frame that hold it.
        heads = re.findall(r" mapping tree for (\w+)-page ([0-9a-f]{12}) of task", text)
        assert heads == [("1G", "%012x" % (a["page"] & ~0x3fffffff)),
                         ("2M", "%012x" % (a["page"] & ~0x1fffff)), ("4K", "%012x" % a["page"])], text
        command(b, "\x1b")


SUBCOMMANDS = ["  kb   Benchmark privileged instructions", "  kc   CPU features",
               "  kf   Kernel Interface Page (KIP)", "  ki   Miscellaneous info",
               "  km   kmem_alloc::debug_dump", "  ks   Kernel Data Info"]


@case
def kernel_information():
    with running(2) as (b, a):
        enter(b)
        assert between(b, "kh").split("\n")[1:-2] == SUBCOMMANDS
        kip = between(b, "kf")
        assert "\nKIP @ 0xf0002000\nmagic: Zv\xe6K  version: 0x87034444\n" in kip, kip
        assert re.search(r"\nroot_ip:   40500000 root_sp:   00000000\nMemory \(max 64 descriptors\):\n"
                         r"  1:phys \[0000000040000000-0000000050000000\] Conventional\n", kip), kip
        assert "\nKernel features: abiver:3 armv6plus arm:hyp kip_syscalls jdb\n" in kip, kip
        misc = between(b, "ki")
        assert re.search(r"\nclck: 00000000\.[0-9a-f]{8}\npdir: f[0-9a-f]{7}\n\nPercpu statistics\n"
                         r"CPU 0:\n  SErrors: 0\nCPU 1:\n  SErrors: 0\n", misc), misc
        kmem = between(b, "km")
        assert re.search(r"\nUsed \d+KB out of 16384KB of Kmem\n", kmem), kmem
        assert "fixed size: " in kmem, kmem
        offsets = between(b, "ks").split("\n")
        assert offsets[2] == "Percpu offsets:" and offsets[3] == "   0: 00000000", offsets
        assert offsets[5:19] == ["  %2u: ffffffff" % n for n in range(2, 16)], offsets
        # The UART's receive interrupt (the escape key) is in use.
        assert "\nSerial IRQ enabled, cannot perform MP benchmark\n" in between(b, "kb")
        regs = between(b, "kc").split("\n")
        # QEMU's cortex-a15, r4p0.
        assert regs[1:3] == [" " * 47 + ": 414fc0f0", " " * 47 + ": 8444c004"], regs
        listed = [l for l in regs if re.fullmatch(r"[A-Z][^:]*: +([0-9a-f]{8}|-{8})", l)]
        assert len(listed) == 74 and listed[0] == "Main ID:" + " " * 39 + "414fc0f0", listed
        assert all(len(l) == 47 + 8 for l in listed), listed
        assert "Secure Configuration Register:" + " " * 17 + "--------" in listed, listed


@case
def ipi_benchmark_on_four_cpus():
    # Without the UART's interrupt: stopped by "-wait" before the tasks.
    image = make_image(["kernel:%s:zelkor -wait" % build_path("kernel", "zelkor.elf"),
                        "tessel0:%s:tessel0" % build_path("test", "programs", "ktest",
                                                          "ktest_pager.elf"),
                        "roottask:%s:jdbtarget" % build_path("test", "programs", "jdbtarget",
                                                             "jdbtarget_client.elf")],
                       "bootstrap -modaddr 0x01100000")
    with Board(image, smp=4) as b:
        b.expect(PROMPT, timeout=120)
        # The other CPUs come up beside the stop and are called in.
        for _ in range(100):
            if len(between(b, "bI").split("\n")) == 6:
                break
        rows = between(b, "kb").split("\n")[2:6]
        assert len(rows) == 4, rows
        for i, row in enumerate(rows):
            cells = re.fullmatch(r"l %d: (( [ \d]\d:[ \d]{7}[\dX]){4})" % i, row)
            assert cells, rows
            for j, cell in enumerate(re.findall(r" ([ \d]\d):([ \dX]{8})", cells.group(1))):
                assert int(cell[0]) == j and (cell[1].strip() == "X") == (i == j), rows
        assert "Counter mismatch" not in b.output
        command(b, "g", "JDBT: calls")


@case
def debug_units_of_all_cpus():
    with running(4) as (b, a):
        enter(b)
        info = between(b, "bI").split("\n")[1:-1]
        assert sorted(info) == ['pCPU%d: Watchpoints=4 Breakpoints=6 Ctx_cmp=2 "v7.1" variant=2 rev=1'
                                % n for n in range(4)], info


@case
def kernel_page_tables_in_their_own_format():
    with running(1) as (b, a):
        enter(b)
        b.send("p\r")
        b.expect("\x1b[25;1H")
        b.expect("<level=0> <00000000> task D:")
        top = b.screen()
        assert re.fullmatch(r"f[0-9a-f]{7}:( +[0-9a-f]+-P-){4}", top.line(1)), top.text()
        # The second gigabyte: RAM in 2 MB blocks of normal, writable memory.
        b.send("l\r")
        b.expect("<level=1> <40000000> task D:")
        s = b.screen()
        assert s.line(1)[9:] == "".join("%16s " % ("%x-Mw" % f) for f in
                                        (0x40000, 0x40200, 0x40400, 0x40600)).rstrip(), s.text()
        # Home goes back up, escape leaves.
        b.send("\x1b[1~")
        b.expect("<level=0> <40000000> task D:")
        command(b, "\x1b")


def task_ids(b, a):
    """The debug IDs of the program's task and of tasks B and C, from the
    mapping tree of the page they share."""
    command(b, "m%05x" % (a["page"] >> 12), "\x1b[25;10H")
    ids = re.findall(r"va=[0-9a-f]{12}  task=([0-9a-f]+)", b.screen().text())
    command(b, "\x1b")
    return ids


@case
def task_page_tables_and_memory():
    with running(1) as (b, a):
        enter(b)
        client, task_b, task_c = task_ids(b, a)
        # Task B's stage-2 tables: the second gigabyte, its fourth 2 MB, the
        # shared page in normal memory, writable and executable.
        b.send("p%s\r" % task_b)
        b.expect("<level=0> <00000000> task D:%s " % task_b)
        b.send("l\r")
        b.expect("<level=1> <40000000> task D:%s " % task_b)
        b.send("lll\r")
        b.expect("<level=2> <40600000> task D:%s " % task_b)
        s = b.screen()
        assert s.line(1)[9:26] == "%16s " % ("%x-pw" % (a["page"] >> 12)), s.text()
        # Return on the page: its memory, in B's space.
        b.send("\r")
        b.expect("d<40600000> task D:%s " % task_b)
        assert b.screen().line(1).startswith("40600000:005ba4ed "), b.screen().text()
        # Escape goes back one view at a time.
        for level in (2, 1, 0):
            command(b, "\x1b", "<level=%d>" % level)
        command(b, "\x1b")
        # The same page through the address prompt in task C's space.
        b.send("dt%s\r40600000" % task_c)
        b.expect("d<40600000> task D:%s " % task_c)
        assert b.screen().line(1).startswith("40600000:005ba4ed "), b.screen().text()
        command(b, "\x1b", "\x1b[25;6H\x1b[K")
        command(b, "\x1b")
        # Object 0, the root factory, is not a task.
        out = between(b, "dt0\r")
        assert "\x1b[Kd task=0 invalid task" in out, repr(out[-200:])


@case
def objects_and_their_slots_dumped():
    with running(1) as (b, a):
        enter(b)
        client, task_b, task_c = task_ids(b, a)
        command(b, "*", "\x1b[32mjdb# \x1b[m\x1b[K")
        b.send("dumpmapdbobjs abc\r")
        start = b.expect("\n@@ IntrospectionTesting @< BLOCK DUMP\ndump format version number: 0\n"
                         "user space tag: abc\n").end()
        body = expect_gzip_file(b, since=start - 1)
        b.expect("\nend\n@@ IntrospectionTesting BLOCK >@\n", since=start)
        lines = body.replace("\r\n", "\n").split("\n")[:-1]
        objects = [l for l in lines if not l.startswith("\t")]
        assert all(re.search(r" ref_cnt=-?\d+$", l) for l in objects), objects
        # Task B: one slot, in the program's task.
        task = re.compile(r" +%s [0-9a-f]{8} \[\x1b\[31mTask" % task_b)
        b_line = [i for i, l in enumerate(lines) if task.match(l)]
        assert len(b_line) == 1, lines
        slot = lines[b_line[0] + 1]
        slot_rx = (r"[0-9a-f]{8}\[C:21\]: space=D:%s rights=[0-9a-f]+ flags=[0-9a-f]+ "
                   r"obj=0x[0-9a-f]+" % client)
        assert re.fullmatch("\t" + slot_rx, slot), slot
        # The same slot from the object list: "m" on task B.
        command(b, "mode\r")
        b.send("Q")
        b.expect("Objs: ")
        b.send("j" * [l for l in objects].index(lines[b_line[0]]))
        b.send("m")
        b.expect(r" mapping tree for object D:%s \(0x[0-9a-f]+\) ref_cnt=1\x1b\[K\n  %s\x1b\[K\n"
                 % (task_b, slot_rx), regex=True)
        b.send(" ")
        b.expect("Objs: ")
        command(b, "\x1b")


if __name__ == "__main__":
    run_cases()
