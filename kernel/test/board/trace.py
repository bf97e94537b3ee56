#!/usr/bin/env python3
"""The trace buffer and the kernel's traces on the board: the kernel test
programs with the traces switched by the debugger's commands (from
"-jdb_cmd" or typed), the trace-buffer viewer on a model of the 80x25
terminal, the log-event list and the dumps, which the host decodes with
uudecode and zcat. A test kernel adds the debugger command "Z", which
switches every log event on and runs the debugger object's dump command
string."""

import re
import subprocess

from zvboard import Board, build_path, case, make_image, run_cases, tmp_path

TRACE_KERNEL = build_path("kernel", "test", "board", "zelkor_trace.elf")
PROMPT = "\x1b[32mjdb: \x1b[m\x1b[K"
LONG_PROMPT = "\x1b[32mjdb# \x1b[m\x1b[K"
KERNEL = build_path("kernel", "zelkor.elf")
KTEST = build_path("test", "programs", "ktest")


def image(kernel, options):
    return make_image(["kernel:%s:zelkor -serial_esc %s" % (kernel, options),
                       "tessel0:%s:tessel0" % build_path(KTEST, "ktest_pager.elf"),
                       "roottask:%s:ktest" % build_path(KTEST, "ktest_client.elf")],
                      "bootstrap -modaddr 0x01100000")


def decode(text):
    """The file between the begin and the end line, as the host's tools
    decode it from a console log."""
    log = tmp_path("console-%d.log" % len(text))
    with open(log, "w", encoding="latin-1") as f:
        f.write(text)
    out = subprocess.run("uudecode -o - %s | zcat" % log, shell=True, check=True,
                         capture_output=True)
    return out.stdout.decode("latin-1")


def started(b, done=r"KT: done \d+/\d+\n"):
    """The debugger's prompt once the test programs are done."""
    b.expect(done, regex=True, timeout=120)
    b.send("\x1b")
    b.expect(PROMPT)


def viewer(b, keys):
    """The screen once the trace-buffer viewer has drawn itself after the
    keys: its last step is the cursor row in bold yellow, 80 wide."""
    start = len(b.output)
    b.send(keys)
    b.expect(r"<CR>=select.*\x1b\[33;1m[^\x1b]{80}\x1b\[m\x1b\[\d+;1H$", regex=True,
             since=start)
    return b.screen()


def cursor_row(b):
    """The text of the row that the viewer last drew as the cursor's."""
    return re.findall(r"\x1b\[33;1m([^\x1b]{80})\x1b\[m", b.output)[-1]


def rows(screen):
    """The viewer's entry rows."""
    return [screen.line(n) for n in range(3, 24) if screen.line(n)]


def long_command(b, text):
    """What a long-mode command prints up to the next prompt."""
    start = len(b.output)
    b.send(text + "\r")
    m = b.expect(LONG_PROMPT, since=start)
    return re.sub(r"\x1b\[1;\d+r\x1b\[\d+;1H$", "", b.output[start:m.start()])


@case
def ipc_logging_on_the_console():
    # Each invocation is printed as it is made and waits for a key. (The
    # command string runs silently.)
    with Board(image(KERNEL, "-jdb_cmd=I+")) as b:
        b.expect(r"\n0 ipc: [0-9a-f]{4} [a-z ]+->\[C:[0-9a-fINV]+\] DID=[0-9a-f]+ L=[0-9a-f]+",
                 regex=True)
        for _ in range(5):
            b.send("x")
            b.expect(r"\n0 ipc: ", regex=True)
        # "i" enters the debugger.
        b.send("i")
        b.expect(r"    CPU 0 \[f0[0-9a-f]{6}\]: LOG\n", regex=True)
        b.expect(PROMPT)


def dump_lines(text):
    return [l for l in text.replace("\r", "").split("\n") if l]


# A line of the detailed dumps: mark, number, the entry's line (120
# characters), the time since the CPU's previous entry and the time stamp,
# each as a count and in seconds, and the kernel clock.
DETAILED = re.compile(r"(M\d|  ) +(\d+)\.  (.{120}) +\d+ \( *\d+\.\d{6} s \) +\d+ "
                      r"\( *\d+\.\d{6} s \) kclk=\d+$")


def dumped(options, smp=1, kernel=KERNEL):
    """The entries' lines of the compressed dump, newest first, once the
    test programs are done."""
    with Board(image(kernel, options), smp=smp) as b:
        started(b)
        b.send("*")
        b.expect(LONG_PROMPT)
        lines = []
        for l in dump_lines(decode(long_command(b, "tbufdumpgzip"))):
            m = DETAILED.match(l)
            assert m, l
            lines.append(m.group(3).rstrip())
        return lines


@case
def traces_into_the_buffer_dumped_as_gzip():
    # Writers on two CPUs; the ring of 1024 entries wraps many times.
    lines = dumped("-tbuf_entries=1024 -jdb_cmd=I*IR+Ze", smp=2, kernel=TRACE_KERNEL)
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
    lines = dumped("-tbuf_entries=256 -jdb_cmd=P*")
    assert 0 < len(lines) < 256, len(lines)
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


@case
def ipc_logging_into_the_buffer_found_with_a_filter():
    with Board(image(KERNEL, "-tbuf_entries=1024 -jdb_cmd=I*IR+")) as b:
        started(b)
        b.send("I ")
        b.expect("IPC logging incl. results to tracebuffer enabled\n")
        s = viewer(b, "T")
        assert re.match(r"100% of 1024   Perf:", s.line(1)), s.text()
        assert s.line(1).endswith("index"), s.text()
        entries = rows(s)
        assert len(entries) == 21, s.text()
        # Newest first, the entry numbers in the column.
        numbers = [int(l.split()[-1]) for l in entries]
        assert numbers == list(range(numbers[0], numbers[0] - 21, -1)), numbers
        assert any(re.match(r"0 ipc: [0-9a-f]{4} ", l) for l in entries), s.text()
        assert any(re.match(r"0      \S+ answ \[", l) for l in entries), s.text()
        # Only the results, then only the root task's calls of its factory.
        for text, shown in (("answ", r"0      \S+ answ \["),
                            ("Kfactory", r"0 ipc: [0-9a-f]{4} call ipc->\[C:[0-9a-f]+\] DID=[0-9a-f]+ "
                                         r"L=[0-9a-f]+ \[Kfactory,")):
            s = viewer(b, "F" + "\b" * 10 + text + "\r")
            assert re.match(r" +\d+% filtered +2=", s.line(2)), s.text()
            assert rows(s) and all(re.match(shown, l) for l in rows(s)), s.text()
        # Column modes by the arrow keys; the trace counters chosen by
        # number and from the list of events.
        s = viewer(b, "\x1b[C")
        assert s.line(1).endswith("tsc diff"), s.text()
        s = viewer(b, "\x1b[D\x1b[D")
        assert s.line(1).endswith("pmc2 rel"), s.text()
        s = viewer(b, "P111\r")
        assert " 1=00000011(on:e11)" in s.line(1), s.text()
        start = len(b.output)
        b.send("P2?")
        b.expect("Select Performance Counter", since=start)
        s = viewer(b, "j\r")
        assert " 2=00000001(on:e1)" in s.line(2), s.text()
        s = viewer(b, "\x1b[C")
        # Without the filter, a search stops on the next older result.
        s = viewer(b, "F" + "\b" * 10 + "\r")
        assert "filtered" not in s.line(2), s.text()
        s = viewer(b, "/answ\r")
        answer = cursor_row(b)
        assert re.match(r"0      \S+ answ \[", answer), answer
        # The invocation it answers, older, is marked as the group's start.
        thread = answer.split()[1]
        marked = [l for l in rows(s) if l[2:5] == "<++"]
        assert len(marked) == 1 and marked[0].startswith("0 <++: %s " % thread), s.text()
        b.send("\x1b")
        b.expect(PROMPT)


@case
def log_event_switched_on_from_the_list():
    with Board(image(KERNEL, "-wait")) as b:
        b.expect(PROMPT)
        b.send("O")
        b.expect("[off] Context switch (csw)")
        start = len(b.output)
        b.send("\r")
        b.expect("[ON ] Context switch (csw)", since=start)
        s = b.screen()
        assert s.line(1) == "[Log]", s.text()
        assert s.line(2) == "[ON ] Context switch (csw)", s.text()
        assert s.line(3) == "[off] DRQ handling (drq)", s.text()
        b.send("\x1b")
        b.expect(PROMPT)
        b.send("g")
        started(b)
        s = viewer(b, "TFcsw\r")
        switches = rows(s)
        assert switches, s.text()
        for l in switches:
            assert re.match(r"0 csw: \S+ .*==> [0-9a-f]+ ", l), l


@case
def trace_buffer_dumped_as_text_and_as_gzip():
    # The viewer's filter and marks hold for the dumps.
    with Board(image(KERNEL, "-tbuf_entries=256 -jdb_cmd=I*")) as b:
        started(b)
        s = viewer(b, "TFKlog\r")
        klog = len(rows(s))
        s = viewer(b, "s3")
        b.send("\x1b")
        b.expect(PROMPT)
        b.send("*")
        b.expect(LONG_PROMPT)
        text = dump_lines(long_command(b, "tbufdumptext"))[1:]
        assert len(text) >= klog, text
        numbers = []
        for i, l in enumerate(text):
            m = DETAILED.match(l)
            assert m, l
            assert (m.group(1) == "M3") == (i == 0), l
            assert re.match(r"0 ipc: [0-9a-f]{4} send->.*\[Klog,", m.group(3)), l
            numbers.append(int(m.group(2)))
        assert numbers == sorted(numbers, reverse=True), numbers
        gz = long_command(b, "tbufdumpgzip")
        assert "\nbegin 644 jdb.gz\n" in gz and "\nend\n" in gz, gz
        assert dump_lines(decode(gz)) == text
        # The viewer's dump: as many from the top of its window.
        viewer(b, "tbuf\r")
        start = len(b.output)
        viewer(b, "D3\r")
        assert dump_lines(decode(b.output[start:])) == text[:3]


@case
def dump_of_the_debugger_object_in_either_mode():
    # The command string that the debugger object's dump stops with, run
    # from short and from long mode; each mode is back afterwards.
    with Board(image(TRACE_KERNEL, "-tbuf_entries=64 -jdb_cmd=I*")) as b:
        started(b)
        dumps = []
        for keys, prompt in (("Zg", PROMPT), ("*", LONG_PROMPT), ("ztrace g\r", LONG_PROMPT)):
            start = len(b.output)
            b.send(keys)
            m = b.expect(prompt, since=start)
            out = b.output[start:m.start()]
            if "dump commands" in out:
                assert "dump commands ran: 1\n" in out, out
                dumps.append(dump_lines(decode(out)))
        assert len(dumps) == 2 and len(dumps[0]) == 64, dumps
        assert dumps[0] == dumps[1]


REPORT_TITLES = ["Objects:", "Threads [present]:", "Threads [ready]:", "Timeouts:", "Kmem:",
                 "Kernel info:", "IPI", "CPU calls", "RCU", "Trace buffer:", "Console output:",
                 "TCBs:", "Done"]
SEPARATOR = "-" * 71


@case
def system_report_compressed_and_plain():
    with Board(image(KERNEL, "-tbuf_entries=64 -jdb_cmd=I*")) as b:
        started(b)
        start = len(b.output)
        b.send("Yc")
        b.expect("\nend\nDecode output with: uudecode -o - logfile | zcat\n", since=start)
        b.expect(PROMPT)
        # The whole console log, as captured, decodes to the report.
        report = decode(b.raw.decode("latin-1")).replace("\r", "").split("\n")
        titles = [report[i + 1] for i, l in enumerate(report[:-1]) if l == SEPARATOR]
        assert [t for t in titles if t in REPORT_TITLES] == REPORT_TITLES, titles
        objects = report[report.index("System objects:") + 1:report.index("Threads [present]:") - 1]
        threads = [l for l in objects if l.endswith(" Thread")]
        assert threads and len(objects) > len(threads), objects
        def section(title, end):
            return report[report.index(title) + 1:report.index(end) - 1]
        # The kernel-information commands ran: kernel memory, the CPU's
        # registers and the info page.
        kmem = section("Kmem:", "Kernel info:")
        assert any(re.fullmatch(r"Used \d+KB out of \d+KB of Kmem", l) for l in kmem), kmem
        info = section("Kernel info:", "IPI")
        assert "Main ID:" + " " * 39 + "414fc0f0" in info and "KIP @ 0xf0002000" in info, info
        entries = section("Trace buffer:", "Console output:")
        assert len(entries) == 64 and all(" kclk=" in l for l in entries), entries
        assert any("KT: done" in l for l in report[report.index("Console output:"):]), report
        # One section of each thread's control block.
        tcbs = report[report.index("TCBs:") + 1:report.index("Done") - 1]
        assert tcbs.count(SEPARATOR) == len(threads), tcbs
        # The screen is as it was; the plain report has the same sections.
        b.send("Ji")
        b.expect("Screen dimensions: 80x25 ")
        b.expect(PROMPT)
        start = len(b.output)
        b.send("Y\r")
        m = b.expect(PROMPT, since=start)
        plain = b.output[start:m.start()].split("\n")
        assert all(t in plain for t in REPORT_TITLES), plain
        assert "begin 644 jdb.gz" not in plain and "Decode output with" not in b.output[start:]


@case
def logging_commands_and_their_restrictions():
    # Each input and what it prints up to the next prompt, in this order
    # (the settings add up).
    ipc_on = "IPC logging incl. results to tracebuffer enabled"
    cases = [
        ("I ", " \nIPC logging disabled -- using the IPC C fast path\n"),
        ("I*", "*\nIPC logging to tracebuffer enabled\n"),
        ("IR+", "R+\n" + ipc_on + "\n"),
        ("Irt1a ", "r restrict to thread==1a\n" + ipc_on + "\n    restricted to thread 1a\n"),
        ("Irs", "r\n" + ipc_on + "\n    restricted to thread 1a, snd-only\n"),
        ("IrA5 ", "r restrict to task!=5\n" + ipc_on +
         "\n    restricted to thread 1a, snd-only\n    restricted to tasks != 5\n"),
        ("Ir-", "r IPC logging restrictions disabled"),
        ("IS+", "S+\n" + ipc_on + "\n"),
        ("IT", ""),
        ("IS-", "S-\nIPC logging disabled -- using the IPC C fast path\n"),
        ("P+", "+\nPF logging enabled\n"),
        ("PrT7 ", "r restrict to thread!=7\nPF logging enabled, restricted to threads != 7\n"),
        ("Prx2000 1000 ", "r restrict to addr in [2000-1000]\nPF logging enabled, restricted to "
         "threads != 7 and pfa < 00001000 || pfa > 00002000\n"),
        ("Pr-", "r pagefault restrictions disabled"),
        ("P*", "*\nPF logging to tracebuffer enabled\n"),
        ("P-", "-\nPF logging disabled\n"),
        ("Px", ""),
        ("Cl", "l accounting disabled"),
    ]
    with Board(image(KERNEL, "-wait")) as b:
        b.expect(PROMPT)
        for keys, shown in cases:
            start = len(b.output)
            b.send(keys)
            m = b.expect(PROMPT, since=start)
            out = re.sub(r"\x1b\[1;\d+r\x1b\[\d+;1H$", "", b.output[start:m.start()])
            assert out.replace("\x1b[K", "") == keys[0] + shown, (keys, out)
        start = len(b.output)
        b.send("M")
        m = b.expect(PROMPT, since=start)
        out = b.output[start:m.start()]
        assert re.search(r"\nCycle counter: [0-9a-f]{8} / +\d+\n", out), out
        assert len(re.findall(r"\nEvent counter \d, type=\d{3}: [0-9a-f]{8} / +\d+", out)) == 8, out


if __name__ == "__main__":
    run_cases()
