"""Board tests: boot an image in qemu-system-arm on the virt board, talk to
its serial console and check what it prints.

A test script defines its cases with @case and ends with run_cases(); ctest
runs one case per test ("script.py case"). Every failure prints the last
part of the console, and QEMU is always ended. Board(monitor=True) also
opens QEMU's monitor, e.g. for a picture of the display (screendump).
Board(gdb=True) starts the board with every CPU held, to be let run one by
one through QEMU's debugger stub (run_cpus, stop_cpus, run_all).
"""

import binascii
import gzip
import itertools
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# Board tests build and read boot images with the image tool.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "zvimage"))
import zvimage  # noqa: E402

QEMU = os.environ.get("ZV_QEMU", "qemu-system-arm")
# Generous: CI machines may be slow and loaded. Waiting ends at the match.
DEFAULT_TIMEOUT = float(os.environ.get("ZV_BOARD_TIMEOUT", "60"))
TAIL = 3000


def build_path(*parts):
    """A file of the board build tree."""
    return os.path.join(os.environ.get("ZV_BUILD", "build/board"), *parts)


class BoardError(AssertionError):
    pass


class Board:
    """One QEMU run. Use as a context manager so that QEMU always ends."""

    def __init__(self, image, mem="256M", smp=1, gic=2, extra=(), dtb=None,
                 load_at=None, entry=None, no_reboot=True, virtualization=True,
                 monitor=False, gdb=False):
        """monitor: QEMU's machine-protocol monitor on a socket, for
        monitor() and screendump(). gdb: every CPU held at the start and
        QEMU's debugger stub on a socket, for run_cpus() and the like."""
        self.image = image
        machine = "virt,virtualization=%s,gic-version=%d" % ("on" if virtualization else "off", gic)
        self.args = [QEMU, "-M", machine,
                     "-cpu", "cortex-a15", "-m", str(mem), "-smp", str(smp),
                     "-nographic", "-nic", "none", "-monitor", "none", "-serial", "stdio"]
        if no_reboot:
            self.args.append("-no-reboot")
        if dtb:
            self.args += ["-dtb", dtb]
        if load_at is None:
            self.args += ["-kernel", image]
        else:
            # A flat image at another address than its link address,
            # entered at its first byte (or at entry).
            self.args += ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (image, load_at),
                          "-device", "loader,addr=%#x,cpu-num=0" % (entry if entry is not None else load_at)]
        self._monitor_path = self._monitor = None
        if monitor:
            self._monitor_path = tmp_path("monitor-%d.sock" % next(_serial))
            self.args += ["-qmp", "unix:%s,server=on,wait=off" % self._monitor_path]
        self._gdb_path = self._gdb = None
        if gdb:
            self._gdb_path = tmp_path("gdb-%d.sock" % next(_serial))
            self.args += ["-S", "-chardev", "socket,path=%s,server=on,wait=off,id=gdb0"
                          % self._gdb_path, "-gdb", "chardev:gdb0"]
        self.args += list(extra)
        self._raw = bytearray()
        self._lock = threading.Lock()
        self._pos = 0
        self.proc = None

    # -------------------------------------------------------------- life
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        if exc_type is not None and issubclass(exc_type, AssertionError):
            self.dump()
        return False

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            with self._lock:
                self._raw += chunk

    def close(self):
        if self._monitor:
            self._monitor.close()
            self._monitor = None
        if self._gdb:
            self._gdb.close()
            self._gdb = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._reader.join(5)

    # ------------------------------------------------------------ output
    @property
    def raw(self):
        with self._lock:
            return bytes(self._raw)

    @property
    def output(self):
        """Console text with the line ends of the console ("\\r\\n") as "\\n"."""
        return self.raw.decode("latin-1").replace("\r\n", "\n")

    def dump(self):
        text = self.output
        sys.stderr.write("---- qemu: %s\n" % " ".join(self.args))
        sys.stderr.write("---- last console output:\n%s\n----\n" % text[-TAIL:])

    def expect(self, pattern, timeout=DEFAULT_TIMEOUT, regex=False, since=None):
        """Waits for text (or a regular expression) behind the previous
        match, or behind position `since` for output whose order against
        it is not fixed; answers the match object."""
        rx = re.compile(pattern if regex else re.escape(pattern), re.S)
        start = self._pos if since is None else since
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.output, start)
            if m:
                self._pos = max(self._pos, m.end())
                return m
            if self.proc.poll() is not None:
                time.sleep(0.1)   # let the reader drain
                m = rx.search(self.output, start)
                if m:
                    self._pos = max(self._pos, m.end())
                    return m
                raise BoardError("QEMU ended (code %s) before %r" % (self.proc.returncode, pattern))
            if time.monotonic() > deadline:
                raise BoardError("timed out after %gs waiting for %r" % (timeout, pattern))
            time.sleep(0.02)

    def screen(self, cols=80, rows=25):
        """The terminal's screen after all output so far."""
        return Screen(cols, rows).feed(self.raw.decode("latin-1"))

    def expect_not(self, pattern, regex=False):
        """Fails if the text appears anywhere in the output so far."""
        rx = re.compile(pattern if regex else re.escape(pattern), re.S)
        m = rx.search(self.output)
        if m:
            raise BoardError("unexpected %r in the output" % m.group(0))

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for QEMU to end by itself (power off, or reset with
        -no-reboot); answers its exit code."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise BoardError("QEMU still running after %gs" % timeout)


    def _connect(self, path, what):
        """A connection to QEMU's socket at path, once QEMU opened it."""
        deadline = time.monotonic() + DEFAULT_TIMEOUT
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                sock.settimeout(DEFAULT_TIMEOUT)
                return sock
            except OSError:
                sock.close()
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise BoardError("no %s at %s" % (what, path))
                time.sleep(0.05)

    # ----------------------------------------------------------- monitor
    def monitor(self, command, **arguments):
        """Runs a command of the monitor (Board(monitor=True)) and answers
        its result; an error answer fails."""
        if self._monitor is None:
            self._monitor = self._connect(self._monitor_path, "monitor").makefile("rwb")
            self._monitor.readline()                    # the greeting
            self._monitor_call("qmp_capabilities", {})
        return self._monitor_call(command, arguments)

    def _monitor_call(self, command, arguments):
        self._monitor.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        self._monitor.flush()
        while True:
            line = self._monitor.readline()
            if not line:
                raise BoardError("monitor closed during %r" % command)
            answer = json.loads(line)
            if "error" in answer:
                raise BoardError("monitor: %s: %s" % (command, answer["error"]))
            if "return" in answer:
                return answer["return"]
            # else an event

    def screendump(self):
        """A picture of the display, taken through the monitor."""
        path = tmp_path("screen-%d.ppm" % next(_serial))
        self.monitor("screendump", filename=path)
        with open(path, "rb") as f:
            return Picture(f.read())


    # ------------------------------------------------------ debugger stub
    def _gdb_socket(self):
        if self._gdb is None:
            self._gdb = self._connect(self._gdb_path, "debugger stub")
        return self._gdb

    def _gdb_read(self, n=1):
        data = self._gdb_socket().recv(n)
        if not data:
            raise BoardError("debugger stub closed")
        return data

    def _gdb_send(self, body):
        """Sends a packet of the remote protocol; waits for its acknowledgement."""
        sum_ = sum(body.encode()) & 0xff
        self._gdb_socket().sendall(("$%s#%02x" % (body, sum_)).encode())
        while self._gdb_read() != b"+":
            pass

    def _gdb_reply(self):
        """The next packet from the stub, acknowledged."""
        while self._gdb_read() != b"$":
            pass
        body = bytearray()
        while not body.endswith(b"#"):
            body += self._gdb_read()
        self._gdb_read(2)                               # the checksum
        self._gdb_socket().sendall(b"+")
        return body[:-1].decode()

    def run_cpus(self, *cpus):
        """Lets the CPUs of these numbers run; the others stay held."""
        self._gdb_send("vCont;" + ";".join("c:%x" % (c + 1) for c in cpus))

    def stop_cpus(self):
        """Holds every CPU again; answers the stub's stop reply."""
        self._gdb_socket().sendall(b"\x03")
        return self._gdb_reply()

    def run_all(self):
        self._gdb_send("c")


class Picture:
    """A binary PPM picture: .width .height and .rows, one bytes object of
    R, G, B per pixel for each row."""

    def __init__(self, data):
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        if not m:
            raise BoardError("not a binary PPM picture with 8-bit colours")
        self.width, self.height = int(m.group(1)), int(m.group(2))
        pixels = data[m.end():]
        if len(pixels) != self.width * self.height * 3:
            raise BoardError("PPM picture of %d bytes for %dx%d" % (len(pixels), self.width, self.height))
        line = self.width * 3
        self.rows = [pixels[y * line:(y + 1) * line] for y in range(self.height)]

    def pixel(self, x, y):
        return tuple(self.rows[y][3 * x:3 * x + 3])


class Screen:
    """A terminal of cols x rows that interprets the VT100 sequences the
    kernel debugger writes: cursor position, scroll region, erasing, the
    cursor moves; colours are dropped. feed() takes console text as the
    terminal would receive it; line(n) is screen line n (1 the top)."""

    def __init__(self, cols=80, rows=25):
        self.cols, self.rows = cols, rows
        self.grid = [[" "] * cols for _ in range(rows)]
        self.r = self.c = 0
        self.top, self.bottom = 0, rows - 1
        self.wrap = False

    def _line_feed(self):
        if self.r == self.bottom:
            del self.grid[self.top]
            self.grid.insert(self.bottom, [" "] * self.cols)
        elif self.r < self.rows - 1:
            self.r += 1

    def _put(self, ch):
        if self.wrap:
            self.c = 0
            self._line_feed()
            self.wrap = False
        self.grid[self.r][self.c] = ch
        if self.c == self.cols - 1:
            self.wrap = True
        else:
            self.c += 1

    def _csi(self, params, final):
        args = [int(p) if p else 0 for p in params.split(";")] if params else []
        arg = lambda i, d: args[i] if len(args) > i and args[i] else d
        self.wrap = False
        if final in "Hf":
            self.r = min(max(arg(0, 1), 1), self.rows) - 1
            self.c = min(max(arg(1, 1), 1), self.cols) - 1
        elif final == "r":
            top, bottom = arg(0, 1), arg(1, self.rows)
            if top < bottom <= self.rows:
                self.top, self.bottom = top - 1, bottom - 1
            self.r = self.c = 0
        elif final == "K":
            mode = arg(0, 0)
            lo, hi = {0: (self.c, self.cols), 1: (0, self.c + 1)}.get(mode, (0, self.cols))
            for i in range(lo, hi):
                self.grid[self.r][i] = " "
        elif final == "J":
            mode = arg(0, 0)
            rows = {0: range(self.r + 1, self.rows), 1: range(0, self.r)}.get(mode, range(self.rows))
            for r in rows:
                self.grid[r] = [" "] * self.cols
            self._csi(str(mode), "K")
        elif final == "X":
            for i in range(self.c, min(self.c + arg(0, 1), self.cols)):
                self.grid[self.r][i] = " "
        elif final in "ABCD":
            n = arg(0, 1)
            if final == "A":
                self.r = max(self.r - n, 0)
            elif final == "B":
                self.r = min(self.r + n, self.rows - 1)
            elif final == "C":
                self.c = min(self.c + n, self.cols - 1)
            else:
                self.c = max(self.c - n, 0)

    def feed(self, text):
        i = 0
        while i < len(text):
            ch = text[i]
            i += 1
            if ch == "\x1b":
                if i < len(text) and text[i] == "[":
                    j = i + 1
                    while j < len(text) and not ("@" <= text[j] <= "~"):
                        j += 1
                    if j < len(text):
                        self._csi(text[i + 1:j], text[j])
                    i = j + 1
                else:
                    i += 1
            elif ch == "\n":
                self.wrap = False
                self._line_feed()
            elif ch == "\r":
                self.wrap = False
                self.c = 0
            elif ch == "\b":
                self.wrap = False
                self.c = max(self.c - 1, 0)
            elif ch == "\t":
                self.c = min((self.c // 8 + 1) * 8, self.cols - 1)
            elif ch >= " ":
                self._put(ch)
        return self

    def line(self, n):
        return "".join(self.grid[n - 1]).rstrip()

    def text(self):
        return "\n".join(self.line(n) for n in range(1, self.rows + 1))


_tmp = tempfile.TemporaryDirectory(prefix="zvboard-")
_serial = itertools.count()     # for file names in _tmp


_images = 0


def make_image(modules, cmdline="bootstrap", name="image", strict=True):
    """A boot image built now from the boot loader of the build tree and the
    given modules ("kind:file:command line"); answers the ELF's path (the
    flat binary lies beside it with the suffix .bin). Without strict the
    kernel, root pager and root task need not be ELF files."""
    global _images
    _images += 1
    out = os.path.join(_tmp.name, "%s-%d.elf" % (name, _images))
    zvimage.build(build_path("pkg", "bootstrap", "server", "bootstrap.elf"), out,
                  out[:-4] + ".bin", [zvimage.parse_module(m) for m in modules], cmdline, 0,
                  strict)
    return out


def tmp_path(name):
    return os.path.join(_tmp.name, name)


def qemu_dts(mem="256M", smp=1, gic=2):
    """QEMU's own device tree for these settings, as source text."""
    with tempfile.TemporaryDirectory() as d:
        dtb = os.path.join(d, "virt.dtb")
        subprocess.run([QEMU, "-M", "virt,virtualization=on,gic-version=%d,dumpdtb=%s" % (gic, dtb),
                        "-cpu", "cortex-a15", "-m", str(mem), "-smp", str(smp), "-nographic",
                        "-nic", "none"],
                       check=True, capture_output=True)
        return subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                              capture_output=True, text=True).stdout


def compile_dts(text, path):
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path, "-"], input=text,
                   check=True, text=True)
    return path


# Kernel warnings that a program's own mistakes cause: a thread that faults
# without a valid pager or starts without a task, maps of memory or
# capabilities that are not there.
USER_ERROR_WARNINGS = (
    r"CPU\d+: Pager of [0-9a-f]+ is invalid",
    r"CPU\d+: thread [0-9a-f]+ started without a task",
    r"nothing mapped: ",
    r"map \(.*\) skipping area",
    r"XXX Can't GRANT page from superpage",
)
# A request above the kernel heap's largest block (128 KB) is one that no
# block can hold; anything smaller must not run out.
HEAP_BLOCK = 0x20000
OUT_OF_MEMORY = re.compile(r"Out of memory requesting 0x([0-9a-f]+) bytes!")


def kernel_warnings(text):
    """The kernel's warnings in the text that no program mistake explains."""
    def explained(w):
        m = OUT_OF_MEMORY.search(w)
        if m:
            return int(m.group(1), 16) > HEAP_BLOCK
        return any(re.search(p, w) for p in USER_ERROR_WARNINGS)
    return [w for w in re.findall(r"KERNEL\x1b\[m: Warning: ([^\n]*)", text) if not explained(w)]


def bench_figures(text):
    """The "BENCH: <name> <n.nn> insns/op" lines of a benchmark: {name: n}."""
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"BENCH: (.+?) (\d+\.\d+) insns/op\n", text)}


def expect_gzip_file(board, since=None):
    """The next file of the kernel's gzip console: the lines between
    "begin 644 jdb.gz" and "end", uudecoded and unpacked, as text."""
    uu = board.expect(r"\nbegin 644 jdb\.gz\n(.*?)\nend\n", regex=True, since=since).group(1)
    return gzip.decompress(b"".join(binascii.a2b_uu(l) for l in uu.split("\n"))).decode("latin-1")


_cases = {}


def expect_cases_passed(board, prefix, least=0, timeout=DEFAULT_TIMEOUT):
    """The end line "<prefix>: done <passed>/<total>" of a test program whose
    cases print "KT: <name> ok" or "KT: <name> FAIL ...": no case failed,
    every one passed, and at least least ran. Answers the output so far."""
    done = board.expect(r"%s: done (\d+)/(\d+)\n" % re.escape(prefix), regex=True,
                        timeout=timeout)
    out = board.output
    fails = re.findall(r"KT: .* FAIL.*", out)
    assert not fails, "\n".join(fails)
    assert done.group(1) == done.group(2), done.group(0)
    assert int(done.group(2)) >= least, done.group(0)
    return out


def case(fn):
    _cases[fn.__name__] = fn
    return fn


CPU_CASE_NAMES = {1: "one_cpu", 2: "two_cpus", 4: "four_cpus"}


def cpu_cases(run, counts, gics=(2,)):
    """The cases one_cpu, two_cpus, four_cpus: run(smp, gic) for each count
    on each GIC version; the cases of a GICv3 end in "_gic3"."""
    for gic in gics:
        suffix = "" if gic == 2 else "_gic%d" % gic
        for n in counts:
            _cases[CPU_CASE_NAMES[n] + suffix] = (lambda n=n, gic=gic: run(n, gic))


def run_cases():
    names = sys.argv[1:] or sorted(_cases)
    failed = 0
    for name in names:
        if name not in _cases:
            print("no case %r; cases: %s" % (name, " ".join(sorted(_cases))))
            sys.exit(2)
        try:
            _cases[name]()
            print("ok: %s" % name)
        except Exception:
            failed += 1
            print("FAILED: %s" % name)
            traceback.print_exc()
    sys.exit(1 if failed else 0)
