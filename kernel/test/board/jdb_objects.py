#!/usr/bin/env python3
"""The debugger's object views on the system image, once the root pager
and the root task have started and named their objects through the
debugger object: the object list "Q" with its modes and links, "K" on
objects by address, the task list "s" with a task's page and its
capability table, the IRQ list "R", gates and sender lists. Objects are
found by their names in the list, never by fixed debug IDs."""

import re

from jdb_console import (LINE, LIST_END, LONG_PROMPT, PROMPT, STARTED, between, command, enter,
                         enter_at_rest, find, objects, show_list, system_objects)
from zvboard import Board, build_path, case, run_cases

SYSTEM = build_path("system.elf")
@case
def names_and_modes_of_the_object_list():
    with Board(SYSTEM) as b:
        enter_at_rest(b)
        objs = objects(show_list(b, "Q", "[ALL]"))
        # The names that tessel0 and kiv gave through the debugger object.
        find(objs, "Factory", "{root factory    } c=")
        t0_task = find(objs, "Task", "{tessel0         } R=")
        t0 = find(objs, "Thread", "{tessel0         } C=0 S=D:%s R=" % t0_task[0])
        kiv_task = find(objs, "Task", "{kiv             } R=")
        kiv = find(objs, "Thread", "{kiv             } C=0 S=D:%s R=" % kiv_task[0])
        find(objs, "Gate", "{kiv->t0         } L=00000040 D=%s" % t0[0])
        assert find(objs, "Task", "{KERNEL}")[3].startswith(" {KERNEL} R="), objs
        assert "{KERNEL} C=0 R=1 rdy cur" in find(objs, "Thread", "{KERNEL}")[3], objs
        find(objs, "Jdb", "")
        # kiv's IRQs lead to its thread: the one that tells of deleted
        # objects, and the one for CPU hot-plug events.
        irqs = [o for o in objs if o[2].strip() == "IRQ ipc"]
        find(irqs, "IRQ ipc", " Thread delete ")
        assert len(irqs) == 2 and all(" T=%s " % kiv[0] in o[3] for o in irqs), irqs

        # The modes: tasks and threads, IRQs, all again.
        kinds = {o[2].strip() for o in objects(show_list(b, " ", "[Tasks + Threads]"))}
        assert kinds == {"Task", "Thread"}, kinds
        assert objects(show_list(b, " ", "[IRQs]")) == irqs
        show_list(b, " ", "[ALL]")

        # Tab on kiv's thread moves the cursor to its task.
        show_list(b, "H", "[ALL]")
        for row in range(3, objs.index(kiv) + 3):
            # One key at a time: the list keeps one key typed while it draws.
            command(b, "j", "\x1b[%d;1H" % row)
        s = show_list(b, "\t", "[ALL]")
        assert LINE.match(s.line(s.r + 1)).groups() == kiv_task, s.text()
        command(b, "\x1b")


@case
def kobj_by_an_address_inside_the_object():
    with Board(SYSTEM) as b:
        enter(b, STARTED)
        objs = system_objects(b)
        kiv = find(objs, "Thread", "{kiv ")
        inside = "%x" % (int(kiv[1], 16) + 0x24)
        command(b, "K" + inside + "\r", "<CR>=dump <Space>=Disas")
        assert b.screen().line(1).startswith("thread  : %3s <0x%s> " % (kiv[0], kiv[1]))
        command(b, "\x1b")
        assert between(b, "K0\r").endswith("K0\nNot a kobj.\n")
        # The virtual log has no handler; a factory no full view.
        vlog = find(objs, "Vlog", "")
        assert between(b, "K%s\r" % vlog[1]).endswith("\nKobj w/o handler: \n")
        factory = find(objs, "Factory", "")
        assert between(b, "K%s\r" % factory[1]).endswith("K%s\n\n" % factory[1])
        # A task's page, at once back at the prompt.
        task = find(objs, "Task", "{kiv ")
        page = between(b, "K%s\r" % task[1])
        assert "\nSpace 0x%s (Kobject*)0x%s\x1b[K\n" % (task[1], task[1]) in page, page
        assert "  utcb area: user_va=0xffff0000 kernel_va=0x" in page, page
        assert "  mem usage: " in page and "-- unlimited\x1b[K\n" in page, page


@case
def task_list_and_capability_table():
    with Board(SYSTEM) as b:
        enter_at_rest(b)
        objs = system_objects(b)
        tasks = objects(show_list(b, "s", "[Objects]"))
        assert [t[2].strip() for t in tasks] == ["Task"] * 3, tasks
        assert tasks[0][3].startswith(" {KERNEL} R=") and "{kiv " in tasks[2][3], tasks
        # Return on kiv's task: its page until a key.
        command(b, "jj\r", "-- unlimited")
        b.send("x")
        show_list(b, "", "[Objects]")

        # Its capability table, four slots a row.
        command(b, "o", "<Space>=mode")
        s = b.screen()
        assert s.line(25).startswith("objs: 0: -- INVALID --"), s.text()
        ids = {kind: find(objs, kind, text)[0]
               for kind, text in (("Task", "{kiv "), ("Factory", ""), ("Thread", "{kiv "),
                                  ("Gate", "{kiv->t0"), ("Jdb", ""))}
        assert s.line(1) == ("000000:       --        %05xDSW Task    %05xDSW Factory %05xDSW Thread"
                             % tuple(int(ids[k], 16) for k in ("Task", "Factory", "Thread"))), s.text()
        assert s.line(2).startswith("000004:%05xDSW Gate    " % int(ids["Gate"], 16)), s.text()
        assert s.line(3) == "000008:       --               --        %05xDSW Jdb            --" \
            % int(ids["Jdb"], 16), s.text()
        assert [s.line(n)[:7] for n in range(4, 7)] == ["00000c:", "000010:", "000014:"], s.text()
        # The next slot: kiv's task, described in the status line.
        command(b, "l", "<Space>=mode")
        task = find(objs, "Task", "{kiv ")
        m = re.match(r"objs: 1r([0-9a-f]+): (.*)", b.screen().line(25))
        assert m and m.group(2).startswith("%s %s [Task] {kiv} R=" % task[:2]), b.screen().text()
        rights = int(m.group(1), 16)
        assert rights & 0xc == 0xc, "R and D"
        # Blank: the raw slot words, the object's address with the rights.
        command(b, " ", "<Space>=mode")
        s = b.screen()
        assert s.line(1).split()[2] == "%08x" % (int(task[1], 16) & ~3 | rights), s.text()
        command(b, "\x1b", LIST_END)
        command(b, "\x1b")


@case
def irq_list_gates_and_sender_lists():
    with Board(SYSTEM) as b:
        enter_at_rest(b)
        irqs = between(b, "Rl")
        # The scheduling tick and the UART's receive interrupt.
        assert "\nIRQ 1a/26\n" in irqs and "\nIRQ 21/33\n" in irqs, irqs
        assert between(b, "Rx").endswith("R [l]ist/[a]ttach: x"), "nothing for other letters"
        objs = system_objects(b)
        kiv = find(objs, "Thread", "{kiv ")
        out = between(b, "ls%s\r" % kiv[0])
        assert out.endswith("\nThread (%s): Nothing in sender list\n" % kiv[0]), out
        # Nobody waits anywhere: the list of all prints nothing.
        assert between(b, "ls\r").endswith("\x1b[Kl"), "no sender lists"
        # Long mode: the same commands by name.
        command(b, "*", LONG_PROMPT)
        gate = find(objs, "Gate", "{kiv->t0")
        out = between(b, "senderlist %s\r" % gate[0], LONG_PROMPT)
        assert out.endswith("\nIpc_gate (%s): Nothing in sender list\n" % gate[0]), out
        command(b, "mode\r", PROMPT)


if __name__ == "__main__":
    run_cases()
