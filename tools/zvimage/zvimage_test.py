"""The image tool against the real boot loader ELF: what it writes reads
back, and broken images are refused."""

import contextlib
import io
import os
import struct
import tempfile
import unittest

import zvimage

BOOTSTRAP = os.environ.get("ZV_BOOTSTRAP", "pkg/bootstrap/server/bootstrap.elf")


def elf(size):
    """An ARM ELF header padded to size bytes: enough for a base module."""
    head = zvimage.Elf.EHDR.pack(b"\x7fELF\x01\x01\x01" + bytes(9), 2, 40, 1, 0, 0, 0, 0,
                                 52, 32, 0, 40, 0, 0)
    return head + bytes(size - len(head))


class ImageTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def module(self, name, content):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(content)
        return p

    def build(self, modules, cmdline="bootstrap -modaddr 0x01100000"):
        out = self.path("img.elf")
        zvimage.build(BOOTSTRAP, out, self.path("img.bin"), modules, cmdline, 0)
        return out

    def test_seven_modules_round_trip(self):
        sizes = [4095, 4096, 4097, 1, 10000, 3, 70000]
        kinds = [1, 2, 3, 0, 0, 0, 0]
        mods = [(k, self.module("m%d" % i, elf(n) if k else bytes([i + 1]) * n),
                 "mod%d -x %d" % (i, i))
                for i, (k, n) in enumerate(zip(kinds, sizes))]
        img = zvimage.verify(self.build(mods), mods)
        self.assertEqual(img.cmdline, "bootstrap -modaddr 0x01100000")
        self.assertEqual([m[1] for m in img.modules], ["mod%d" % i for i in range(7)])
        self.assertEqual(img.start, 0x41000000)
        self.assertEqual(img.data_start % 4096, 0)
        self.assertGreaterEqual(img.data_start, img.end_of_binary)

    def test_attributes_are_neutral_and_in_key_order(self):
        img = zvimage.Image(self.build([(1, self.module("k", elf(64)), "zelkor")]))
        keys = [k for k, _ in img.attrs]
        self.assertEqual(keys, sorted(keys))
        self.assertEqual(len(keys), 13)
        attrs = dict(img.attrs)
        self.assertEqual(attrs["zvi:PT"], "arm_virt")
        self.assertEqual(attrs["zvi:loadaddr"], "0x41000000")
        for who in ("host", "name", "user"):
            for what in ("creation", "modification"):
                value = attrs["zvi:%s-%s" % (what, who)]
                self.assertNotIn(os.environ.get("USER", "\0"), value)
                self.assertNotIn(os.uname().nodename, value)

    def test_flat_binary_matches_the_loaded_image(self):
        out = self.build([(1, self.module("k", elf(700)), "zelkor")])
        img = zvimage.Image(out)
        with open(self.path("img.bin"), "rb") as f:
            flat = f.read()
        end = struct.unpack_from("<I", flat, 0x2c)[0]
        self.assertEqual(len(flat), end - 0x41000000)
        start = img.data_start - 0x41000000
        self.assertEqual(flat[start:start + 4], b"ATTR")

    def test_refuses_what_it_cannot_write(self):
        empty = self.module("empty", b"")
        with self.assertRaises(zvimage.ImageError):
            self.build([(1, empty, "zelkor")])
        out = self.build([(1, self.module("k", elf(64)), "zelkor")])
        with self.assertRaises(zvimage.ImageError):       # already processed
            zvimage.build(out, self.path("again.elf"), None, [], "x", 0)

    def test_careless_module_lists(self):
        # One line each, never a traceback: what the command line prints.
        kernel = self.module("k", elf(64))
        text = self.module("t", b"no ELF file")
        cases = [
            (["7:%s:x" % kernel], "the kind must be 0 to 3"),
            (["kernal:%s:zelkor" % kernel], "the kind must be 0 to 3 or one of unspec, kernel"),
            (["%s:zelkor" % kernel], "expected KIND:FILE:CMDLINE"),
            (["kernel:%s:zelkor" % text], "(kernel): not an ELF file"),
            (["kernel:%s:zelkor" % kernel, "roottask:%s:kiv" % self.module("s", b"\x7fELF")],
             "(roottask): not an ELF file"),
            (["kernel:%s:zelkor" % self.path("missing")], "No such file"),
        ]
        for mods, text in cases:
            err = io.StringIO()
            args = ["build", "--bootstrap", BOOTSTRAP, "--output", self.path("x.elf")]
            for m in mods:
                args += ["--module", m]
            with contextlib.redirect_stderr(err):
                self.assertEqual(zvimage.main(args), 1, mods)
            self.assertIn(text, err.getvalue(), mods)
            self.assertEqual(err.getvalue().count("\n"), 1, err.getvalue())

    def test_a_name_given_twice_is_only_a_warning(self):
        kernel = self.module("k", elf(64))
        mods = [(1, kernel, "zelkor"), (0, self.module("a", b"a"), "hello -v"),
                (0, self.module("b", b"b"), "hello")]
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            img = zvimage.verify(self.build(mods), mods)
        self.assertEqual(err.getvalue(), "zvimage: warning: modules 1 and 2 are both named 'hello'\n")
        self.assertEqual(len(img.modules), 3)

    def test_verifier_catches_damage(self):
        out = self.build([(1, self.module("k", elf(6000)), "zelkor")])
        with open(out, "r+b") as f:
            data = bytearray(f.read())
            data[-10] ^= 0xff                 # inside the module file
            f.seek(0)
            f.write(data)
        with self.assertRaisesRegex(zvimage.ImageError, "checksum"):
            zvimage.Image(out)

    def test_unprocessed_boot_loader_is_not_an_image(self):
        with self.assertRaisesRegex(zvimage.ImageError, "not filled"):
            zvimage.Image(BOOTSTRAP)


if __name__ == "__main__":
    unittest.main()
