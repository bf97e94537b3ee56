#!/usr/bin/env python3
"""The test programs themselves, without the boot loader: each test kernel
variant is started directly by QEMU (in HYP mode, its template untouched),
must print a whole report and power off, and must carry the template and
program headers its variant promises - so that a boot-loader test that
uses it fails for the boot loader's faults only."""

import struct

import tkreport as tk
from zvboard import Board, build_path, case, run_cases


def program(name):
    return build_path("test", "programs", name + ".elf")


FEATURES = ["abiver:3", "arm:hyp", tk.UTEST_PLACEHOLDER]
NO_HYP = ["abiver:3", tk.UTEST_PLACEHOLDER]

# variant: (features, KIP magic, options version, headers, options place)
# headers: the special program-header types; place: "unaligned" (found
# through its header only) or "next_page" (directly after the KIP).
VARIANTS = {
    "direct": ("test_kernel", FEATURES, tk.KIP_MAGIC, 3, {tk.PT_KIP, tk.PT_OPTIONS}, "unaligned"),
    "direct_nohyp": ("test_kernel_nohyp", NO_HYP, tk.KIP_MAGIC, 3, {tk.PT_KIP, tk.PT_OPTIONS}, "unaligned"),
    "direct_scan": ("test_kernel_scan", FEATURES, tk.KIP_MAGIC, 3, set(), "next_page"),
    "direct_nokip": ("test_kernel_nokip", FEATURES, 0, 3, {tk.PT_OPTIONS}, "unaligned"),
    "direct_badopts": ("test_kernel_badopts", FEATURES, tk.KIP_MAGIC, 2, {tk.PT_KIP, tk.PT_OPTIONS}, "unaligned"),
}


def check_elf(path, r, headers, place):
    _, segs = tk.elf_segments(path)
    special = {s.type: s for s in segs if s.type in (tk.PT_KIP, tk.PT_OPTIONS)}
    assert set(special) == headers, (path, sorted(special))
    if tk.PT_KIP in special:
        s = special[tk.PT_KIP]
        assert (s.paddr, s.memsz) == (r.kip.addr, 0x1000), s
    if tk.PT_OPTIONS in special:
        s = special[tk.PT_OPTIONS]
        assert (s.paddr, s.memsz) == (r.options.addr, tk.OPTIONS_SIZE), s

    assert r.kip.addr % 0x1000 == 0
    if place == "next_page":
        assert r.options.addr == r.kip.addr + 0x1000
    else:
        assert r.options.addr % 4 and r.options.addr != r.kip.addr + 0x1000

    # What the boot loader reads must be in the file, as printed.
    head = tk.elf_bytes_at(path, r.kip.addr, 8)
    assert struct.unpack("<II", head) == (r.kip.magic, r.kip.version)
    if not r.kip.magic:
        for s in segs:
            if s.type == tk.PT_LOAD:
                image = tk.elf_bytes_at(path, s.paddr, s.memsz)
                assert struct.pack("<I", tk.KIP_MAGIC) not in image, "KIP magic in %s" % path


def boot_direct(variant):
    name, features, magic, version, headers, place = VARIANTS[variant]
    path = program(name)
    with Board(path) as b:
        b.expect("TK: mode 0x1a\n")
        r = tk.read(b)
        assert b.wait_exit() == 0
    assert r.mode == tk.MODE_HYP
    assert (r.kip.magic, r.kip.version) == (magic, tk.KIP_VERSION)
    assert r.features == features, r.features
    assert (r.options.magic, r.options.version) == (tk.OPTIONS_MAGIC, version)
    # Nothing filled in: what a boot-loader test sees beyond this came
    # from the boot loader.
    assert r.mds == [] and r.mods == [] and r.bootinfo is None and r.code == {}
    assert (r.entry.tessel0_eip, r.entry.root_eip, r.entry.user_ptr) == (0, 0, 0)
    assert r.platform.name == "" and r.cpuinfo == [0] * 20
    assert r.options.flags == r.options.core_spin_addr == 0 and r.uart.base == 0
    assert r.jdb_cmd == ""
    assert r.cpuid[0] >> 24 == 0x41, "MIDR %#x" % r.cpuid[0]
    check_elf(path, r, headers, place)


def _make(variant):
    def run():
        boot_direct(variant)
    run.__name__ = variant
    return run


for _variant in VARIANTS:
    case(_make(_variant))


@case
def tasks():
    # The root pager and the root task: one segment each at distinct
    # addresses, entered at its start, beginning with "b ." and the marker
    # the test kernel's "code" record shows.
    seen = []
    for name, marker in (("test_tessel0", tk.TESSEL0_MARKER), ("test_roottask", tk.ROOTTASK_MARKER)):
        path = program(name)
        entry, segs = tk.elf_segments(path)
        loads = [s for s in segs if s.type == tk.PT_LOAD]
        assert len(loads) == 1 and loads[0].paddr == loads[0].vaddr == entry, loads
        assert struct.unpack("<II", tk.elf_bytes_at(path, entry, 8)) == (tk.BRANCH_SELF, marker)
        seen.append(entry)
    assert len(set(seen)) == 2


if __name__ == "__main__":
    run_cases()
