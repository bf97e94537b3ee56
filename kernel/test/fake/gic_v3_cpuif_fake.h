// Unit tests: the GICv3 CPU interface as one register file per simulated
// CPU, chosen by the affinity that the test plays (Proc::fake.affinity).
// Acknowledges come from a queue the test fills; ends of interrupt and
// SGIs are logged.
#pragma once

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "types.h"

namespace Gic_v3_cpuif_fake {

struct Cpu_regs
{
  Unsigned32 pmr = 0, igrpen1 = 0, hsre = 0;
  std::deque<Unsigned32> iar;            // empty: 1023, spurious
  std::vector<Unsigned32> eoir;
  std::vector<Unsigned32> writes;        // of the enables, in order: 'h'sre, 'g'rpen1, 'p'mr
  Unsigned32 ich_vtr = 0x90000003, ich_hcr = 0, ich_vmcr = 0;
  Unsigned64 ich_lr[4] = {};
  Unsigned32 ich_ap0r[4] = {}, ich_ap1r[4] = {};
  std::vector<char> ich_writes;          // of the virtual interface, in order:
                                         // 'H'cr, 'V'mcr, 'L'ist, 'A'ctive priority
};

struct Regs
{
  std::map<Mword, Cpu_regs> cpus;        // by affinity
  std::vector<std::pair<Mword, Unsigned64>> sgi1r;   // {sender affinity, value}
};

inline Regs regs;
inline void reset() { regs = Regs(); }
// The calling CPU's registers.
Cpu_regs &cpu();

}
