// The GICv3 CPU interface of the calling CPU, reached through system
// registers: ICC_* for the kernel's own interrupts, ICH_* for the virtual
// interface of vCPUs. Unit tests link a register file of their own in
// place of the CP15 accesses.
#pragma once

#include "types.h"

namespace Gic_v3_cpuif {

Unsigned32 iar1();
void set_eoir1(Unsigned32 v);
Unsigned32 pmr();
void set_pmr(Unsigned32 v);
void set_sgi1r(Unsigned64 v);
void set_igrpen1(Unsigned32 v);
// The hypervisor's system-register enable: must come before any other
// ICC access of the CPU.
void set_hsre(Unsigned32 v);

// The virtual interface: control, status and list registers (n < 4, the
// number the kernel uses), active priorities (n < apr_count).
Unsigned32 ich_vtr();
Unsigned32 ich_hcr();
void set_ich_hcr(Unsigned32 v);
Unsigned32 ich_vmcr();
void set_ich_vmcr(Unsigned32 v);
Unsigned32 ich_misr();
Unsigned32 ich_eisr();
Unsigned32 ich_elrsr();
Unsigned64 ich_lr(unsigned n);                 // ICH_LRCn in the high word
void set_ich_lr(unsigned n, Unsigned64 v);
Unsigned32 ich_ap0r(unsigned n);
void set_ich_ap0r(unsigned n, Unsigned32 v);
Unsigned32 ich_ap1r(unsigned n);
void set_ich_ap1r(unsigned n, Unsigned32 v);

// ICH_VTR: what the virtual interface implements.
struct Vtr
{
  Unsigned32 raw;

  unsigned list_regs() const { return (raw & 0x3f) + 1; }
  unsigned pri_bits() const { return ((raw >> 29) & 7) + 1; }
  unsigned pre_bits() const { return ((raw >> 26) & 7) + 1; }
  // Active-priority registers per group: one bit per preemption level,
  // 32 levels for 5 preemption bits, 64 for 6, 128 for 7.
  unsigned apr_count() const
  {
    unsigned const b = pre_bits();
    return b <= 5 ? 1 : b == 6 ? 2 : 4;
  }
};

}
