"""The test kernel's report (test/programs/test_kernel.cc), parsed.

The test kernel stands in for the kernel in board tests of the boot loader:
it prints what the boot loader left in its kernel info page (KIP) and its
kernel options record, one "TK: " line per record, ends with "TK: end" and
powers the board off. A processor exception prints "TK: exception <vector>
at <address>" instead (vector 4: data abort).

    with Board(build_path("test", "bootmods.elf")) as b:
        r = tkreport.read(b)          # waits for the report's end
        assert r.mode == tkreport.MODE_HYP
        assert r.module("tessel0").start == ...
        assert r.code["tessel0"] == (tkreport.BRANCH_SELF, tkreport.TESSEL0_MARKER)

Records and their fields (numbers as int, text as str):

    mode        int                 CPSR mode bits at entry
    kip         .addr .magic .version
    mds         [Mem_desc]          every descriptor whose type is not 0
    entry       .tessel0_eip .root_eip .user_ptr
    code        {"tessel0": (w0, w1), "root": (w0, w1)}: the two words at
                each non-zero entry
    platform    .is_mp .name
    cpuinfo     [20 ints]           the identification words in the KIP
    cpuid       [20 ints]           the same registers read by the test kernel
    bootinfo    .flags .mods_addr .mods .cmdline, or None (user_ptr 0)
    mods        [Record]            .index .flags .start .end .cmdline
    vbe         the frame-buffer records: .ctrl .mode (their addresses)
                .total_memory .bytes_per_scanline .x_resolution
                .y_resolution .bits_per_pixel .red_mask_size
                .red_field_position (and green, blue) .phys_base
                .reserved1; or None. The test kernel then draws
                fb_pattern into the frame buffer.
    options     .addr .magic .version .flags .kmemsize .tbuf_entries
                .out_buf .core_spin_addr
    uart        .variant .base .access .shift .irq .baud .base_baud
    jdb_cmd     str
    features    [str]               the KIP's feature strings, in order
    exception   .vector .at, or None
    complete    True once "TK: end" was seen

A cmdline field is None where the pointer is 0.
"""

import re
import struct

from zvboard import BoardError, DEFAULT_TIMEOUT

PREFIX = "TK: "
MODE_HYP = 0x1a
MODE_SVC = 0x13

# The tiny root pager and root task begin with "b ." and a marker word.
BRANCH_SELF = 0xeafffffe
TESSEL0_MARKER = 0x30534554     # "TES0"
ROOTTASK_MARKER = 0x544f4f52    # "ROOT"

KIP_MAGIC = 0x4be6765a
KIP_VERSION = 0x87034444
OPTIONS_MAGIC = 0x5a764b43
OPTIONS_SIZE = 188
UTEST_PLACEHOLDER = "utest_opts=" + "." * 32

PT_LOAD, PT_KIP, PT_OPTIONS = 1, 0x10, 0x11

# Kernel option flags the boot loader sets.
F_SERIAL_ESC = 0x2
F_NOSERIAL = 0x4
F_UART_BAUD, F_UART_BASE, F_UART_IRQ = 0x100000, 0x200000, 0x400000
F_JDB_CMD = 0x800000

# Records: positional fields, then key-value pairs; a text key takes the
# rest of the line.
_POSITIONAL = {"md": ("slot", "low", "high"), "code": ("name", "w0", "w1"),
               "mod": ("index",), "exception": ("vector",)}
_TEXT_KEYS = ("name", "cmdline")
_WORD_LISTS = ("cpuinfo", "cpuid")
_SINGLE = ("kip", "entry", "platform", "bootinfo", "vbe", "options", "uart", "exception")


class ReportError(BoardError):
    pass


class Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __repr__(self):
        return "Record(%s)" % ", ".join("%s=%r" % kv for kv in self.__dict__.items())

    def __eq__(self, other):
        return isinstance(other, Record) and self.__dict__ == other.__dict__


class Mem_desc:
    """A KIP memory descriptor from its two raw words."""

    UNDEFINED, CONVENTIONAL, RESERVED, DEDICATED, SHARED = 0, 1, 2, 3, 4
    INFO, BOOTLOADER, ARCH = 13, 14, 15

    def __init__(self, slot, low, high):
        self.slot, self.low, self.high = slot, low, high

    start = property(lambda self: self.low & ~0x3ff)
    end = property(lambda self: self.high | 0x3ff)     # last byte
    type = property(lambda self: self.low & 0xf)
    sub_type = property(lambda self: (self.low >> 4) & 0xf)
    virtual = property(lambda self: bool(self.low & 0x200))

    def __repr__(self):
        return "Mem_desc(%d: %#x-%#x type %d sub %d)" % (
            self.slot, self.start, self.end, self.type, self.sub_type)


def _text(s):
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), s)


def _fields(kind, rest):
    tokens = rest.split(" ")
    names = _POSITIONAL.get(kind, ())
    f = {}
    for name, tok in zip(names, tokens):
        f[name] = tok if name == "name" else int(tok, 0)
    i = len(names)
    while i < len(tokens):
        key = tokens[i]
        if key in _TEXT_KEYS:
            f[key] = _text(" ".join(tokens[i + 1:]))
            break
        f[key] = int(tokens[i + 1], 0)
        i += 2
    if kind in ("mod", "bootinfo"):
        f.setdefault("cmdline", None)
    return f


class Report:
    def __init__(self):
        self.mode = None
        self.kip = self.entry = self.platform = self.bootinfo = self.vbe = None
        self.options = self.uart = self.exception = None
        self.mds, self.mods, self.features = [], [], []
        self.code = {}
        self.cpuinfo = self.cpuid = None
        self.jdb_cmd = None
        self.complete = False
        self.broken = []        # lines that did not parse (cut by an exception)

    def _add(self, line):
        kind, _, rest = line[len(PREFIX):].partition(" ")
        if kind == "end":
            self.complete = True
        elif kind == "mode":
            self.mode = int(rest, 0)
        elif kind in ("jdb_cmd", "feature"):
            if kind == "feature":
                self.features.append(_text(rest))
            else:
                self.jdb_cmd = _text(rest)
        elif kind in _WORD_LISTS:
            setattr(self, kind, [int(w, 0) for w in rest.split(" ")])
        elif kind == "md":
            f = _fields(kind, rest)
            self.mds.append(Mem_desc(f["slot"], f["low"], f["high"]))
        elif kind == "code":
            f = _fields(kind, rest)
            self.code[f["name"]] = (f["w0"], f["w1"])
        elif kind == "mod":
            self.mods.append(Record(**_fields(kind, rest)))
        elif kind in _SINGLE:
            setattr(self, kind, Record(**_fields(kind, rest)))
        else:
            raise ValueError("unknown record")

    def module(self, name):
        """The boot-information module whose command line's first word is
        name; None when there is none."""
        for m in self.mods:
            if m.cmdline is not None and m.cmdline.split(" ")[0] == name:
                return m
        return None

    def mds_of_type(self, t):
        return [d for d in self.mds if d.type == t]

    def check(self):
        """Raises unless the report is whole: ended, no exception."""
        if self.exception:
            raise ReportError("test kernel: exception %d at %#x" % (
                self.exception.vector, self.exception.at))
        if not self.complete or self.broken:
            raise ReportError("test kernel report incomplete: %r" % self.broken)
        return self


def parse(text):
    """The report in console text (line ends "\\n"); what comes before the
    first "TK: mode" line (the boot loader's output) is skipped."""
    r = Report()
    start = text.find(PREFIX + "mode ")
    if start < 0:
        raise ReportError("no test kernel report in the output")
    for line in text[start:].split("\n"):
        if not line.startswith(PREFIX):
            continue
        try:
            r._add(line)
        except (ValueError, IndexError, KeyError):
            r.broken.append(line)
    return r


def read(board, timeout=DEFAULT_TIMEOUT, check=True):
    """Waits for the end of the report on a zvboard.Board (or an exception
    record) and answers it; with check, a report that did not end well
    fails."""
    board.expect(r"\nTK: (end|exception [^\n]*)\n", timeout=timeout, regex=True)
    r = parse(board.output)
    return r.check() if check else r


def fb_pattern(width, height):
    """The pixels the test kernel draws into a frame buffer of this size,
    as the rows of a zvboard.Picture: red x & 0xff, green y & 0xff, blue
    the high nibbles of x and y."""
    rows = []
    for y in range(height):
        g, yb = y & 0xff, (y >> 8) & 0xf
        rows.append(bytes(b for x in range(width) for b in (x & 0xff, g, ((x >> 8) & 0xf) << 4 | yb)))
    return rows


# ------------------------------------------------------------ ELF files
def elf_segments(path):
    """Program headers of a 32-bit little-endian ELF file, as Records with
    .type .offset .vaddr .paddr .filesz .memsz .flags .align; and the
    entry address: (entry, [Record])."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError("%s: no 32-bit little-endian ELF file" % path)
    entry, phoff = struct.unpack_from("<II", data, 24)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    segs = []
    for i in range(phnum):
        v = struct.unpack_from("<8I", data, phoff + i * phentsize)
        segs.append(Record(**dict(zip(("type", "offset", "vaddr", "paddr", "filesz",
                                       "memsz", "flags", "align"), v))))
    return entry, segs


def elf_bytes_at(path, paddr, size):
    """size bytes of the file image at a physical address inside a loadable
    segment (zeros beyond the file part)."""
    with open(path, "rb") as f:
        data = f.read()
    for s in elf_segments(path)[1]:
        if s.type == PT_LOAD and s.paddr <= paddr and paddr + size <= s.paddr + s.memsz:
            off = paddr - s.paddr
            chunk = data[s.offset + off:s.offset + min(off + size, s.filesz)]
            return chunk + bytes(size - len(chunk))
    raise ValueError("%s: %#x+%#x not in a loadable segment" % (path, paddr, size))
