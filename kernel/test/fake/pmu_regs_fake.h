// Unit tests: the performance-monitor unit as a register file. Event
// counters and their event types are indexed by the selection register.
#pragma once

#include "types.h"

namespace Pmu_regs_fake {

struct Regs
{
  Mword pmcr = 4 << 11;                // N = 4
  Mword pmcntenset = 0, pmuserenr = 0, pmselr = 0;
  Mword evcntr[32] = {};
  Mword evtyper[32] = {};
  Mword pmccntr = 0;
  Mword id_dfr0 = 0x03010066;          // v7.1 debug with its coprocessor interface
  unsigned pmcr_writes = 0;
};

inline Regs regs;
inline void reset() { regs = Regs(); }

}
