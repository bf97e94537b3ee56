#!/usr/bin/env python3
"""The boot sequence through the test kernel: what the boot loader hands
over (memory descriptors, modules, boot information, kernel options, mode)
and where it stops."""

import re
import struct

import tkreport
from tkreport import Mem_desc
from zvboard import (Board, build_path, case, compile_dts, make_image, qemu_dts,
                     run_cases, tmp_path)
import zvimage

LINK = 0x41000000
MOD_ADDR = 0x41100000
KIP = 0x40203000


def prog(name):
    return build_path("test", "programs", name + ".elf")


def payload(name):
    return build_path("test", "payload-" + name)


def modules(kernel="test_kernel", kernel_cmdline="zelkor -serial_esc"):
    mods = ["tessel0:%s:tessel0" % prog("test_tessel0"),
            "roottask:%s:kiv rom/hello-2.cfg" % prog("test_roottask")]
    mods += ["0:%s:%s" % (payload(n), n) for n in ("orvu", "vek", "hello-2.cfg", "hello")]
    if kernel:
        mods.insert(0, "kernel:%s:%s" % (prog(kernel), kernel_cmdline))
    return mods


def image(cmdline="bootstrap -modaddr 0x01100000", **kw):
    return make_image(modules(**kw), cmdline)


def report(img, **board):
    with Board(img, **board) as b:
        r = tkreport.read(b)
        assert b.wait_exit() == 0
        return r, b.output


def conventional(r):
    return [(d.start, d.end) for d in r.mds_of_type(Mem_desc.CONVENTIONAL)]


def expect_stop(b, text):
    b.expect(text)
    b.expect("\n\x1b[1mKey press reboots...\x1b[m")
    b.send("x")
    b.expect("Rebooting.")
    b.wait_exit()


# ------------------------------------------------------------------ memory

@case
def ram_follows_the_device_tree():
    for mem, last in (("256M", 0x4fffffff), ("1G", 0x7fffffff), ("2G", 0xbcffffff)):
        r, out = report(build_path("test", "bootmods.elf"), mem=mem)
        assert conventional(r) == [(0x40000000, last)], (mem, conventional(r))
        if mem == "2G":    # above the boot loader's address limit
            assert "Limiting 'RAM' region" in out and "due to 3024 MB address limit" in out


@case
def mem_and_maxmem_options_override_it():
    cases = [
        ("bootstrap -mem=64M@0x40000000 -mem=32M@0x48000000", "256M",
         [(0x40000000, 0x43ffffff), (0x48000000, 0x49ffffff)]),
        ("bootstrap -mem=0@0x40000000 -mem=64M -maxmem=100", "256M",      # both ignored
         [(0x40000000, 0x463fffff)]),
        ("bootstrap -maxmem=4096", "2G", [(0x40000000, 0xbcffffff)]),  # no 32-bit wrap
    ]
    for cmdline, mem, ram in cases:
        r, out = report(image(cmdline + " -modaddr 0x01100000"), mem=mem)
        assert conventional(r) == ram, (cmdline, conventional(r))
    assert "Limiting 'RAM' region" in out


@case
def reserved_memory_becomes_an_arch_descriptor():
    dts = qemu_dts(mem="256M")
    node = """
    reserved-memory {
        #address-cells = <2>;
        #size-cells = <2>;
        ranges;
        secmon@48000000 { reg = <0x0 0x48000000 0x0 0x100000>; };
        nothing@0 { };
    };
"""
    dts = dts[:dts.rindex("};")] + node + "};\n"
    dtb = compile_dts(dts, tmp_path("reserved.dtb"))
    r, out = report(build_path("test", "bootmods.elf"), dtb=dtb)
    arch = [(d.start, d.end, d.sub_type) for d in r.mds_of_type(Mem_desc.ARCH)]
    assert arch == [(0x48000000, 0x480fffff, 0)], arch
    assert re.search(r"48000000,\s+480fffff\] \{\s+100000\} Arch\s+secmon@48000000", out), out


# ----------------------------------------------------------------- modules

@case
def modules_move_behind_the_module_address():
    r, out = report(build_path("test", "bootmods.elf"))
    names = [m.cmdline for m in r.mods]
    assert names == ["zelkor -serial_esc", "tessel0", "kiv rom/hello-2.cfg",
                     "orvu", "vek", "hello-2.cfg", "hello", ".fdt"], names
    assert [m.flags for m in r.mods] == [1, 2, 3, 0, 0, 0, 0, 0]
    cursor = MOD_ADDR
    for m in r.mods[:-1]:
        assert m.start == cursor, (m.cmdline, hex(m.start))
        cursor = (m.end + 0xfff) & ~0xfff
    fdt = r.mods[-1]
    assert fdt.end == LINK and fdt.start < LINK      # directly below the boot loader
    assert r.bootinfo.mods == 8 and r.bootinfo.mods_addr == r.entry.user_ptr + 48

    # The three programs are loaded and their files given back; what the
    # root task gets is Bootloader memory of sub-type 7.
    assert r.code["tessel0"] == (tkreport.BRANCH_SELF, tkreport.TESSEL0_MARKER)
    assert r.code["root"] == (tkreport.BRANCH_SELF, tkreport.ROOTTASK_MARKER)
    kinds = {(d.type, d.sub_type, d.start) for d in r.mds}
    assert (Mem_desc.RESERVED, 0, 0x40200000) in kinds             # the kernel
    assert (Mem_desc.DEDICATED, 0, 0x40400000) in kinds            # the root pager
    assert (Mem_desc.BOOTLOADER, 7, 0x40500000) in kinds           # the root task
    assert (Mem_desc.BOOTLOADER, 7, r.entry.user_ptr) in kinds     # boot information
    assert (Mem_desc.BOOTLOADER, 7, r.mods[3].start) in kinds      # moved payloads
    assert (Mem_desc.BOOTLOADER, 0, fdt.start) in kinds            # device tree
    # Of the boot loader's own image only the parking code is handed on.
    boot = [d for d in r.mds if d.start <= LINK + 0x100 <= d.end and d.type != Mem_desc.CONVENTIONAL]
    assert [(d.type, d.start, d.end) for d in boot] == [(Mem_desc.BOOTLOADER, LINK, LINK + 0x3ff)], boot
    assert "  Moving up to 7 modules behind 41100000" in out


@case
def kernel_command_line_comes_from_the_kernels_record():
    # The root pager's record first: the kernel is still the kernel.
    mods = modules()
    mods.insert(0, mods.pop(1))
    r, out = report(make_image(mods, "bootstrap -modaddr 0x01100000"))
    assert "  Starting kernel zelkor at " in out, out
    assert r.options.flags == 0x700002, hex(r.options.flags)
    assert [m.flags for m in r.mods[:3]] == [2, 1, 3]


@case
def kernel_info_page_found_by_scan():
    r, out = report(build_path("test", "scan.elf"))
    assert "  found kernel info page at 40203000" in out
    assert "  assuming kernel options directly following the KIP." in out
    assert r.kip.addr == KIP and r.options.addr == KIP + 0x1000
    assert r.options.flags == 0x700002


# ---------------------------------------------------------- kernel options

@case
def kernel_command_line_fills_the_options_record():
    cmd = ("zelkor -wait -serial_esc -noserial -noscreen -esc -nojdb -nohlt -apic -loadcnt"
           " -watchdog -irq0 -nosfn -jdb_never_stop -kmemsize=1234 -tbuf_entries=0x1000"
           " -out_buf 010 -jdb_cmd=bEIJ*Z junk -comport 2 -comspeed 9600 -utest_opts=abc")
    r, out = report(image(kernel_cmdline=cmd))
    o = r.options
    assert o.flags == 0xffa7bf, hex(o.flags)       # every flag but the unused ones
    assert (o.kmemsize, o.tbuf_entries, o.out_buf) == (1234, 0x1000, 8)
    assert r.jdb_cmd == "bEIJ*Z"
    assert out.count("WARNING: Command line options -comport, -comspeed and -comirq\n") == 1
    assert "utest_opts=abc" + "." * 29 in r.features, r.features
    assert (r.uart.base, r.uart.irq, r.uart.baud, r.uart.base_baud, r.uart.access) == \
        (0x09000000, 33, 115200, 23990400, 2)
    assert o.core_spin_addr == 0xffffffffffffffff


@case
def system_command_line_sets_only_serial_escape():
    r, _ = report(build_path("test", "bootmods.elf"))
    assert r.options.flags == 0x700002
    assert r.features[-1] == tkreport.UTEST_PLACEHOLDER


@case
def long_utest_options_are_cut_to_the_placeholder():
    r, out = report(image(kernel_cmdline="zelkor -utest_opts=" + "x" * 40))
    assert "Warning: -utest_opts= argument too long for feature placeholder." in out
    assert "utest_opts=" + "x" * 32 in r.features


# ---------------------------------------------------- boot loader options

@case
def noserial_silences_the_boot_loader():
    r, out = report(image("bootstrap -noserial -modaddr 0x01100000"))
    assert "Zv Bootstrapper" not in out
    assert r.options.flags & tkreport.F_NOSERIAL


@case
def wait_waits_for_a_key():
    with Board(image("bootstrap -wait -modaddr 0x01100000")) as b:
        b.expect("\nZv Bootstrapper is waiting for key input to continue...\n")
        b.expect_not("Zv Bootstrapper\n  Build")
        b.send("g")
        b.expect("    ...going on.\n\nZv Bootstrapper\n  Build: ")
        tkreport.read(b)


@case
def presetmem_fills_only_free_memory():
    r, out = report(image("bootstrap -presetmem=0x5a -modaddr 0x01100000"))
    fills = [(int(a, 16), int(b, 16)) for a, b in
             re.findall(r"Presetting memory +([0-9a-f]+) - +([0-9a-f]+) to '0x5a'", out)]
    assert fills, out
    dump = out[out.rindex("Regions of list 'regions'"):]
    used = [(int(a, 16), int(b, 16)) for a, b in re.findall(r"\[ *([0-9a-f]+), *([0-9a-f]+)\]", dump)]
    assert used
    for a, b in fills:
        assert a <= b
        for s, e in used:
            assert b < s or a > e, (hex(a), hex(b), hex(s), hex(e))
    assert r.code["root"] == (tkreport.BRANCH_SELF, tkreport.ROOTTASK_MARKER)


# --------------------------------------------------------- processor mode

@case
def hyp_kernel_is_entered_in_hyp_mode_on_four_cpus():
    # This checks only the boot CPU: QEMU keeps the other three powered off
    # until PSCI starts them. entry.py starts one at the boot loader's entry.
    r, out = report(build_path("test", "bootmods.elf"), smp=4)
    assert r.mode == tkreport.MODE_HYP
    assert "switching" not in out


@case
def non_hyp_kernel_is_entered_in_supervisor_mode():
    r, out = report(build_path("test", "nohyp.elf"))
    assert "  Non-HYP kernel detected but running in HYP mode, switching back." in out
    assert r.mode == tkreport.MODE_SVC


@case
def hyp_kernel_without_virtualisation_stops():
    # Without EL2 the board's firmware answers no SMC, so the reset after
    # the key press does not end QEMU.
    with Board(build_path("test", "bootmods.elf"), virtualization=False) as b:
        b.expect("  Detected HYP kernel, switching to HYP mode")
        b.expect("\nCPU does not support Virtualization Extensions\n")
        b.expect("\n\x1b[1mKey press reboots...\x1b[m")
        b.expect_not("TK: ")


# ------------------------------------------------------------- relocation

@case
def image_loaded_elsewhere_boots_the_same():
    def normal(r):
        return ([(d.low, d.high) for d in r.mds if d.start < LINK or d.start >= MOD_ADDR],
                [(m.start, m.end, m.cmdline) for m in r.mods], r.options.flags)
    base, _ = report(build_path("test", "bootmods.elf"))
    for offset in (0x100000, -0x100000):
        r, _ = report(build_path("test", "bootmods.bin"), load_at=LINK + offset)
        assert normal(r) == normal(base), hex(offset)


# ------------------------------------------------------------ fatal stops

def damaged(change):
    """An image whose module header (file offset h) change(data, h) edits."""
    img = image()
    with open(img, "r+b") as f:
        data = bytearray(f.read())
        change(data, data.rindex(zvimage.MOD_HEADER_MAGIC))
        f.seek(0)
        f.write(data)
    return img


def record(h, i):
    return h + zvimage.MOD_HEADER.size + i * zvimage.MOD_INFO.size


@case
def fatal_stops():
    cases = [
        (build_path("test", "nokernel.elf"), "No kernel module available"),
        (image("bootstrap -modaddr 0xc0000000"), "Bogus '-modaddr 0xc0000000' parameter"),
        (image("bootstrap -modaddr"), "Bogus '-modaddr' parameter: no number behind it"),
        (image("bootstrap -modaddr zz"), "Bogus '-modaddr' parameter: no number behind it"),
        (damaged(lambda d, h: struct.pack_into("<I", d, h + 32, 300)),
         "Bad boot image: module record 7 of 300 is damaged"),
        (damaged(lambda d, h: struct.pack_into("<I", d, h + 32, 0x1000000)),
         "Bad boot image: 16777216 module records do not fit in the image"),
        (damaged(lambda d, h: struct.pack_into("<Q", d, record(h, 1) + 40, 0x10000000)),
         "Bad boot image: module 1 'tessel0' ["),
        (image("bootstrap -modaddr 0xbffffffe"),
         "fatal: could not find free RAM region for modules"),
        (build_path("test", "nokip.elf"),
         "could not find kernel info page, maybe your kernel is too old"),
        (build_path("test", "badopts.elf"),
         "Cannot boot kernel with incompatible options version: 2, need 3"),
        (make_image(["kernel:%s:zelkor" % payload("orvu")], strict=False),
         "Could not gather load section infos (no ELF executable)"),
    ]
    for img, text in cases:
        with Board(img) as b:
            expect_stop(b, text)
            b.expect_not("TK: ")


if __name__ == "__main__":
    run_cases()
