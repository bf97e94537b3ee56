#!/usr/bin/env python3
"""The kernel debugger on the serial console: entered by the escape key,
"-wait" and "-jdb_cmd", its commands in short and long mode, the screen
it draws (checked on a model of an 80x25 terminal), the stop of all CPUs,
and traps inside it. Most cases boot the kernel with the root pager and
its test client, whose output ends the same way every time. The test
kernel adds the command "X", whose sub-commands fault inside the
debugger, post calls and show a list."""

import re

import jdb_console
from jdb_console import LEFT, LONG_PROMPT, PROMPT, between, command
from zvboard import Board, build_path, case, make_image, run_cases

SYSTEM = build_path("system.elf")
XCPU = build_path("test", "programs", "xcpu", "xcpu.elf")
TEST_KERNEL = build_path("kernel", "test", "board", "zelkor_jdbtest.elf")

PAGER = "--- CR: line, SPACE: page, ESC: abort ---"
BANNER_RULE = "    " + "-" * 69


def image(options="", kernel=None):
    """The system's programs with the kernel (or the test kernel) and its
    command line."""
    kernel = kernel or build_path("kernel", "zelkor.elf")
    return make_image(["kernel:%s:zelkor -serial_esc %s" % (kernel, options),
                       "tessel0:%s:tessel0" % build_path("tessel0", "server", "src", "tessel0.elf"),
                       "roottask:%s:t0client" % build_path("tessel0", "server", "src",
                                                           "tessel0_client.elf")],
                      "bootstrap -modaddr 0x01100000")


def enter(b, after="KT: done 10/10\n"):
    jdb_console.enter(b, after)


@case
def escape_gives_the_prompt_and_go_goes_on():
    # The system as "make run" boots it.
    with Board(SYSTEM) as b:
        enter(b, "Calibrating timer loop... done.\n")
        s = b.screen()
        # The thread that ran may have a name: "[<name>] jdb:".
        assert re.fullmatch(r"(\[ *\S+\] )?jdb:", s.line(25)), s.text()
        assert re.fullmatch(r"    CPU 0 \[f0[0-9a-f]{6}\]: IRQ ENTRY", s.line(24)), s.text()
        assert s.line(23) == BANNER_RULE, s.text()
        # One CPU: no line of CPU sets.
        b.expect_not("CPU(s)")
        command(b, "g", LEFT)
        # The system runs on and takes the key again.
        enter(b, None)
        assert b.output.count("]: IRQ ENTRY\n") == 2
        command(b, "g", LEFT)


@case
def wait_stops_before_the_first_tasks():
    with Board(image("-wait")) as b:
        b.expect(r"    CPU 0 \[f0[0-9a-f]{6}\]: Wait\n", regex=True)
        b.expect(PROMPT)
        assert "KT: start" not in b.output
        command(b, "g", "KT: done 10/10\n")


@case
def command_strings():
    # Known commands run silently and start-up goes on without a prompt.
    with Board(image("-jdb_cmd=Jh30")) as b:
        enter(b)
        assert b.output.count(PROMPT) == 1
        assert "Screen dimensions: 80x30 Cols: 9\n" in between(b, "Ji")
    # A key that command strings may not hold opens the prompt.
    with Board(image("-jdb_cmd=g")) as b:
        b.expect(r"    CPU 0 \[f0[0-9a-f]{6}\]: ENTRY\n", regex=True)
        b.expect(PROMPT)
        assert "KT: start" not in b.output
        command(b, "g", "KT: done 10/10\n")


GENERAL = ["B[<lines>|/<str>]", "Jc<color>", "Jd{+|-}", "Jh", "Jw", "JS", "Ji", "Jo",
           "J{B,b}", "^", "h", "g", "Return", "*|mode"]


def help_text(raw):
    """The help screen's lines from the console text, without the pager's
    questions and the colours."""
    raw = raw.replace(PAGER + "\r\x1b[K", "")
    return [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", l) for l in raw.split("\n")]


@case
def help_in_category_order_through_the_pager():
    with Board(image()) as b:
        enter(b)
        start = len(b.output)
        command(b, "h", PAGER)
        s = b.screen()
        # The first page: the key's line, 22 lines, the pager's question.
        assert s.line(2) == "jdb: h", s.text()
        assert s.line(3) == "[GENERAL] general debugger commands", s.text()
        assert s.line(25) == PAGER, s.text()
        # Return: one line more.
        last = s.line(24)
        command(b, "\r", PAGER)
        s = b.screen()
        assert s.line(23) == last and s.line(24) != last, s.text()
        # Space: a page more, then the end.
        command(b, " ", PAGER)
        command(b, " ")
        lines = help_text(b.output[start:])
        cats = [l for l in lines if l.startswith("[")]
        assert [c.split("]")[0][1:] for c in cats] == ["GENERAL", "INFO", "MONITORING",
                                                       "DEBUGGING"], cats
        general = lines[lines.index(cats[0]) + 1:lines.index(cats[1])]
        syntax = [l[2:27].rstrip() for l in general if l[2:27].strip()]
        assert syntax == GENERAL, syntax
        assert any(l.startswith("  bI ") for l in lines), lines
        # Escape ends it at once.
        command(b, "h", PAGER)
        command(b, "\x1b")


@case
def long_mode_completion_and_unknown_commands():
    with Board(image()) as b:
        enter(b)
        command(b, "*", LONG_PROMPT)
        assert "toggle mode: now in long command mode (use 'mode' to switch back)" in b.output
        assert b.screen().line(25) == "jdb#"
        command(b, "time\t", "\x1b[32mjdb# \x1b[mtimeouts")
        assert "\ntimeouts \ntimeoutsdump \n" in b.output
        command(b, "d\t", "dump ")
        assert "  type           timeout    owner       name" in between(b, "\r", LONG_PROMPT)
        assert "unknown command: 'foo'\n" in between(b, "foo\r", "\x1b[32mjdb# \x1b[m")
        command(b, "\r", LONG_PROMPT)
        command(b, "mode\r")
        assert "toggle mode: now in short command mode (use '*' to switch back)" in b.output


@case
def options():
    with Board(image()) as b:
        enter(b)
        command(b, "JcR", "\x1b[31;1mjdb: \x1b[m\x1b[K")
        command(b, "Jw132\r", "\x1b[31;1mjdb: ")
        assert "Screen dimensions: 132x25 Cols: 14\n" in between(b, "Ji", "\x1b[31;1mjdb: ")
        # The terminal does not answer the query: nothing changes.
        assert "\x1b[6n" in between(b, "JS", "\x1b[31;1mjdb: ")
        assert "Screen dimensions: 132x25 Cols: 14\n" in between(b, "Ji", "\x1b[31;1mjdb: ")
        consoles = between(b, "Jo", "\x1b[31;1mjdb: ")
        for kind in ("Buffer", "Push", "Uart"):
            assert kind in consoles, consoles


@case
def console_buffer_and_search():
    with Board(image()) as b:
        enter(b)
        out = between(b, "B3\r")
        assert out.endswith("\n[0:RW-:50000000;ffffffff]\nKT: debug dump ok\nKT: done 10/10\n\n"), out
        found = between(b, "B/done\r")
        lines = [l for l in found.split("\n")[1:] if l]
        assert lines == ["Calibrating timer loop... \x1b[33;1mdone\x1b[m.",
                         "KT: \x1b[33;1mdone\x1b[m 10/10"], found
        # What the debugger writes is not kept.
        assert between(b, "B/jdb:\r").strip("\n") == "\x1b[KB/jdb:"


@case
def exit_ends_the_system():
    with Board(image()) as b:
        enter(b)
        command(b, "^", "\nReturn reboots")
        b.send("\r")
        b.expect("Rebooting...")
        b.wait_exit()


@case
def four_cpus_stop_and_go_on():
    # Cross-CPU IPC stopped in the middle goes on afterwards, every round
    # answered.
    with Board(XCPU, smp=4) as b:
        enter(b, r"XCPU: cpus 4, ")
        b.expect("    CPU(s) 0-3 entered JDB\n", since=0)
        b.expect_not("not responding")
        command(b, "g", LEFT)
        b.expect("XCPU: done 50000 rounds\n", timeout=270)
        b.expect_not("XCPU: FAIL")


@case
def four_cpus_on_a_gic3():
    # The master's tick comes through the GICv3's CPU interface.
    with Board(image(), smp=4, gic=3) as b:
        for after in ("KT: done 10/10\n", None):
            mark = len(b.output)
            enter(b, after)
            b.expect("    CPU(s) 0-3 entered JDB\n", since=mark)
            assert "Screen dimensions: 80x25" in between(b, "Ji")
            command(b, "g", LEFT)
        b.expect_not("not responding")


@case
def trap_in_a_command_recovers():
    with Board(image(kernel=TEST_KERNEL)) as b:
        enter(b)
        out = between(b, "Xt")
        assert "KERNEL0: Data abort: pc=" in out and "pfa=effff000" in out, out
        assert re.search(r"\nTrap in JDB: IP:f0[0-9a-f]{6} PSR=[0-9a-f]{8} ERR=cc000000\n", out), out
        assert "read " not in out
        assert "Screen dimensions: 80x25" in between(b, "Ji")
        command(b, "g", LEFT)
        enter(b, None)


@case
def trap_in_a_command_string_recovers():
    # The rest of the string is dropped; the prompt comes.
    with Board(image("-jdb_cmd=ZJh30", kernel=TEST_KERNEL)) as b:
        b.expect(r"\nTrap in JDB: IP:f0[0-9a-f]{6} PSR=[0-9a-f]{8} ERR=cc000000\n", regex=True)
        b.expect(r"    CPU 0 \[f0[0-9a-f]{6}\]: ENTRY\n", regex=True)
        b.expect(PROMPT)
        assert "Screen dimensions: 80x25" in between(b, "Ji")
        command(b, "g", "KT: done 10/10\n")


@case
def trap_on_another_cpu_recovers_there():
    with Board(image(kernel=TEST_KERNEL), smp=2) as b:
        enter(b)
        out = between(b, "Xs")
        assert re.search(r"Trap in JDB: IP:f0[0-9a-f]{6} PSR=[0-9a-f]{8} ERR=cc000000\n"
                         r"(.|\n)*CPU 1 is back\n", out), out
        assert out.count("Trap in JDB") == 1, out
        command(b, "g", LEFT)
        mark = len(b.output)
        enter(b, None)
        b.expect("    CPU(s) 0-1 entered JDB\n", since=mark)


@case
def unknown_cpu_stops_alone():
    with Board(image(kernel=TEST_KERNEL), smp=2) as b:
        enter(b)
        # The two CPUs' lines come in either order.
        command(b, "Xu", "posted to CPU 1\n")
        b.expect(PROMPT)
        b.expect("Trap on unknown CPU phys_id=1\n", since=0)
        assert "Screen dimensions: 80x25" in between(b, "Ji")
        b.expect_not("Trap in JDB")


@case
def remote_call_runs_when_its_cpu_takes_it():
    with Board(image(kernel=TEST_KERNEL), smp=2) as b:
        enter(b)
        assert "posted: 1\n" in between(b, "Xr")
        assert "remote call ran" not in b.output
        command(b, "g", "remote call ran on CPU 1\n")


@case
def list_viewer_and_its_status_line():
    with Board(image(kernel=TEST_KERNEL)) as b:
        enter(b)
        command(b, "Xl", "detail of 1")
        s = b.screen()
        assert s.line(1) == "test list", s.text()
        assert s.line(2) == "item 01" and s.line(22) == "item 21", s.text()
        assert s.line(24) == " " * 69 + "detail of 1", s.text()
        status = s.line(25)
        assert status.startswith("Objs: [std mode]") and len(status) == 80, status
        assert status.endswith("<Space>=mode <Tab>=link <CR>=select /=filter"), status
        # A page on: as many as follow, here 19.
        command(b, "J", "detail of 20")
        s = b.screen()
        assert s.line(2) == "item 20" and s.line(22) == "item 40", s.text()
        command(b, "\r", "entered item 20\n")
        b.expect(PROMPT)


if __name__ == "__main__":
    run_cases()
