#!/usr/bin/env python3
"""The kernel driven from user programs: the kernel test pager and client
print one line per case; every case must pass, on one CPU and on two."""

import re

from zvboard import Board, build_path, case, run_cases

KTEST = build_path("test", "ktest.elf")


def run_client(smp):
    with Board(KTEST, smp=smp) as b:
        # The mapping database's page sizes, largest first.
        for size in (30, 21, 12):
            b.expect("MDB: use page size: %d\n" % size)
        b.expect("KTP: start kip ")
        b.expect("KT: start\n")
        done = b.expect(r"KT: done (\d+)/(\d+)\n", regex=True)
        out = b.output
        fails = re.findall(r"KT: .* FAIL .*", out)
        assert not fails, "\n".join(fails)
        assert done.group(1) == done.group(2), done.group(0)
        b.expect_not("KERNEL")
        return out


@case
def cases_one_cpu():
    run_client(1)


@case
def cases_two_cpus():
    run_client(2)


if __name__ == "__main__":
    run_cases()
