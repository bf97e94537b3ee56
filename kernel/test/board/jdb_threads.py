#!/usr/bin/env python3
"""The debugger's thread views on the system image, once the root pager
and the root task have started: the thread lists "lp" and "lr" with the
names the programs gave, the control block "t" of the root task's thread
with its kernel stack, "tcbdump", the timeouts "lt", the control block at
every entry ("t+"), the UTCB view "z", and the per-CPU commands, whose
CPU numbers beyond the CPUs are refused."""

import re

from jdb_console import (LONG_PROMPT, PROMPT, STARTED, between, command, enter, enter_at_rest, find,
                         system_objects)
from zvboard import Board, build_path, case, run_cases

SYSTEM = build_path("system.elf")
HEADER = "   id  cpu    name             pr     sp  wait    to state"
TCB_END = "<CR>=dump <Space>=Disas"
ROW = re.compile(r"^ *([0-9a-f]+) +(\d+)     (.{15})  ([ 0-9a-f]{2})  ([ 0-9a-f]{5}|-----) ")


def rows(screen, first=2, last=24):
    return [m.groups() for m in (ROW.match(screen.line(n)) for n in range(first, last)) if m]


def thread_list(b, keys, title, mode):
    command(b, keys, "<Space>=mode <CR>=select")
    s = b.screen()
    assert s.line(1) == HEADER, s.text()
    assert s.line(25).startswith("%s: %-15s" % (title, mode)), s.text()
    return rows(s)


def ids(b):
    """The debug IDs of kiv's thread and task and of tessel0's thread."""
    command(b, "*", LONG_PROMPT)
    out = between(b, "threadlist p\r", LONG_PROMPT)
    command(b, "mode\r")
    return {m.group(3).strip(): m.groups() for m in (ROW.match(l) for l in out.split("\n")) if m}


@case
def thread_lists_with_the_names():
    with Board(SYSTEM) as b:
        enter_at_rest(b)
        present = thread_list(b, "lp", "present list", "(tid-sorted)")
        names = [r[2].strip() for r in present]
        assert names == ["kiv", "tessel0", "-----"], present
        # Highest debug ID first; both programs' threads at priority ff in
        # their tasks, the kernel's thread in the kernel task.
        assert [int(r[0], 16) for r in present] == sorted((int(r[0], 16) for r in present), reverse=True)
        assert [r[3] for r in present] == ["ff", "ff", " 0"], present
        assert all(r[4].strip() != "-----" for r in present), present
        # Blank: the next sort modes; the same rows in another order.
        for mode in ("(space-sorted)", "(unsorted)", "(prio-sorted)"):
            again = thread_list(b, " ", "present list", mode)
            assert sorted(again) == sorted(present), (mode, again)
        assert [r[3] for r in again] == ["ff", "ff", " 0"], again
        thread_list(b, " ", "present list", "(tid-sorted)")
        command(b, "\x1b")
        # The ready list of CPU 0 holds the thread that runs there.
        ready = thread_list(b, "lr", "ready list", "(tid-sorted)")
        assert [r[2].strip() for r in ready] == ["-----"], ready
        command(b, "\x1b")
        # The rows once, for reports: no header, the state names at the end.
        command(b, "*", LONG_PROMPT)
        out = between(b, "threadlist p\r", LONG_PROMPT)
        lines = [l for l in out.split("\n") if ROW.match(l)]
        assert len(lines) == 3 and "rcv_wait" in lines[0] and lines[2].endswith("ready"), out
        assert HEADER not in out
        command(b, "mode\r")


@case
def control_block_of_the_root_tasks_thread():
    with Board(SYSTEM) as b:
        enter_at_rest(b)
        named = ids(b)
        kiv = named["kiv"]
        addr = find(system_objects(b), "Thread", "{kiv ")[1]
        # By its address ("ta"), as kiv's debug ID may begin with "a" too.
        command(b, "ta%s\r" % addr, TCB_END)
        s = b.screen()
        assert re.match(r"thread  : %3s <0x%s>  +CPU: 0:0  +prio: ff$" % (kiv[0], addr), s.line(1)), s.text()
        assert s.line(2) == "state   : 008 rcv_wait", s.text()
        # Its pager is the gate to tessel0, its task kiv's.
        pager = re.search(r"^pager   : \[C:   4\] D: +([0-9a-f]+) +task     : D: +([0-9a-f]+)", s.text(), re.M)
        assert pager and pager.group(2) == kiv[4].strip(), s.text()
        assert re.search(r"^exc-hndl: \[C:ffffffff\] +UTCB     : [0-9a-f]{8}/ffff0000$", s.text(), re.M), s.text()
        assert s.line(8) == "vCPU    : ---" and s.line(9) == "vCPU    : ---", s.text()
        assert s.line(11).startswith("PC=") and s.line(12).startswith(" r0 "), s.text()
        # The kernel stack from line 17: labels (the cursor's line shows the
        # cursor's address), seven words a line.
        assert re.match(r"[0-9a-f]{8}( [0-9a-f]{8}){7}$", s.line(17)), s.text()
        assert re.match(r"    [0-9a-f]{3}  ([0-9a-f]{8} ){6}[0-9a-f]{8}$", s.line(18)), s.text()
        # The last words are the user entry frame.
        command(b, "L", "Return frame: PSR")
        command(b, "h", "Return frame: PC")
        command(b, "\x1b")
        # Without an argument: the current thread, stopped in the kernel.
        command(b, "t ", TCB_END)
        assert b.screen().line(11) == "Regs (before debug entry from kernel mode):", b.screen().text()
        command(b, "\x1b")
        assert between(b, "tx\r").endswith("\nNot a thread")
        # By its debug ID, and whose block an address lies in.
        t0 = named["tessel0"]
        command(b, "t%s\r" % t0[0], TCB_END)
        assert b.screen().line(1).startswith("thread  : %3s <0x" % t0[0]), b.screen().text()
        command(b, "\x1b")
        inside = "%x" % (int(addr, 16) + 0xf00)
        assert between(b, "t?%s\r" % inside).endswith("%s => %3s\n" % (inside, kiv[0]))


@case
def tcbdump_and_utcb():
    with Board(SYSTEM) as b:
        enter_at_rest(b)
        kiv = ids(b)["kiv"]
        command(b, "*", LONG_PROMPT)
        out = re.sub(r"\x1b\[[0-9;]*m", "", between(b, "tcbdump %s\r" % kiv[0], LONG_PROMPT))
        block = re.findall(r"^    ([0-9a-f]{3}) (( [0-9a-f-]{8}){7})$", out, re.M)
        # 4096 bytes, 28 a line: 147 lines, the last with two words.
        assert [int(l[0], 16) for l in block] == list(range(0, 4096, 28)), out
        assert block[-1][1].endswith(" -------- -------- -------- -------- --------"), block[-1]
        assert "\nstate   : 008 rcv_wait" in out, out
        # An object that is no thread: nothing.
        assert between(b, "tcbdump 0\r", LONG_PROMPT) == "\x1b[Kt\x1b[Kc\x1b[Kb\x1b[Kd\x1b[Ku\x1b[Km" \
            "\x1b[Kp\x1b[K \x1b[K0\n"
        # The UTCB of kiv's thread; a task is no thread.
        out = between(b, "z %s\r" % kiv[0], LONG_PROMPT)
        assert re.search(r"\nUtcb-addr: 0x[0-9a-f]{8}\nValues:\n 0:", out), out
        assert "\nUser values: " in out and "\nBuffers: dsc=" in out, out
        assert between(b, "z %s\r" % kiv[4].strip(), LONG_PROMPT).endswith(" Invalid thread")
        command(b, "mode\r")


@case
def timeouts_and_their_owner():
    with Board(SYSTEM) as b:
        enter(b, STARTED)
        command(b, "lt", "<CR>=select owner")
        s = b.screen()
        assert s.line(1) == "  type           timeout    owner       name", s.text()
        assert re.match(r"  timeslice  +[ 0-9.]+ [mu]?s? +0x[0-9a-f]{8}", s.line(2)), s.text()
        assert s.line(25).startswith("timouts:"), s.text()
        # Return: the owner's control block; Home back to the list.
        command(b, "\r", TCB_END)
        assert b.screen().line(1).startswith("thread  :"), b.screen().text()
        command(b, "\x1b[H", "<CR>=select owner")
        command(b, "\x1b")
        command(b, "*", LONG_PROMPT)
        out = between(b, "timeoutsdump\r", LONG_PROMPT)
        assert "  type           timeout    owner       name" in out and "  timeslice " in out, out
        command(b, "mode\r")


@case
def control_block_at_every_entry():
    with Board(SYSTEM) as b:
        enter(b, STARTED)
        assert between(b, "t+").endswith("t+\n")
        command(b, "g", "\x1b[127;1H")
        b.send("\x1b")
        b.expect(TCB_END)
        assert b.screen().line(11) == "Regs (before debug entry from kernel mode):"
        command(b, "\x1b")
        assert between(b, "t-").endswith("t-\n")
        command(b, "g", "\x1b[127;1H")
        mark = len(b.output)
        enter(b, None)
        # Keys pushed at the entry would come before these.
        assert "Screen dimensions: 80x25" in between(b, "Ji")
        assert TCB_END not in b.output[mark:]


@case
def per_cpu_state_on_two_cpus():
    with Board(SYSTEM, smp=2) as b:
        enter(b, STARTED)
        command(b, "*", LONG_PROMPT)
        out = between(b, "cpustate a\r", LONG_PROMPT)
        assert "Registers of CPU 0 (before entering JDB)\nEXCEPTION: " in out, out
        assert "Registers of CPU 1 (before entering JDB)\nEXCEPTION: " in out, out
        # Numbers beyond the CPUs: refused, nothing read.
        for n in ("2", "16", "99", "4294967295"):
            assert between(b, "cpustate %s\r" % n, LONG_PROMPT).endswith(
                "\nCPU %s has not entered JDB\n" % n), n
        out = between(b, "ipi\r", LONG_PROMPT)
        assert re.search(r"\nCPU00 sent/rcvd: \d+/\d+\nCPU01 sent/rcvd: \d+/\d+\n$", out), out
        out = between(b, "rcupdate\r", LONG_PROMPT)
        assert "\nRCU:\n  current batch=#" in out and "  active cpus=0-1\n" in out, out
        assert "  CPU[ 0]:    quiescent batch=#" in out and "  CPU[ 1]:" in out, out
        assert between(b, "cpucalls\r", LONG_PROMPT) == "\x1b[Kc\x1b[Kp\x1b[Ku\x1b[Kc\x1b[Ka\x1b[Kl" \
            "\x1b[Kl\x1b[Ks\n"
        command(b, "mode\r")
        for n in ("2", "16", "99", "4294967295"):
            assert between(b, "lc%s\r" % n).endswith("\nCPU %s is not online!\n" % n), n
        # CPU 1's ready list starts at the thread that runs there.
        command(b, "lc1\r", "<Space>=mode <CR>=select")
        s = b.screen()
        assert s.line(25).startswith("ready list:"), s.text()
        assert [r[1] for r in rows(s)] == ["1"], s.text()
        command(b, "\x1b")


if __name__ == "__main__":
    run_cases()
