#!/usr/bin/env python3
"""The IPC benchmark: boots the kbench image under "-icount shift=0" (one
guest instruction per nanosecond of virtual time, so the counts are
deterministic) and prints guest instructions per operation, with a GICv2
and with a GICv3. The speed targets are checked here only; "make test"
never runs this."""

import re

from zvboard import Board, bench_figures, build_path, case, make_image, run_cases

KBENCH = build_path("test", "programs", "ktest", "kbench.elf")
KTEST = build_path("test", "programs", "ktest")
KERNEL = build_path("kernel", "zelkor.elf")

# An IPC round trip between two tasks: at most this many instructions.
TARGET_INSNS = 1000
# A page fault served by a user pager (its map reply entered in the
# mapping database and the page table): at most this many instructions.
TARGET_PAGE_FAULT = 3000


def bench_output(image, gic=2):
    with Board(image, gic=gic, extra=["-icount", "shift=0"]) as b:
        b.expect("BENCH: start\n")
        b.expect("BENCH: done\n", timeout=240)
        out = b.output
        b.expect_not("KERNEL")
    return out


def run(gic):
    out = bench_output(KBENCH, gic)
    f = bench_figures(out)
    for line in re.findall(r"BENCH: .*", out):
        print(line)
    loop = f["calibration loop"]
    assert abs(loop - 2.0) < 0.05, "counter conversion off: %g insns per 2-insn step" % loop
    inter = f["ipc round trip, two tasks"]
    print("BENCH: target ipc round trip <= %d insns: %s (%.2f)"
          % (TARGET_INSNS, "met" if inter <= TARGET_INSNS else "MISSED", inter))
    fault = f["page fault"]
    print("BENCH: target page fault <= %d insns: %s (%.2f)"
          % (TARGET_PAGE_FAULT, "met" if fault <= TARGET_PAGE_FAULT else "MISSED", fault))


@case
def figures():
    run(2)


@case
def figures_gic3():
    run(3)


@case
def figures_ipc_logged():
    # With IPC logging into the trace buffer ("I*"): the invocations
    # through the logging entry, each with one entry.
    out = bench_output(make_image(
        ["kernel:%s:zelkor -serial_esc -jdb_cmd=I*" % KERNEL,
         "tessel0:%s:tessel0" % build_path(KTEST, "ktest_pager.elf"),
         "roottask:%s:kbench" % build_path(KTEST, "kbench_client.elf")],
        "bootstrap -modaddr 0x01100000"))
    for name, value in bench_figures(out).items():
        if name != "calibration loop":
            print("BENCH: IPC logged into the trace buffer: %s %.2f insns/op" % (name, value))


if __name__ == "__main__":
    run_cases()
