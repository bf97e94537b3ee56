// Unit tests: the generic-timer registers as a register file that tests
// set and read. The counter moves on by pct_step at every read.
#pragma once

#include "types.h"

namespace Timer_regs_fake {

struct Regs
{
  Unsigned32 cntfrq = 62500000;
  Unsigned64 cntpct = 0;
  Unsigned64 pct_step = 1;
  Unsigned64 cnthp_cval = 0;
  Mword cnthp_ctl = ~0UL, cntv_ctl = ~0UL, cntkctl = 0, cnthctl = 0;
  Mword id_pfr1 = 0x00011011;          // generic timer present
  unsigned cntfrq_writes = 0;
};

inline Regs regs;
inline void reset() { regs = Regs(); }

}
