#!/usr/bin/env python3
"""vCPUs: every case of the client passes, on one and on four CPUs, with
a GICv2 and a GICv3; the only kernel warning is the one for the system
call that the vCPU makes with its interrupts on."""

import re

from zvboard import Board, build_path, cpu_cases, expect_cases_passed, run_cases

VCPU = build_path("test", "programs", "vcpu", "vcpu.elf")

WARNING = "VCPU makes syscall with IRQs enabled: PC="


def run(smp, gic):
    with Board(VCPU, smp=smp, gic=gic) as b:
        b.expect("VCPU: start\n")
        out = expect_cases_passed(b, "VCPU", least=30, timeout=120)
        cpus = re.search(r"VCPU: cpus (\d+), vcpus on (\d+)", out)
        assert cpus and int(cpus.group(1)) == smp, out[-2000:]
        warnings = re.findall(r"KERNEL\x1b\[m: Warning: ([^\n]*)", out)
        assert len(warnings) == 1 and warnings[0].startswith(WARNING), warnings
        for bad in ("Assertion", "Panic", "Shutting down"):
            assert bad not in out, bad


cpu_cases(run, (1, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
