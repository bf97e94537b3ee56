"""The kernel debugger's console for board tests: its prompts, the
escape key that enters it, keys sent up to the next prompt."""

import re
import time

# The end of the prompt: the name of the thread that entered may stand
# before it.
PROMPT = "jdb: \x1b[m\x1b[K"
LONG_PROMPT = "jdb# \x1b[m\x1b[K"
LEFT = "\x1b[1;127r\x1b[25;1f\x1b[127;1H"
# The system image has started all it starts: its first program's exit.
STARTED = re.compile(r"KIV: task [0-9a-f]+ exited with 2\n")


def enter(b, after):
    """The escape key once the system has started (after that text, if
    any): the banner and the prompt."""
    if isinstance(after, re.Pattern):
        b.expect(after.pattern, timeout=120, regex=True)
    elif after:
        b.expect(after, timeout=120)
    b.send("\x1b")
    b.expect(PROMPT)


def enter_at_rest(b, timeout=120):
    """The prompt once the started system rests: its first program's task
    and thread are gone, kiv and tessel0 wait for requests, nobody waits to
    send, and the kernel's idle thread was the one that ran. Until then kiv
    is still deleting that program, or on its way into its wait, so the
    debugger is left and entered again."""
    enter(b, STARTED)
    deadline = time.monotonic() + timeout
    while not at_rest(b):
        assert time.monotonic() < deadline, "the system never came to rest"
        command(b, "g", "\x1b[127;1H")
        enter(b, None)


def at_rest(b):
    command(b, "*", LONG_PROMPT)
    out = between(b, "threadlist p\r", LONG_PROMPT)
    command(b, "mode\r")
    # Name and state of each row.
    threads = sorted((l.split()[2], l.split()[-1]) for l in out.split("\n")[1:] if l.strip())
    if threads != [("-----", "ready"), ("kiv", "rcv_wait"), ("tessel0", "rcv_wait")]:
        return False
    if not between(b, "ls\r").endswith("\x1b[Kl"):
        return False
    tasks = objects(show_list(b, "s", "[Objects]"))
    command(b, "\x1b")
    if len(tasks) != 3:
        return False
    return find(system_objects(b), "Thread", " {KERNEL} ")[3].endswith(" rdy cur")


def command(b, keys, until=PROMPT):
    b.send(keys)
    return b.expect(until)


def between(b, keys, until=PROMPT):
    """What the keys print up to the next prompt, without the screen set-up
    in front of it."""
    start = len(b.output)
    b.send(keys)
    m = b.expect(until, since=start)
    return re.sub(r"\x1b\[1;\d+r\x1b\[\d+;1H(\x1b\[[0-9;]*m)?(\[[^\]\n]*\] )?$", "",
                  b.output[start:m.start()])


# ------------------------------------------------------------ object list

LIST_END = "<Space>=mode <Tab>=link <CR>=select /=filter"
LINE = re.compile(r"^ *([0-9a-f]+) ([0-9a-f]{8}) \[([^\]]*)\](.*)$")


def objects(screen):
    """The object lines of a list screen: (id, address, type, rest)."""
    return [m.groups() for m in (LINE.match(screen.line(n)) for n in range(2, 24)) if m]


def find(objs, kind, text):
    found = [o for o in objs if o[2].strip() == kind and text in o[3]]
    assert len(found) == 1, (kind, text, objs)
    return found[0]


def show_list(b, keys, status):
    """The list drawn after the keys, once its cursor is placed (the
    screen's cursor row is the list's)."""
    b.send(keys)
    b.expect(re.escape(LIST_END) + r"\x1b\[24;1H[^\x1b]*\x1b\[\d+;1H", regex=True)
    s = b.screen()
    assert s.line(25).startswith("Objs: " + status), s.text()
    return s


def system_objects(b):
    """The objects of the started system, from "Q" (left again)."""
    objs = objects(show_list(b, "Q", "[ALL]"))
    command(b, "\x1b")
    return objs
