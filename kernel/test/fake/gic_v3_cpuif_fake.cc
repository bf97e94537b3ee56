/*
 * Implements the GICv3 CPU interface accessors on plain memory. Each call first looks up the
 * register set of the CPU that the test plays at that moment, so changing the affinity redirects
 * all later accesses. Enable and virtual-interface setters also append a letter to a log, from
 * which a test can check the order of writes.
 */
#include "gic_v3_cpuif_fake.h"

#include "../../src/kern/arm/gic_v3_cpuif.h"
#include "proc.h"

namespace Gic_v3_cpuif_fake {

// The map creates a set with the default values the first time an affinity is used.
Cpu_regs &cpu() { return regs.cpus[Proc::fake.affinity]; }

}

using Gic_v3_cpuif_fake::cpu;

namespace Gic_v3_cpuif {

Unsigned32 iar1()
{
  // A reference, so that the pop below takes the entry off the CPU's own queue.
  auto &q = cpu().iar;
  if (q.empty())
    return 1023;
  Unsigned32 v = q.front();
  q.pop_front();
  return v;
}

void set_eoir1(Unsigned32 v) { cpu().eoir.push_back(v); }
Unsigned32 pmr() { return cpu().pmr; }
void set_pmr(Unsigned32 v)
{
  cpu().pmr = v;
  cpu().writes.push_back('p');
}
// One list for all CPUs keeps the order between senders, hence the affinity stored with each
// value.
void set_sgi1r(Unsigned64 v) { Gic_v3_cpuif_fake::regs.sgi1r.emplace_back(Proc::fake.affinity, v); }
void set_igrpen1(Unsigned32 v)
{
  cpu().igrpen1 = v;
  cpu().writes.push_back('g');
}
void set_hsre(Unsigned32 v)
{
  cpu().hsre = v;
  cpu().writes.push_back('h');
}

Unsigned32 ich_vtr() { return cpu().ich_vtr; }
Unsigned32 ich_hcr() { return cpu().ich_hcr; }
void set_ich_hcr(Unsigned32 v)
{
  cpu().ich_hcr = v;
  cpu().ich_writes.push_back('H');
}
Unsigned32 ich_vmcr() { return cpu().ich_vmcr; }
void set_ich_vmcr(Unsigned32 v)
{
  cpu().ich_vmcr = v;
  cpu().ich_writes.push_back('V');
}
Unsigned32 ich_misr() { return 0; }
Unsigned32 ich_eisr() { return 0; }
// One bit for each of the four list registers: all are reported empty, whatever set_ich_lr()
// stored.
Unsigned32 ich_elrsr() { return 0xf; }
Unsigned64 ich_lr(unsigned n) { return cpu().ich_lr[n]; }
void set_ich_lr(unsigned n, Unsigned64 v)
{
  cpu().ich_lr[n] = v;
  cpu().ich_writes.push_back('L');
}
Unsigned32 ich_ap0r(unsigned n) { return cpu().ich_ap0r[n]; }
void set_ich_ap0r(unsigned n, Unsigned32 v)
{
  cpu().ich_ap0r[n] = v;
  cpu().ich_writes.push_back('A');
}
Unsigned32 ich_ap1r(unsigned n) { return cpu().ich_ap1r[n]; }
void set_ich_ap1r(unsigned n, Unsigned32 v)
{
  cpu().ich_ap1r[n] = v;
  cpu().ich_writes.push_back('A');
}

}
