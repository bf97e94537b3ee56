#!/usr/bin/env python3
"""Writes and checks boot images: the boot loader's ELF file with the boot
image (attribute block, module header, module records, strings and module
files) appended, its image-info record filled and a loadable segment over
the modules, so that any ELF loader brings the modules along.

  zvimage.py build --bootstrap B.elf --output OUT.elf [--binary OUT.bin]
                   [--cmdline TEXT] --module KIND:FILE:CMDLINE ...
  zvimage.py verify IMAGE.elf [--module KIND:FILE:CMDLINE ...]

KIND is 0-3 or unspec, kernel, tessel0, roottask. A module's name is the
first word of its command line.
"""

import argparse
import hashlib
import os
import struct
import sys
import time

IMAGE_INFO_MAGIC = b"<< Orvu Bootstrap Image Info >>\0"
MOD_HEADER_MAGIC = b"<< Orvu-bootstrap-modinfo-hdr >>"
MOD_INFO_MAGIC = b"<< Orvu-bootstrap-modinfo-mod >>"
assert len(IMAGE_INFO_MAGIC) == len(MOD_HEADER_MAGIC) == len(MOD_INFO_MAGIC) == 32

IMAGE_INFO = struct.Struct("<32sIIQQQQQQQ")     # 96 bytes
MOD_HEADER = struct.Struct("<32sIIQQ")          # 56 bytes
MOD_INFO = struct.Struct("<32sQQIIQQQQQ")       # 96 bytes
assert (IMAGE_INFO.size, MOD_HEADER.size, MOD_INFO.size) == (96, 56, 96)

IMAGE_VERSION = 2
IMAGE_FLAGS = 2
HEADER_END_WORD = 0x2c          # end of the image in the image header
KINDS = {"unspec": 0, "kernel": 1, "tessel0": 2, "roottask": 3}

PT_NULL, PT_LOAD = 0, 1
PAGE = 0x1000

# Written into every image; the build host's and builder's identity never is.
NEUTRAL_HOST = "localhost"
NEUTRAL_NAME = "zelkor build"
NEUTRAL_USER = "builder"
INFO_URL = "https://example.org/zelkor"


class ImageError(Exception):
    pass


def align(v, a):
    return (v + a - 1) // a * a


class Elf:
    """The parts of a 32-bit little-endian ARM ELF file that matter here."""

    EHDR = struct.Struct("<16sHHIIIIIHHHHHH")
    PHDR = struct.Struct("<IIIIIIII")

    def __init__(self, data):
        self.data = bytearray(data)
        if len(self.data) < self.EHDR.size or self.data[:4] != b"\x7fELF":
            raise ImageError("not an ELF file")
        if self.data[4] != 1 or self.data[5] != 1:
            raise ImageError("not a 32-bit little-endian ELF file")
        (_, _, self.machine, _, self.entry, self.phoff, _, _, _,
         self.phentsize, self.phnum, _, _, _) = self.EHDR.unpack_from(self.data)
        if self.machine != 40:
            raise ImageError("not an ARM ELF file")

    def phdrs(self):
        for i in range(self.phnum):
            off = self.phoff + i * self.phentsize
            yield i, list(self.PHDR.unpack_from(self.data, off))

    def set_phdr(self, i, ph):
        self.PHDR.pack_into(self.data, self.phoff + i * self.phentsize, *ph)

    def loads(self):
        return [ph for _, ph in self.phdrs() if ph[0] == PT_LOAD]

    def offset_of(self, vaddr, size=1):
        """File offset of a loaded address."""
        for ph in self.loads():
            _, off, va, _, filesz, _, _, _ = ph
            if va <= vaddr and vaddr + size <= va + filesz:
                return off + vaddr - va
        raise ImageError("address %#x is not in the file" % vaddr)

    def find(self, magic):
        pos = self.data.find(magic)
        if pos < 0 or self.data.find(magic, pos + 1) >= 0:
            raise ImageError("image-info record not found exactly once")
        return pos


def parse_module(spec):
    try:
        kind, path, cmdline = spec.split(":", 2)
    except ValueError:
        raise ImageError("module %r: expected KIND:FILE:CMDLINE" % spec)
    try:
        kind = KINDS[kind] if kind in KINDS else int(kind, 0)
    except ValueError:
        kind = -1
    if not 0 <= kind <= 3:
        raise ImageError("module %r: the kind must be 0 to 3 or one of %s"
                         % (spec, ", ".join(KINDS)))
    return kind, path, cmdline


def module_name(path, cmdline):
    return cmdline.split()[0] if cmdline.split() else os.path.basename(path)


def check_modules(modules, contents):
    """The boot loader loads the kernel, the root pager and the root task
    as ELF files: anything else stops the boot, so it is refused here.
    A name given twice only makes the root task's rom ambiguous."""
    kind_names = {v: k for k, v in KINDS.items()}
    seen = {}
    for i, ((kind, path, cmd), content) in enumerate(zip(modules, contents)):
        if kind:
            try:
                Elf(content)
            except ImageError as e:
                raise ImageError("module %s (%s): %s" % (path, kind_names[kind], e))
        name = module_name(path, cmd)
        if name in seen:
            print("zvimage: warning: modules %d and %d are both named %r"
                  % (seen[name], i, name), file=sys.stderr)
        else:
            seen[name] = i


def attribute_block(stamp):
    date = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(stamp))
    attrs = {
        "zvi:PT": "arm_virt",
        "zvi:loadaddr": "0x41000000",
        "zvi:rambase": "0x40000000",
        "zvi:uefi": "n",
        "zvi:info-url": INFO_URL,
    }
    for what in ("creation", "modification"):
        attrs["zvi:%s-date" % what] = date
        attrs["zvi:%s-host" % what] = NEUTRAL_HOST
        attrs["zvi:%s-name" % what] = NEUTRAL_NAME
        attrs["zvi:%s-user" % what] = NEUTRAL_USER
    out = bytearray(b"ATTR")
    for key in sorted(attrs):
        k, v = key.encode(), attrs[key].encode()
        out += bytes([0x80, len(k), len(v)]) + k + v
    out.append(0)
    return bytes(out)


def boot_image(modules, cmdline, stamp, strict=True):
    """The boot image: (bytes, offset of the module header). Without
    strict, base modules need not be ELF files (for tests of the boot
    loader's own refusal)."""
    attrs = attribute_block(stamp)
    hdr_off = align(len(attrs), 8)
    rec_off = hdr_off + MOD_HEADER.size
    str_off = rec_off + MOD_INFO.size * len(modules)

    strings = bytearray()

    def add_string(s):
        pos = str_off + len(strings)
        strings.extend(s.encode() + b"\0")
        return pos

    hdr_cmdline = add_string(cmdline)
    contents = []
    for _, path, _ in modules:
        with open(path, "rb") as f:
            contents.append(f.read())
        if not contents[-1]:
            raise ImageError("module %s is empty" % path)
    if strict:
        check_modules(modules, contents)
    per_module = []
    for (kind, path, cmd), content in zip(modules, contents):
        digest = hashlib.md5(content).hexdigest()
        name = module_name(path, cmd)
        per_module.append((kind, content, add_string(name), add_string(cmd),
                           add_string(digest), add_string(digest)))

    records = bytearray()
    files = bytearray()
    file_base = align(str_off + len(strings), PAGE)
    for i, (kind, content, name, cmd, md5a, md5b) in enumerate(per_module):
        files.extend(bytes(align(len(files), PAGE) - len(files)))
        me = rec_off + i * MOD_INFO.size
        start = file_base + len(files)
        records += MOD_INFO.pack(MOD_INFO_MAGIC, kind, start - me, len(content),
                                 len(content), name - me, cmd - me,
                                 md5a - me, md5b - me, 0)
        files += content
    files.extend(bytes(align(len(files), 4) - len(files)))   # whole words to copy

    blob = bytearray(attrs)
    blob.extend(bytes(hdr_off - len(blob)))
    blob += MOD_HEADER.pack(MOD_HEADER_MAGIC, len(modules), 0,
                            hdr_cmdline - hdr_off, rec_off - hdr_off)
    blob += records + strings
    blob.extend(bytes(file_base - len(blob)))
    blob += files
    return bytes(blob), hdr_off


def build(bootstrap, output, binary, modules, cmdline, stamp, strict=True):
    with open(bootstrap, "rb") as f:
        elf = Elf(f.read())
    info_off = elf.find(IMAGE_INFO_MAGIC)
    fields = list(IMAGE_INFO.unpack_from(elf.data, info_off))
    if fields[2] != 0:
        raise ImageError("%s already carries a boot image" % bootstrap)

    loads = elf.loads()
    start = min(ph[2] for ph in loads)
    end_of_binary = max(ph[2] + ph[5] for ph in loads)
    data_start = align(end_of_binary, PAGE)
    blob, hdr_off = boot_image(modules, cmdline, stamp, strict)

    slot = [i for i, ph in elf.phdrs() if ph[0] == PT_NULL]
    if not slot:
        raise ImageError("no reserved program header for the modules")
    file_off = align(len(elf.data), PAGE)
    elf.data.extend(bytes(file_off - len(elf.data)))
    elf.data += blob
    elf.set_phdr(slot[0], [PT_LOAD, file_off, data_start, data_start,
                           len(blob), len(blob), 6, PAGE])

    fields[1:] = [0, IMAGE_VERSION, IMAGE_FLAGS, start, end_of_binary, data_start,
                  start + HEADER_END_WORD, data_start + hdr_off - start,
                  data_start - start]
    IMAGE_INFO.pack_into(elf.data, info_off, *fields)
    struct.pack_into("<I", elf.data, elf.offset_of(start + HEADER_END_WORD, 4),
                     data_start + len(blob))

    with open(output, "wb") as f:
        f.write(elf.data)
    if binary:
        with open(binary, "wb") as f:
            f.write(flat_binary(elf))


def flat_binary(elf):
    """The loaded image from its lowest address, as a board loader sees it."""
    loads = sorted(elf.loads(), key=lambda ph: ph[3])
    base = loads[0][3]
    out = bytearray(max(ph[3] + ph[5] for ph in loads) - base)
    for _, off, _, pa, filesz, _, _, _ in loads:
        out[pa - base:pa - base + filesz] = elf.data[off:off + filesz]
    return bytes(out)


class Image:
    """A boot image read back from a built file, checked on the way."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.elf = Elf(f.read())
        elf = self.elf
        info = IMAGE_INFO.unpack_from(elf.data, elf.find(IMAGE_INFO_MAGIC))
        (_, crc, version, flags, self.start, self.end_of_binary, self.data_start,
         self.end_word_addr, hdr_rel, attrs_rel) = info
        if version != IMAGE_VERSION or flags != IMAGE_FLAGS or crc != 0:
            raise ImageError("image-info record not filled (version %d)" % version)
        if self.data_start % PAGE or self.data_start < self.end_of_binary:
            raise ImageError("module data not page-aligned behind the boot loader")

        def mem(addr, size):
            off = elf.offset_of(addr, size)
            return bytes(elf.data[off:off + size])

        def cstr(addr):
            off = elf.offset_of(addr)
            return elf.data[off:elf.data.index(b"\0", off)].decode()

        self.attrs = self._attributes(mem(self.start + attrs_rel, 4), self.start + attrs_rel, mem)
        hdr = self.start + hdr_rel
        if hdr % 8:
            raise ImageError("module header not 8-byte aligned")
        magic, num, hflags, cmd_rel, mods_rel = MOD_HEADER.unpack(mem(hdr, MOD_HEADER.size))
        if magic != MOD_HEADER_MAGIC or hflags & 0x10:
            raise ImageError("bad module header")
        self.cmdline = cstr(hdr + cmd_rel)
        self.modules = []
        for i in range(num):
            rec = hdr + mods_rel + i * MOD_INFO.size
            (magic, mflags, start, size, size_unc, name, cmd, md5a, md5b,
             attrs) = MOD_INFO.unpack(mem(rec, MOD_INFO.size))
            if magic != MOD_INFO_MAGIC or mflags & ~7 or attrs or size != size_unc:
                raise ImageError("bad module record %d" % i)
            start += rec
            if start % PAGE:
                raise ImageError("module %d not on a page boundary" % i)
            content = mem(start, size)
            digest = hashlib.md5(content).hexdigest()
            if cstr(rec + md5a) != digest or cstr(rec + md5b) != digest:
                raise ImageError("module %d: checksum mismatch" % i)
            self.modules.append((mflags & 7, cstr(rec + name), cstr(rec + cmd), content))

        end = struct.unpack("<I", mem(self.start + HEADER_END_WORD, 4))[0]
        seg = [ph for ph in elf.loads() if ph[2] == self.data_start]
        if not seg or seg[0][2] + seg[0][4] != end:
            raise ImageError("no loadable segment up to the image end %#x" % end)
        if self.end_word_addr != self.start + HEADER_END_WORD:
            raise ImageError("bin_addr_end_bin does not name the end word")

    @staticmethod
    def _attributes(magic, addr, mem):
        if magic != b"ATTR":
            raise ImageError("no attribute block")
        attrs, pos = [], addr + 4
        while mem(pos, 1) != b"\0":
            tag, klen, vlen = mem(pos, 3)
            if tag != 0x80:
                raise ImageError("bad attribute tag %#x" % tag)
            kv = mem(pos + 3, klen + vlen)
            attrs.append((kv[:klen].decode(), kv[klen:].decode()))
            pos += 3 + klen + vlen
        if [k for k, _ in attrs] != sorted(k for k, _ in attrs):
            raise ImageError("attribute keys out of order")
        return attrs


def verify(path, expected):
    img = Image(path)
    print("boot image %s: %d modules, command line %r" % (path, len(img.modules), img.cmdline))
    for i, (kind, name, cmd, content) in enumerate(img.modules):
        print("  %d kind %d %-12s %8d bytes  %r" % (i, kind, name, len(content), cmd))
    if expected is not None:
        if len(expected) != len(img.modules):
            raise ImageError("expected %d modules, found %d" % (len(expected), len(img.modules)))
        for i, ((kind, fpath, cmd), got) in enumerate(zip(expected, img.modules)):
            with open(fpath, "rb") as f:
                want = (kind, cmd, f.read())
            if (got[0], got[2], got[3]) != want:
                raise ImageError("module %d differs from %s" % (i, fpath))
    return img


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build")
    b.add_argument("--bootstrap", required=True)
    b.add_argument("--output", required=True)
    b.add_argument("--binary")
    b.add_argument("--cmdline", default="bootstrap")
    b.add_argument("--module", action="append", default=[])
    v = sub.add_parser("verify")
    v.add_argument("image")
    v.add_argument("--module", action="append")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "build":
            stamp = int(os.environ.get("SOURCE_DATE_EPOCH", time.time()))
            build(args.bootstrap, args.output, args.binary,
                  [parse_module(m) for m in args.module], args.cmdline, stamp)
        else:
            verify(args.image, [parse_module(m) for m in args.module] if args.module else None)
    except (ImageError, OSError) as e:
        print("zvimage: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
