#!/usr/bin/env python3
"""The root task on the board: the real boot loader, kernel, tessel0 and
kiv; a kiv test client, or the stand-in of the per-task runtime with the
other payload stand-ins, in the place of the per-task runtime."""

import os
import re
import subprocess

import tkreport
from zvboard import (Board, bench_figures, build_path, case, kernel_warnings, make_image,
                     run_cases, tmp_path, zvimage)

KERNEL = build_path("kernel", "zelkor.elf")
TESSEL0 = build_path("tessel0", "server", "src", "tessel0.elf")
KIV = build_path("kiv", "server", "src", "kiv.elf")
CLIENT = build_path("kiv", "server", "src", "kiv_client.elf")
MEM_CLIENT = build_path("kiv", "server", "src", "kiv_mem_client.elf")
RM_CLIENT = build_path("kiv", "server", "src", "rm_client.elf")
RM_BENCH = build_path("kiv", "server", "src", "rm_bench.elf")
HOSTILE = build_path("kiv", "server", "src", "kiv_hostile.elf")
NS_CLIENT = build_path("kiv", "server", "src", "kiv_ns_client.elf")
FB_CLIENT = build_path("kiv", "server", "src", "kiv_fb_client.elf")
DMA_CLIENT = build_path("kiv", "server", "src", "kiv_dma_client.elf")
SCHED_CLIENT = build_path("kiv", "server", "src", "kiv_sched_client.elf")
RESOLUTION_FILE = "opt/org.zelkor/fb_res"
MB = 1 << 20
ORVU = build_path("test", "payload", "orvu.elf")
PAYLOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                       "test", "payload")

TEXT_TARGET = 256 * 1024
# The first write of a page of a page-by-page dataspace, in guest
# instructions; Linux 6.1 serves anonymous memory on this board in 3434.
FIRST_TOUCH_TARGET = 5000

FATAL_END = "KIV: is terminating with 127, very bad......\n"


def image(cmdline, runtime=None, payload=False):
    """With payload, the files the runtime stand-in reads: rom/vek,
    rom/hello-2.cfg and rom/hello."""
    mods = ["kernel:%s:zelkor -serial_esc" % KERNEL,
            "tessel0:%s:tessel0" % TESSEL0,
            "roottask:%s:%s" % (KIV, cmdline)]
    if runtime:
        mods.append("0:%s:rom/orvu" % runtime)
    if payload:
        mods += ["0:%s:rom/%s" % (os.path.join(PAYLOAD, f), f) for f in ("vek", "hello-2.cfg", "hello")]
    return make_image(mods, "bootstrap -modaddr 0x01100000")


def tagged(tag, text):
    """A line of the runtime stand-in through its green log."""
    return "\x1b[32m%-8s| %s\x1b[0m\n" % (tag, text)


def stays_up(b):
    """After kiv's fatal end the board goes on: the kernel debugger answers
    the escape key, and nothing faulted."""
    b.send("\x1b")
    b.expect("\x1b[32mjdb: \x1b[m\x1b[K")
    assert not kernel_warnings(b.output), kernel_warnings(b.output)
    for bad in ("unhandled", "Panic", "Assertion"):
        b.expect_not(bad)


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
        stays_up(b)


def patched_orvu(name, phdr=None, field=None, value=None, phoff=None):
    """A copy of the runtime stand-in with one program-header field, or the
    table's offset, changed."""
    with open(ORVU, "rb") as f:
        elf = zvimage.Elf(f.read())
    if phoff is not None:
        elf.data[28:32] = phoff.to_bytes(4, "little")
    else:
        ph = dict(elf.phdrs())[phdr]
        ph[field] = value(ph, len(elf.data))
        elf.set_phdr(phdr, ph)
    path = tmp_path(name)
    with open(path, "wb") as f:
        f.write(elf.data)
    return path


@case
def runtime_refused():
    # Fields of a program header: type, offset, vaddr, paddr, filesz, ...
    beyond = lambda ph, size: ((size + 0xfff) & ~0xfff) + (ph[3] & 0xfff)
    cases = [
        ("not an ELF file", os.path.join(PAYLOAD, "vek"), "not an ELF binary", None),
        ("headers behind the end", patched_orvu("phoff.elf", phoff=0x100000),
         "ELF program headers outside the file", "KIV[ldr]: program headers outside the file\n"),
        ("data behind the end", patched_orvu("offset.elf", phdr=1, field=1, value=beyond),
         "ELF program header outside the file",
         "KIV[ldr]: program header 1 outside the file\n"),
        ("text longer than the file", patched_orvu("filesz.elf", phdr=0, field=4,
                                                   value=lambda ph, size: size),
         "ELF program header outside the file",
         "KIV[ldr]: program header 0 outside the file\n"),
    ]
    for what, runtime, text, ldr_line in cases:
        with Board(image("kiv --debug=info,warn,ldr rom/hello-2.cfg", runtime=runtime,
                         payload=True)) as b:
            b.expect("KIV: Starting: rom/vek rom/hello-2.cfg\n")
            b.expect("FATAL exception in KIV:\n"
                     "Exception: Invalid argument: %s: backtrace ...\n"
                     "... terminated\n" % text + FATAL_END)
            if ldr_line:
                assert ldr_line in b.output, (what, ldr_line)
            b.expect_not("orvu:")
            stays_up(b)


def phdr_lines(path):
    """The loader's listing of a file's program headers."""
    with open(path, "rb") as f:
        elf = zvimage.Elf(f.read())
    names = {1: "LOAD", 0x6474e551: "GNU_STACK"}
    lines = ["KIV[ldr]:   PHDRs: type  offset\tpaddr\tvaddr\tfilesz\tmemsz\trights\n"]
    for _, (typ, off, vaddr, paddr, filesz, memsz, flags, _) in elf.phdrs():
        rights = "".join(c if flags & bit else "-" for c, bit in (("r", 4), ("w", 2), ("x", 1)))
        lines.append("KIV[ldr]:    [%-12s] 0x%x\t0x%x\t0x%x\t0x%x\t0x%x\t%s\n"
                     % (names[typ], off, paddr, vaddr, filesz, memsz, rights))
    return "".join(lines)


@case
def loader_lines():
    with Board(image("kiv --debug=info,warn,ldr rom/hello-2.cfg", runtime=ORVU,
                     payload=True)) as b:
        b.expect("KIV: Starting: rom/vek rom/hello-2.cfg\n")
        b.expect("KIV[ldr]:   STACK: 80008000 (8000)    KIP: affff000\n" + phdr_lines(ORVU))
        b.expect("KIV: loading 'rom/vek'\n")
        b.expect("KIV[ldr]:  done...\n")
        b.expect(r"KIV: task [0-9a-f]+ exited with 2\n", regex=True)
        b.expect_not("FATAL")


@case
def init_names_another_program():
    # The quoted word comes to the program whole.
    with Board(image("kiv --init=rom/hello 'a b' rom/vek", runtime=ORVU, payload=True)) as b:
        b.expect("KIV: Starting: rom/hello 'a b' rom/vek\n")
        b.expect(tagged("hello", "orvu: argc 3: 'rom/hello' 'a b' 'rom/vek'"))
        with open(os.path.join(PAYLOAD, "hello")) as f:
            hello = f.read()
        b.expect(tagged("hello", "orvu: rom/hello, %d bytes:" % len(hello))
                 + "".join(tagged("hello", "  " + l) for l in hello.splitlines()))
        b.expect(tagged("hello", "orvu: a b: not a boot module"))
        b.expect(tagged("hello", "orvu: exit 2"))
        b.expect(r"KIV: task [0-9a-f]+ exited with 2\n", regex=True)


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
                     "KIV: Starting: rom/hello 'a b' c\n"):
            assert line in out, line


def client_cases(smp):
    with Board(image("kiv --debug=info,warn,boot", runtime=CLIENT), smp=smp) as b:
        start = b.expect("KIV: Starting: rom/vek \n").end()
        b.expect("KIV: loading 'rom/vek'\n")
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


def payload_file(name, size):
    """A small file for a payload slot: lines of its name, cut to size."""
    path = tmp_path("payload-" + name)
    line = ("%s: a payload file of %d bytes\n" % (name, size)).encode()
    with open(path, "wb") as f:
        f.write((line * (size // len(line) + 1))[:size])
    return path


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def boot_fs_image(extra=()):
    """The system image's seven modules, the name-space client as the
    runtime and small files in the other payload slots, and further
    modules ("name:size:words behind the name")."""
    files = [(NS_CLIENT, "rom/orvu"), (payload_file("vek", 5000), "rom/vek"),
             (payload_file("hello-2.cfg", 97), "rom/hello-2.cfg"),
             (payload_file("hello", 8192), "rom/hello")]
    for spec in extra:
        name, size, words = spec.split(":", 2)
        files.append((payload_file(name, int(size)), ("rom/%s %s" % (name, words)).strip()))
    mods = ["kernel:%s:zelkor -serial_esc" % KERNEL, "tessel0:%s:tessel0" % TESSEL0,
            "roottask:%s:kiv rom/hello-2.cfg" % KIV]
    mods += ["0:%s:%s" % f for f in files]
    return make_image(mods, "bootstrap -modaddr 0x01100000"), files


def boot_fs_lines(b, files):
    """The rom and rwfs lines, one BOOTFS line per payload module in
    record order (and the boot loader's device tree behind them), the
    modules back to back; answers the names that the lines give."""
    rom = b.expect(r"KIV: rom name space cap -> \[C:([0-9a-f]+)\]\n", regex=True, since=0)
    rwfs = b.expect(r"KIV: rwfs name space cap -> \[C:([0-9a-f]+)\]\n", regex=True, since=0)
    assert rom.group(1) != rwfs.group(1)
    lines = re.findall(r"^  BOOTFS: \[([0-9a-f]+)-([0-9a-f]+)\] \[C:([0-9a-f]+)\] (.*)\n",
                       b.output, re.M)
    names = [l[3] for l in lines]
    want = [cmd.split()[0].rsplit("/", 1)[-1] for _, cmd in files]
    assert names[:len(want)] == want and names[len(want):] in ([], [".fdt"]), names
    sels = [l[2] for l in lines]
    assert len(set(sels + [rom.group(1), rwfs.group(1)])) == len(sels) + 2, sels
    end = None
    for (path, _), (start, stop, _, name) in zip(files, lines):
        start, stop = int(start, 16), int(stop, 16)
        assert stop - start == os.path.getsize(path), (name, hex(start), hex(stop))
        assert start % 4096 == 0 and (end is None or start == (end + 4095) & ~4095), name
        end = stop
    return names


def client_files(b, files, names, fs_of):
    """Every file the client read through its dataspace, against the
    files of the image, and each name space's listing: one line per file
    in record order."""
    got = dict((m.group(1), (int(m.group(2)), int(m.group(3), 16))) for m in
               re.finditer(r"KT: file (\S+) size (\d+) hash 0x([0-9a-f]+)\n", b.output))
    listings = {"rom": "", "rwfs": ""}
    cmds = [cmd for _, cmd in files] + [".fdt"] * (len(names) - len(files))
    for name, cmd in zip(names, cmds):
        listings[fs_of(cmd)] += "%d:%s\n" % (len(name), name)
    for path, cmd in files:
        name = cmd.split()[0].rsplit("/", 1)[-1]
        with open(path, "rb") as f:
            data = f.read()
        key = "%s/%s" % (fs_of(cmd), name)
        assert got.pop(key, None) == (len(data), fnv(data)), (key, len(data), hex(fnv(data)))
    for fs, text in listings.items():
        want = (len(text), fnv(text.encode())) if text else None
        assert got.pop(fs + "/.dirinfo", None) == want, (fs, text)
        if not text:
            assert "KT: %s has no listing\n" % fs in b.output, fs
    assert not got, got
    # The device tree's pages are the root pager's, without rights: kiv
    # cannot claim them and maps nothing of them.
    if ".fdt" in names:
        assert "KT: file rom/.fdt not mapped\n" in b.output


@case
def boot_fs_seven_modules():
    img, files = boot_fs_image()
    with Board(img) as b:
        start = b.expect("KIV: Hello world\n").end()
        client_done(b, start)
        names = boot_fs_lines(b, files)
        # Without a writable module "rwfs" has no listing.
        client_files(b, files, names, lambda cmd: "rom")


def name_spaces(smp):
    img, files = boot_fs_image(["data.bin:3000::rw", "notes.txt:10:x :rw y"])
    with Board(img, smp=smp) as b:
        start = b.expect("KIV: Hello world\n").end()
        client_done(b, start)
        names = boot_fs_lines(b, files)
        client_files(b, files, names,
                     lambda cmd: "rwfs" if ":rw" in cmd.split()[1:] else "rom")
        racers = int(b.expect(r"KT: (\d+) racers\n", regex=True, since=start).group(1))
        assert racers == min(smp, 4), racers
        for bad in ("FATAL", "Assertion", "terminating"):
            assert bad not in b.output, bad
        assert not kernel_warnings(b.output), kernel_warnings(b.output)


def frame_buffer(extra, width, height):
    """The frame buffer that kiv offers as "vesa": its line, what the client
    reads of it, its device addresses, and a picture of the display with
    the client's pattern."""
    # Without -no-shutdown the board would be gone before its picture.
    with Board(image("kiv", runtime=FB_CLIENT), extra=["-device", "ramfb", "-no-shutdown"] + extra,
               monitor=True) as b:
        kip = int(b.expect(r"TESSEL0: Hello!\n  KIP @ ([0-9a-f]+)\n", regex=True).group(1), 16)
        m = b.expect(r"  VESAFB: \[C:([0-9a-f]+)\]\[C:([0-9a-f]+)\] @([0-9a-f]+) \(size=(\d+)\)\n",
                     regex=True)
        server, ds, base, size = (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16),
                                  int(m.group(4)))
        start = b.expect("KIV: Starting: rom/vek \n").end()
        client_done(b, start)
        out = b.output
        assert "  ramfb: Resolution configured to %dx%d.\n" % (width, height) in out
        assert server >= 0x101000 and ds >= 0x101000 and server != ds, m.group(0)
        # The boot loader's frame buffer: at the top of RAM, in 2 MB steps.
        fb_size = (width * height * 4 + 2 * MB - 1) & ~(2 * MB - 1)
        assert (base, size) == (0x50000000 - fb_size, fb_size), m.group(0)
        assert ("KT: screen %dx%d bytes per pixel 4 line %d\n" % (width, height, width * 4)) in out
        # The device addresses are the physical ones, not where kiv sees them.
        assert "KT: frame buffer at device address 0x%x\n" % base in out, out[start:]
        assert "KT: kernel info page at device address 0x%x\n" % kip in out, out[start:]
        pic = b.screendump()
    assert (pic.width, pic.height) == (width, height)
    want = tkreport.fb_pattern(width, height)
    bad = [y for y in range(height) if pic.rows[y] != want[y]]
    assert not bad, "rows %s differ, first pixels %r" % (bad[:8], pic.rows[bad[0]][:12])


@case
def frame_buffer_default():
    frame_buffer([], 1280, 720)


@case
def frame_buffer_resolution():
    frame_buffer(["-fw_cfg", "name=%s,string=1024x768" % RESOLUTION_FILE], 1024, 768)


@case
def frame_buffer_absent():
    with Board(image("kiv", runtime=FB_CLIENT)) as b:
        start = b.expect("KIV: Starting: rom/vek \n").end()
        b.expect("KT: no frame buffer\n", since=start)
        client_done(b, start)
        for line in ("VESAFB", "ramfb:", "VESA video", "video memory"):
            b.expect_not(line)


def dma_cases(smp):
    with Board(image("kiv --debug=info,warn", runtime=DMA_CLIENT), smp=smp) as b:
        _, lo, hi = memory_lines(b)
        start = b.expect("KIV: Starting: rom/vek \n").end()
        client_done(b, start)
        dev = int(b.expect(r"KT: contiguous dataspace at device address 0x([0-9a-f]+)\n",
                           regex=True, since=start).group(1), 16)
        assert lo <= dev < hi, (hex(lo), hex(dev), hex(hi))
        b.expect("KT: task mapper device addresses 0x200800 0x400000 0x600000\n", since=start)
        for bad in ("FATAL", "Assertion"):
            b.expect_not(bad)
        assert not kernel_warnings(b.output), kernel_warnings(b.output)


@case
def name_spaces_one_cpu():
    name_spaces(1)


@case
def name_spaces_four_cpus():
    # The racers register, query and unlink on four CPUs at once.
    name_spaces(4)


@case
def dma_one_cpu():
    dma_cases(1)


@case
def dma_four_cpus():
    # Threads on every CPU map and unmap through one DMA space at once.
    dma_cases(4)


@case
def sched_proxy_four_cpus():
    with Board(image("kiv", runtime=SCHED_CLIENT), smp=4) as b:
        start = b.expect("KIV: Starting: rom/vek \n").end()
        client_done(b, start)
        b.expect_not("Could not")


@case
def sched_proxy_cpus_coming():
    # Only CPU 0 runs until the client's proxies see it alone; then the
    # others come up, and the hot-plug interrupt tells the proxies.
    with Board(image("kiv", runtime=SCHED_CLIENT), smp=4, gdb=True) as b:
        b.run_cpus(0)
        start = b.expect("KIV: Starting: rom/vek \n").end()
        b.expect("KT: waiting for CPUs, online 0x1\n", since=start)
        b.stop_cpus()
        b.run_all()
        b.expect("KT: online 0xf\n", since=start)
        client_done(b, start)
        assert "KT: cpu set change reaches the proxies ok\n" in b.output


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
