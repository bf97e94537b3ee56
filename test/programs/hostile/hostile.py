#!/usr/bin/env python3
"""The hostile program: random invocations from one thread per CPU of the
root task's slot, sharing their objects, with a task whose pages fault in
meanwhile; then every answer allowed, the child factory's quota whole
again, the fixed slots there, the pager still answering, and no panic,
assertion or kernel warning other than those that user errors cause. The
deadlines follow the rounds that the program announces."""

from zvboard import Board, build_path, cpu_cases, kernel_warnings, run_cases

HOSTILE = build_path("test", "programs", "hostile", "hostile.elf")

STEP = 10000
# Seconds for 10000 invocations on a loaded host, and for the start and
# the end (quota fills, clean-up).
STEP_TIME, EDGE_TIME = 90, 120


def run(smp, gic):
    with Board(HOSTILE, smp=smp, gic=gic) as b:
        # The first lines can meet those of application CPUs still
        # starting.
        start = b.expect(r"HOSTILE: seed (0x[0-9a-f]+), (\d+) invocations, (\d+) threads "
                         r"on (\d+) cpus\n", timeout=EDGE_TIME, regex=True)
        seed, rounds = start.group(1), int(start.group(2))
        assert int(start.group(4)) == smp, start.group(0)
        for n in range(STEP, rounds + 1, STEP):
            b.expect("HOSTILE: %d invocations\n" % n, timeout=EDGE_TIME + STEP_TIME
                     if n == STEP else STEP_TIME)
        served = b.expect(r"HOSTILE: fault task made (\d+) times, (\d+) faults served",
                          timeout=EDGE_TIME, regex=True)
        assert int(served.group(2)) > 0, served.group(0)
        done = b.expect(r"HOSTILE: done (\d+) invocations, seed [0-9a-fx]+, (\d+) bad answers, "
                        r"slots (\w+), quota ([^\n]*)\n", timeout=EDGE_TIME, regex=True)
        assert int(done.group(1)) == rounds, done.group(0)
        assert done.group(2) == "0", "%s (seed %s)" % (done.group(0), seed)
        assert done.group(3) == "ok", "%s (seed %s)" % (done.group(0), seed)
        assert done.group(4) == "ok", "%s (seed %s)" % (done.group(0), seed)
        b.expect("HOSTILE: kernel alive\n", timeout=30)
        out = b.output
        for bad in ("Panic", "Assertion", "HOSTILE: FAIL", "HOSTILE: bad answer",
                    "Shutting down", "WARNING"):
            assert bad not in out, "%r in the output, seed %s" % (bad, seed)
        bad = kernel_warnings(out)
        assert not bad, "kernel warnings %r, seed %s" % (bad, seed)


cpu_cases(run, (1, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
