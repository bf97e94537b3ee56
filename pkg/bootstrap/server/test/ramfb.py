#!/usr/bin/env python3
"""The frame buffer on QEMU's ramfb display: its resolution, where it lies,
the records that describe it, and a picture of the display showing what
the test kernel drew where the records say."""

import re

import tkreport
from tkreport import Mem_desc
from zvboard import Board, build_path, case, compile_dts, qemu_dts, run_cases, tmp_path

IMAGE = build_path("test", "bootmods.elf")
RESOLUTION_FILE = "opt/org.zelkor/fb_res"
MB = 1 << 20
RAM_END = 0x50000000            # 256 MB


def boot(extra, dtb=None, screen=False):
    """The test kernel's report, the console and, with screen, a picture of
    the display after the test kernel drew into it."""
    # Without -no-shutdown the board would be gone before its picture.
    with Board(IMAGE, extra=list(extra) + ["-no-shutdown"], dtb=dtb, monitor=screen) as b:
        r = tkreport.read(b)
        return r, b.output, b.screendump() if screen else None


def resolution(text):
    return ["-fw_cfg", "name=%s,string=%s" % (RESOLUTION_FILE, text)]


def check_frame_buffer(r, out, pic, width, height, size):
    assert "  ramfb: Resolution configured to %dx%d.\n" % (width, height) in out, out
    v = r.vbe
    assert v, "no frame-buffer records"
    assert r.bootinfo.flags == 0x800
    assert (v.x_resolution, v.y_resolution, v.bytes_per_scanline, v.bits_per_pixel) == \
        (width, height, width * 4, 32), v
    assert (v.red_mask_size, v.red_field_position, v.green_mask_size, v.green_field_position,
            v.blue_mask_size, v.blue_field_position) == (8, 16, 8, 8, 8, 0), v
    assert v.total_memory == size >> 16 and v.reserved1 == 0, v
    assert v.mode == v.ctrl + 512

    # At the highest 2 MB-aligned free RAM, kept from the system as Arch
    # memory; the records in Bootloader memory of sub-type 6.
    assert v.phys_base == RAM_END - size, hex(v.phys_base)
    descs = {(d.type, d.sub_type, d.start, d.end) for d in r.mds}
    assert (Mem_desc.ARCH, 0, v.phys_base, RAM_END - 1) in descs, r.mds
    assert (Mem_desc.BOOTLOADER, 6, v.ctrl, v.ctrl + 0x3ff) in descs, r.mds
    regions = out[out.rindex("Regions of list 'regions'"):]
    assert re.search(r"\[ *%x, +%x\] \{ *%x\} Arch +fb\n" % (v.phys_base, RAM_END - 1, size), regions)
    assert re.search(r"\[ *%x, +%x\] \{ *300\} Root +vbe\n" % (v.ctrl, v.ctrl + 767), regions)

    # The display scans out what the test kernel wrote where the records say.
    assert (pic.width, pic.height) == (width, height)
    want = tkreport.fb_pattern(width, height)
    bad = [y for y in range(height) if pic.rows[y] != want[y]]
    assert not bad, "rows %s differ, first pixels %r" % (bad[:8], pic.rows[bad[0]][:12])


def check_no_frame_buffer(r, out):
    assert "  ramfb:" not in out
    assert r.vbe is None and r.bootinfo.flags == 0
    assert not r.mds_of_type(Mem_desc.ARCH), r.mds
    assert not re.search(r"\} \w+ +(fb|vbe)\n", out)


@case
def default_resolution():
    r, out, pic = boot(["-device", "ramfb"], screen=True)
    check_frame_buffer(r, out, pic, 1280, 720, 4 * MB)


@case
def resolution_from_its_file():
    cases = [
        ("1024x768", 1024, 768, 4 * MB),             # 3 MB in 2 MB steps
        ("640x480", 640, 480, 2 * MB),
        ("wide", 1280, 720, 4 * MB),                 # no "x": the default
        # 0 and too wide are clamped; the file has no terminator, and of
        # a long one only the first 32 bytes count.
        ("99999x0", 16000, 16, 2 * MB),
        ("16x" + "0" * 26 + "100" + "0", 16, 100, 2 * MB),
    ]
    for text, width, height, size in cases:
        r, out, pic = boot(["-device", "ramfb"] + resolution(text), screen=True)
        check_frame_buffer(r, out, pic, width, height, size)


@case
def without_the_display():
    r, out, _ = boot(resolution("1024x768"))
    check_no_frame_buffer(r, out)


@case
def without_the_configuration_device():
    dts = re.sub(r"\n\s*fw-cfg@[0-9a-f]+ \{.*?\n\s*\};", "", qemu_dts(), flags=re.S)
    assert "fw-cfg" not in dts
    r, out, _ = boot(["-device", "ramfb"], dtb=compile_dts(dts, tmp_path("nofwcfg.dtb")))
    check_no_frame_buffer(r, out)


@case
def configuration_file_of_the_wrong_size():
    r, out, _ = boot(["-fw_cfg", "name=etc/ramfb,string=abc"])
    assert "  ramfb: Invalid config size.\n" in out
    assert "Resolution" not in out
    assert r.vbe is None and r.bootinfo.flags == 0


if __name__ == "__main__":
    run_cases()
