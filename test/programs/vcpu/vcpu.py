#!/usr/bin/env python3
"""vCPUs: every case of the client passes, on one and on four CPUs, with
a GICv2 and a GICv3; the only kernel warning is the one for the system
call that the vCPU makes with its interrupts on."""

import re

from zvboard import Board, build_path, cpu_cases, run_cases

VCPU = build_path("test", "programs", "vcpu", "vcpu.elf")

WARNING = "VCPU makes syscall with IRQs enabled: PC="


def run(smp, gic):
    with Board(VCPU, smp=smp, gic=gic) as b:
        b.expect("VCPU: start\n")
        done = b.expect(r"VCPU: done (\d+)/(\d+)\n", regex=True, timeout=120)
        out = b.output
        fails = re.findall(r"KT: .* FAIL.*", out)
        assert not fails, "\n".join(fails)
        assert done.group(1) == done.group(2), done.group(0)
        assert int(done.group(2)) >= 30, done.group(0)
        cpus = re.search(r"VCPU: cpus (\d+), vcpus on (\d+)", out)
        assert cpus and int(cpus.group(1)) == smp, out[-2000:]
        warnings = re.findall(r"KERNEL\x1b\[m: Warning: ([^\n]*)", out)
        assert len(warnings) == 1 and warnings[0].startswith(WARNING), warnings
        for bad in ("Assertion", "Panic", "Shutting down"):
            assert bad not in out, bad


cpu_cases(run, (1, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
