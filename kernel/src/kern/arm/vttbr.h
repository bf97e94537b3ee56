// VTTBR: the stage-2 table base and VMID of the guest that runs.
#pragma once

#include "mem_unit.h"
#include "proc.h"
#include "types.h"

namespace Vttbr {

inline Unsigned64 read()
{
  Mword lo, hi;
  asm volatile("mrrc p15, 6, %0, %1, c2" : "=r"(lo), "=r"(hi));
  return Unsigned64(hi) << 32 | lo;
}

inline void write(Unsigned64 v)
{ asm volatile("mcrr p15, 6, %Q0, %R0, c2" : : "r"(v) : "memory"); }

// The address-space switch's load, with the branch predictor invalidated
// around it. Inline: every switch between tasks does it.
inline void load(Unsigned64 v)
{
  Mem_unit::bp_inv_all();
  Proc::isb();
  write(v);
  Proc::isb();
  Mem_unit::bp_inv_all();
  Proc::isb();
}

}
