#!/usr/bin/env python3
"""The trace buffer and the kernel's traces on the board: the kernel test
programs under a kernel with one more debugger command, "Z", which
switches the traces (from "-jdb_cmd") and dumps the buffer as a gzip file
on the console, which the host decodes."""

import binascii
import re
import zlib

from zvboard import Board, build_path, case, make_image, run_cases

TRACE_KERNEL = build_path("kernel", "test", "board", "zelkor_trace.elf")
PROMPT = "\x1b[32mjdb: \x1b[m\x1b[K"
KERNEL = build_path("kernel", "zelkor.elf")
KTEST = build_path("test", "programs", "ktest")


def image(kernel, options):
    return make_image(["kernel:%s:zelkor -serial_esc %s" % (kernel, options),
                       "tessel0:%s:tessel0" % build_path(KTEST, "ktest_pager.elf"),
                       "roottask:%s:ktest" % build_path(KTEST, "ktest_client.elf")],
                      "bootstrap -modaddr 0x01100000")


def decode(text):
    """The file between the begin and the end line, uudecoded and gunzipped,
    as the host's tools would."""
    lines = text.replace("\r", "").split("\n")
    start = lines.index("begin 644 jdb.gz") + 1
    end = lines.index("end", start)
    data = b"".join(binascii.a2b_uu(l) for l in lines[start:end])
    return zlib.decompress(data, 16 + zlib.MAX_WBITS).decode()


@case
def ipc_logging_on_the_console():
    # Each invocation is printed as it is made and waits for a key. (The
    # command string runs silently.)
    with Board(image(TRACE_KERNEL, "-jdb_cmd=Zc")) as b:
        b.expect(r"\n0 ipc: [0-9a-f]{4} [a-z ]+->\[C:[0-9a-fINV]+\] DID=[0-9a-f]+ L=[0-9a-f]+",
                 regex=True)
        for _ in range(5):
            b.send("x")
            b.expect(r"\n0 ipc: ", regex=True)
        # "i" enters the debugger.
        b.send("i")
        b.expect(r"    CPU 0 \[f0[0-9a-f]{6}\]: LOG\n", regex=True)
        b.expect(PROMPT)


def dumped(options, smp=1):
    """The lines of the dump that the debugger writes once the test
    programs are done, and the number of entries it says it dumped."""
    with Board(image(TRACE_KERNEL, options), smp=smp) as b:
        b.expect(r"KT: done \d+/\d+\n", regex=True, timeout=120)
        b.send("\x1b")
        b.expect(PROMPT)
        start = len(b.output)
        b.send("Zd")
        dump = b.expect(r"\ndumped (\d+) entries\n", regex=True, timeout=120)
        return int(dump.group(1)), decode(b.output[start:]).splitlines()


@case
def traces_into_the_buffer_dumped_as_gzip():
    # Writers on two CPUs; the ring of 1024 entries wraps many times.
    entries, lines = dumped("-tbuf_entries=1024 -jdb_cmd=ZbZrZe", smp=2)
    assert entries == 1024, entries
    assert len(lines) == 1024, len(lines)
    # Every entry formats as one line of its kind; each kind below shows up.
    kinds = {}
    for l in lines:
        m = re.match(r"[01] (ipc|pf|[a-z]+(?: del)?) *: ", l) or re.match(r"[01]      ()", l)
        assert m, l
        kinds.setdefault(m.group(1) or "answ", l)
    for k in ("ipc", "answ", "csw", "timer", "sch"):
        assert k in kinds, "no %s entry among %s" % (k, sorted(kinds))
    assert re.search(r" TO=", kinds["ipc"]), kinds["ipc"]
    assert re.search(r"answ \[[0-9a-f]{8}\] L=", kinds["answ"]), kinds["answ"]
    assert re.search(r" ==> [0-9a-f]+ .* krnl f0[0-9a-f]{6} @ ", kinds["csw"]), kinds["csw"]


@case
def page_faults_into_the_buffer():
    # Faults of the test programs and of the root pager, which the kernel
    # resolves itself: all logged, nothing else.
    entries, lines = dumped("-tbuf_entries=256 -jdb_cmd=Zp")
    assert 0 < entries < 256, entries
    assert len(lines) == entries
    for l in lines:
        assert re.match(r"0 pf:  \S+ pfa=[0-9a-f]{8} ip=[0-9a-f]{8} \([rwx][-p]\) spc=0x[0-9a-f]+ "
                        r"\(DID=[0-9a-f]+\) err=[0-9a-f]+$", l), l
    assert any("(w-)" in l for l in lines)


@case
def trace_buffer_sizes_beyond_the_limit():
    with Board(image(KERNEL, "-tbuf_entries=40000")) as b:
        b.expect("Could not allocate trace buffer memory entries=65536: got 2048/4096 KiB.\n")
    with Board(image(KERNEL, "-tbuf_entries=3000000")) as b:
        b.expect("Cannot allocate more than 2097152 entries for tracebuffer.\n")


if __name__ == "__main__":
    run_cases()
