#!/usr/bin/env python3
"""The root pager on the board: the real boot loader, kernel and tessel0,
with the tessel0 test client in the root task's slot."""

import re

from zvboard import Board, build_path, case, make_image, run_cases

TESSEL0 = build_path("tessel0", "server", "src", "tessel0.elf")
CLIENT = build_path("tessel0", "server", "src", "tessel0_client.elf")
KERNEL = build_path("kernel", "zelkor.elf")

RANGE = re.compile(r"\[(\d+):([R-][W-][X-]):([0-9a-f]+);([0-9a-f]+)\]")


def image():
    return make_image(["kernel:%s:zelkor -serial_esc" % KERNEL,
                       "tessel0:%s:tessel0" % TESSEL0,
                       "roottask:%s:t0client" % CLIENT],
                      "bootstrap -modaddr 0x01100000")


def ranges(text):
    return [(int(o), k, int(s, 16), int(e, 16)) for o, k, s, e in RANGE.findall(text)]


def check_order(rs):
    for a, b in zip(rs, rs[1:]):
        assert a[3] < b[2], "overlap or disorder: %r %r" % (a, b)
    for r in rs:
        assert r[2] % 0x1000 == 0 and r[3] % 0x1000 == 0xfff, r


def start(b):
    b.expect("TESSEL0: Hello!\n")
    kip = int(b.expect(r"  KIP @ ([0-9a-f]+)\n", regex=True).group(1), 16)
    assert kip % 0x1000 == 0, hex(kip)
    b.expect("KB for maintenance structures\n")
    # The dump ends at the first line that is not a range (the client's).
    m = b.expect(r"TESSEL0: Dump of all resource maps\nRAM:-+\n((?:\[[^\n]*\]\n)*)"
                 r"IOMEM:-+\n((?:\[[^\n]*\]\n)*)(?=[^\[])", regex=True)
    return kip, ranges(m.group(1)), ranges(m.group(2))


def check_maps(mem_bytes):
    with Board(image(), mem=mem_bytes) as b:
        _, ram, io = start(b)
        b.expect_not("could not set scheduling priority")
        ram_end = 0x40000000 + {"256M": 256 << 20, "1G": 1 << 30}[mem_bytes] - 1
        check_order(ram)
        check_order(io)
        # RAM only inside RAM, the kernel's memory kept out; the root task's
        # image is its own with RWX; the rest free with RWX.
        assert all(0x40000000 <= s and e <= ram_end for _, _, s, e in ram), ram
        assert not any(s <= 0x40001000 <= e for _, _, s, e in ram), "kernel not reserved"
        assert any(o == 4 and k == "RWX" and s <= 0x40500000 <= e for o, k, s, e in ram), ram
        assert all(k == "RWX" for o, k, _, _ in ram if o == 0), ram
        assert ram[-1][3] < ram_end, "kernel heap at the top of RAM not reserved"
        # I/O memory: everything but RAM, free, RW.
        assert io[0] == (0, "RW-", 0, 0x3fffffff), io
        assert io[-1] == (0, "RW-", ram_end + 1, 0xffffffff), io
        assert all(o == 0 and k == "RW-" for o, k, _, _ in io), io
        b.expect_not("TESSEL0: Could not reserve memory")


@case
def banner_and_kip():
    with Board(image()) as b:
        kip, _, _ = start(b)
        assert kip == 0x40002000, hex(kip)


@case
def maps_256m():
    check_maps("256M")


@case
def maps_1g():
    check_maps("1G")


@case
def client_cases():
    # Page faults of the client's code, data and stack; the protocol's map
    # requests and refusals; the factory's gate as a second client and as a
    # pager; the meta protocol; unknown labels and exception labels -39.
    # The client finds its free RAM wherever the board's RAM ends.
    for mem in ("128M", "1G"):
        with Board(image(), mem=mem) as b:
            start(b)
            b.expect("KT: start\n")
            done = b.expect(r"KT: done (\d+)/(\d+)\n", regex=True)
            fails = re.findall(r"KT: .* FAIL .*", b.output)
            assert not fails, "\n".join(fails)
            assert done.group(1) == done.group(2), done.group(0)
            assert "TESSEL0: Memory usage: a total of " in b.output
            b.expect_not("Assertion")


if __name__ == "__main__":
    run_cases()
