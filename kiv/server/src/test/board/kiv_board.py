#!/usr/bin/env python3
"""The root task on the board: the real boot loader, kernel, tessel0 and
kiv; the kiv test client in the place of the per-task runtime."""

import re
import subprocess

from zvboard import (Board, bench_figures, build_path, case, kernel_warnings, make_image,
                     run_cases)

KERNEL = build_path("kernel", "zelkor.elf")
TESSEL0 = build_path("tessel0", "server", "src", "tessel0.elf")
KIV = build_path("kiv", "server", "src", "kiv.elf")
CLIENT = build_path("kiv", "server", "src", "kiv_client.elf")
MEM_CLIENT = build_path("kiv", "server", "src", "kiv_mem_client.elf")
RM_CLIENT = build_path("kiv", "server", "src", "rm_client.elf")
RM_BENCH = build_path("kiv", "server", "src", "rm_bench.elf")
HOSTILE = build_path("kiv", "server", "src", "kiv_hostile.elf")

TEXT_TARGET = 256 * 1024
# The first write of a page of a page-by-page dataspace, in guest
# instructions; Linux 6.1 serves anonymous memory on this board in 3434.
FIRST_TOUCH_TARGET = 5000

FATAL_END = "KIV: is terminating with 127, very bad......\n"


def image(cmdline, runtime=None):
    mods = ["kernel:%s:zelkor -serial_esc" % KERNEL,
            "tessel0:%s:tessel0" % TESSEL0,
            "roottask:%s:%s" % (KIV, cmdline)]
    if runtime:
        mods.append("0:%s:rom/orvu" % runtime)
    return make_image(mods, "bootstrap -modaddr 0x01100000")


def memory_lines(b):
    """The free memory, the RAM range and the page array, checked against
    each other."""
    free = int(b.expect(r"KIV: found (\d+) KByte free memory\n", regex=True).group(1))
    m = b.expect(r"KIV: found RAM from ([0-9a-f]+) to ([0-9a-f]+)\n", regex=True)
    lo, hi = int(m.group(1), 16), int(m.group(2), 16)
    m = b.expect(r"KIV: allocated (\d+) KByte for the page array @0x([0-9a-f]+)\n", regex=True)
    array_kb, array = int(m.group(1)), int(m.group(2), 16)
    assert array_kb == (hi - lo) // 4096 * 4 // 1024, (array_kb, hex(lo), hex(hi))
    assert lo <= array < hi and array % 8 == 0, hex(array)
    assert free * 1024 <= hi - lo, (free, hex(lo), hex(hi))
    return free, lo, hi


@case
def startup():
    with Board(image("kiv rom/hello-2.cfg")) as b:
        b.expect("TESSEL0: Dump of all resource maps\n")
        b.expect("KIV: Hello world\n")
        memory_lines(b)
        b.expect("KIV: virtual user address space [0-ffffffff]\n")
        rom = b.expect(r"KIV: rom name space cap -> \[C:([0-9a-f]+)\]\n", regex=True)
        rwfs = b.expect(r"KIV: rwfs name space cap -> \[C:([0-9a-f]+)\]\n", regex=True)
        assert int(rom.group(1), 16) >= 0x101000 and rwfs.group(1) != rom.group(1)
        b.expect("KIV: cmdline: kiv rom/hello-2.cfg\n")
        # No runtime module yet: the init program cannot start.
        b.expect("KIV: Starting: rom/vek rom/hello-2.cfg\n")
        b.expect("FATAL exception in KIV:\n"
                 "Exception: No such object found: rom/orvu: backtrace ...\n"
                 "... terminated\n" + FATAL_END)
        # Boot-flag lines stay off under the default mask.
        b.expect_not("KIV: KIP @")
        b.expect_not("could not set scheduling priority")


def memory(mem, ram_end):
    with Board(image("kiv"), mem=mem) as b:
        b.expect("KIV: Hello world\n")
        free, lo, hi = memory_lines(b)
        b.expect(FATAL_END)
        assert lo == 0x40000000, hex(lo)
        # The kernel keeps the top of RAM for itself, at most 16 MB.
        assert ram_end - (16 << 20) <= hi <= ram_end, hex(hi)
        assert free * 1024 > (hi - lo) - (16 << 20), free


@case
def memory_256m():
    memory("256M", 0x50000000)


@case
def memory_1g():
    memory("1G", 0x80000000)


@case
def memory_2g():
    # The boot loader gives at most 2000 MB of RAM.
    memory("2G", 0x40000000 + (2000 << 20))


@case
def default_command_line():
    with Board(image("")) as b:
        b.expect("KIV: cmdline: \n")
        b.expect("KIV: Starting: rom/vek \n")
        b.expect(FATAL_END)


@case
def options_warned():
    with Board(image("kiv --verbose -ab - --debug=info,warn,bogus,boot --init=rom/hello "
                     "'a b' c")) as b:
        b.expect("KIV: cmdline: ")
        b.expect(FATAL_END)
        out = b.output
        for line in ("KIV: unknown command-line option '--verbose'\n",
                     "KIV: unknown command-line option 'a'\n",
                     "KIV: unknown command-line option 'b'\n",
                     "KIV: empty command-line option '-'\n",
                     "KIV: ignore unknown argument for --debug: 'bogus'\n",
                     "KIV: Starting: rom/hello a b' c\n"):
            assert line in out, line


def client_cases(smp):
    with Board(image("kiv --debug=info,warn,boot", runtime=CLIENT), smp=smp) as b:
        start = b.expect("KIV: Starting: rom/vek \n").end()
        b.expect("KIV: loading 'rom/orvu'\n")
        head = b.expect("KIV: dump of root name space:\n").end()
        # tessel0 comes last in name order; other CPUs' lines may stand
        # between the entries.
        tail = b.expect(r"  tessel0 -> [^\n]*\n", regex=True).end()
        lines = "".join(re.findall(r"^  \S+ -> [^\n]*\n", b.output[head:tail], re.M))
        assert "  icu -> [C:6000] f=2309\n" in lines, lines
        assert "  log -> [C:5000] f=2309\n" in lines, lines
        assert re.search(r"  rom -> \[C:[0-9a-f]+\] o=[0-9a-f]+ f=2816\n", lines), lines
        assert re.search(r"  rwfs -> \[C:[0-9a-f]+\] o=[0-9a-f]+ f=2816\n", lines), lines
        assert re.search(r"  tessel0 -> \[C:[0-9a-f]+\] f=2317\n", lines), lines
        names = re.findall(r"^  (\S+) ->", lines, re.M)
        assert names == sorted(names), names
        b.expect("KT: start\n", since=start)
        client_done(b, start)


@case
def client_cases_one_cpu():
    client_cases(1)


@case
def client_cases_four_cpus():
    # Application CPUs come up and print while kiv starts and serves.
    client_cases(4)


def client_done(b, start):
    """Waits for the client's last line: every case passed."""
    b.expect("KT: start\n", since=start)
    done = b.expect(r"KT: done (\d+)/(\d+)\n", regex=True, since=start)
    fails = re.findall(r"KT: .* FAIL .*", b.output)
    assert not fails, "\n".join(fails)
    assert done.group(1) == done.group(2), done.group(0)


def mem_cases(smp):
    with Board(image("kiv --debug=info,warn", runtime=MEM_CLIENT), smp=smp) as b:
        start = b.expect("KIV: Starting: rom/vek \n").end()
        client_done(b, start)
        out = b.output[start:]
        # The quota of 64 KB, exhausted by six pages.
        assert ("KIV[mem_alloc]: quota: limit: 65536 bytes (0 MB), used: 62464 bytes (0 MB), "
                "avail: 3072 bytes (0 MB)\n") in out, out
        # The deleted allocator's parent has all of its quota back: the
        # allocator made afterwards takes the rest.
        assert ("KIV[mem_alloc]: quota: limit: 131072 bytes (0 MB), used: 131072 bytes (0 MB), "
                "avail: 0 bytes (0 MB)\n") in out, out
        assert "KIV: ds access out of bounds: offset=2000 size=2000\n" in out, out
        for bad in ("WARNING: destroyed allocator", "Assertion", "FATAL"):
            assert bad not in out, bad


@case
def mem_cases_one_cpu():
    mem_cases(1)


@case
def mem_cases_four_cpus():
    mem_cases(4)


def region_map_cases(smp):
    with Board(image("kiv --debug=info,warn", runtime=RM_CLIENT), smp=smp) as b:
        start = b.expect("KIV: Starting: rom/vek \n").end()
        page = int(b.expect(r"KT: touching detached page 0x([0-9a-f]+)\n", regex=True,
                            since=start).group(1), 16)
        # A read of a page not mapped: the fault word's translation bit.
        b.expect(r"rm: unhandled read page fault at 0x%x pc=0x[0-9a-f]+\n" % (page | 1),
                 regex=True, since=start)
        client_done(b, start)
        for bad in ("detached page read without a fault", "Assertion", "FATAL"):
            b.expect_not(bad)


@case
def region_map_one_cpu():
    region_map_cases(1)


@case
def region_map_four_cpus():
    # Threads on four CPUs touch the same pages first at once.
    region_map_cases(4)


def quota_used(out, when):
    """The used bytes of the quota dump behind the client's marker."""
    at = out.index("KH: quota %s\n" % when)
    return int(re.compile(r"quota: [^\n]*used: (\d+) bytes").search(out, at).group(1))


def hostile(smp):
    with Board(image("kiv --debug=info", runtime=HOSTILE), smp=smp) as b:
        done = b.expect(r"KH: done (\d+) requests, seed (0x[0-9a-f]+), kiv (\w+)\n", regex=True,
                        timeout=600)
        out = b.output
        seed = done.group(2)
        assert int(done.group(1)) >= 100000, done.group(0)
        assert done.group(3) == "alive", done.group(0)
        for who in ("", "of the sub-allocator "):
            before, after = quota_used(out, who + "before"), quota_used(out, who + "after")
            assert before == after, "quota %s%d before, %d after, seed %s" \
                % (who, before, after, seed)
        for bad in ("FATAL", "Assertion", "assertion", "terminating", "KH: FAIL"):
            assert bad not in out, "%r in the output, seed %s" % (bad, seed)
        bad = kernel_warnings(out)
        assert not bad, "kernel warnings %r, seed %s" % (bad, seed)
        print("hostile: %s requests, seed %s" % (done.group(1), seed))


@case
def hostile_one_cpu():
    hostile(1)


@case
def hostile_four_cpus():
    hostile(4)


@case
def size():
    # Text with exceptions and RTTI linked in; data with bss.
    out = subprocess.run(["arm-none-eabi-size", KIV], check=True, capture_output=True,
                         text=True).stdout.splitlines()[1].split()
    text, data, bss = (int(x) for x in out[:3])
    print("BENCH: kiv text %d bytes, data %d bytes, bss %d bytes" % (text, data, bss))
    print("BENCH: target kiv text <= %d bytes: %s (%d)"
          % (TEXT_TARGET, "met" if text <= TEXT_TARGET else "MISSED", text))


@case
def first_touch():
    # "-icount shift=0": one guest instruction per nanosecond of virtual
    # time, so the counts are deterministic.
    with Board(image("kiv", runtime=RM_BENCH), extra=["-icount", "shift=0"]) as b:
        b.expect("BENCH: start\n")
        b.expect("BENCH: done\n", timeout=240)
        out = b.output
        b.expect_not("FAIL")
    for line in re.findall(r"BENCH: .*", out):
        print(line)
    f = bench_figures(out)
    loop = f["calibration loop"]
    assert abs(loop - 2.0) < 0.05, "counter conversion off: %g insns per 2-insn step" % loop
    touch = f["first touch of an anonymous page"]
    print("BENCH: target first touch <= %d insns: %s (%.2f)"
          % (FIRST_TOUCH_TARGET, "met" if touch <= FIRST_TOUCH_TARGET else "MISSED", touch))


if __name__ == "__main__":
    run_cases()
