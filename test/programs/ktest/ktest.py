#!/usr/bin/env python3
"""The kernel driven from user programs: the kernel test pager and client
print one line per case; every case must pass, on one, two and four CPUs,
with a GICv2 and with a GICv3."""

import re

from zvboard import Board, build_path, cpu_cases, run_cases

KTEST = build_path("test", "ktest.elf")
UNBOUND_WARNING = r"KERNEL\x1b\[m: Warning: CPU\d+: thread [0-9a-f]+ started without a task\n"


def run_client(smp, gic):
    with Board(KTEST, smp=smp, gic=gic) as b:
        # The mapping database's page sizes, largest first.
        for size in (30, 21, 12):
            b.expect("MDB: use page size: %d\n" % size)
        b.expect("KTP: start kip ")
        b.expect("KT: start\n")
        # The one kernel message that the cases cause.
        b.expect(UNBOUND_WARNING, regex=True)
        b.expect("KT: thread started unbound ok")
        done = b.expect(r"KT: done (\d+)/(\d+)\n", regex=True)
        out = b.output
        fails = re.findall(r"KT: .* FAIL .*", out)
        assert not fails, "\n".join(fails)
        assert done.group(1) == done.group(2), done.group(0)
        assert len(re.findall("KERNEL", out)) == 1, "kernel messages besides the expected one"
        return out


cpu_cases(run_client, (1, 2, 4), gics=(2, 3))


if __name__ == "__main__":
    run_cases()
