/*
 * Reads and writes the GICv3 system registers of the calling CPU through CP15 instructions. An
 * interrupt is taken with iar1() and ended with set_eoir1(), and set_hsre() has to come before
 * both. Barriers sit in the functions whose effect later code depends on; the plain accessors have
 * none. The list and active-priority registers are picked by a switch over the index.
 */
#include "gic_v3_cpuif.h"

#include "kassert.h"

// The operands become part of the instruction text, so they must be literal register names and
// numbers, not variables.
#define MRC(op1, crn, crm, op2) \
  ({ Mword v_; asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v_)); v_; })
// The memory clobber keeps the compiler from moving memory accesses across the write.
#define MCR(op1, crn, crm, op2, v) \
  asm volatile("mcr p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : : "r"(Mword(v)) : "memory")

namespace Gic_v3_cpuif {

// The read itself acknowledges the interrupt and makes it active. The barrier completes that
// before the handler goes on.
Unsigned32 iar1()
{
  Unsigned32 v = MRC(0, c12, c12, 0);
  asm volatile("dsb sy" : : : "memory");
  return v;
}

void set_eoir1(Unsigned32 v)
{
  MCR(0, c12, c12, 1, v);
  // Makes the end of interrupt take effect before the instructions that follow, such as one that
  // enables interrupts again.
  asm volatile("isb" : : : "memory");
}

Unsigned32 pmr() { return MRC(0, c4, c6, 0); }
void set_pmr(Unsigned32 v) { MCR(0, c4, c6, 0, v); }

void set_sgi1r(Unsigned64 v)
{
  // Earlier stores (the request an IPI announces) before the interrupt.
  asm volatile("dsb ish" : : : "memory");
  // The 64-bit value goes out as two words, low one first. Target affinity 2 and the all-but-self
  // bit are in the high word.
  asm volatile("mcrr p15, 0, %0, %1, c12; isb" : : "r"(Mword(v)), "r"(Mword(v >> 32)) : "memory");
}

void set_igrpen1(Unsigned32 v)
{
  MCR(0, c12, c12, 7, v);
  asm volatile("isb" : : : "memory");
}

void set_hsre(Unsigned32 v)
{
  MCR(4, c12, c9, 5, v);
  // Without the barrier a following ICC access could still run with the old setting.
  asm volatile("isb" : : : "memory");
}

// Registers with a first operand of 4 belong to the hypervisor and are accessible from its mode,
// not from the kernel mode of a guest.
Unsigned32 ich_vtr() { return MRC(4, c12, c11, 1); }
Unsigned32 ich_hcr() { return MRC(4, c12, c11, 0); }
void set_ich_hcr(Unsigned32 v) { MCR(4, c12, c11, 0, v); }
Unsigned32 ich_vmcr() { return MRC(4, c12, c11, 7); }
void set_ich_vmcr(Unsigned32 v) { MCR(4, c12, c11, 7, v); }
Unsigned32 ich_misr() { return MRC(4, c12, c11, 2); }
Unsigned32 ich_eisr() { return MRC(4, c12, c11, 3); }
Unsigned32 ich_elrsr() { return MRC(4, c12, c11, 5); }

// The register number is part of the instruction: one case per register.
Unsigned64 ich_lr(unsigned n)
{
  Mword lo = 0, hi = 0;
  switch (n)
    {
    case 0: lo = MRC(4, c12, c12, 0); hi = MRC(4, c12, c14, 0); break;
    case 1: lo = MRC(4, c12, c12, 1); hi = MRC(4, c12, c14, 1); break;
    case 2: lo = MRC(4, c12, c12, 2); hi = MRC(4, c12, c14, 2); break;
    case 3: lo = MRC(4, c12, c12, 3); hi = MRC(4, c12, c14, 3); break;
    default: assert(n < 4);
    }
  return Unsigned64(hi) << 32 | lo;
}

void set_ich_lr(unsigned n, Unsigned64 v)
{
  Mword const lo = Mword(v), hi = Mword(v >> 32);
  switch (n)
    {
    // The state bits are in the high word, so the low word with the virtual interrupt ID is in
    // place before the entry becomes valid.
    case 0: MCR(4, c12, c12, 0, lo); MCR(4, c12, c14, 0, hi); break;
    case 1: MCR(4, c12, c12, 1, lo); MCR(4, c12, c14, 1, hi); break;
    case 2: MCR(4, c12, c12, 2, lo); MCR(4, c12, c14, 2, hi); break;
    case 3: MCR(4, c12, c12, 3, lo); MCR(4, c12, c14, 3, hi); break;
    default: assert(n < 4);
    }
}

// Only registers below apr_count() exist: with 6 preemption bits n may be 0 or 1, with 5 bits only
// 0.
Unsigned32 ich_ap0r(unsigned n)
{
  switch (n)
    {
    case 0: return MRC(4, c12, c8, 0);
    case 1: return MRC(4, c12, c8, 1);
    case 2: return MRC(4, c12, c8, 2);
    case 3: return MRC(4, c12, c8, 3);
    }
  assert(n < 4);
  return 0;
}

void set_ich_ap0r(unsigned n, Unsigned32 v)
{
  switch (n)
    {
    case 0: MCR(4, c12, c8, 0, v); break;
    case 1: MCR(4, c12, c8, 1, v); break;
    case 2: MCR(4, c12, c8, 2, v); break;
    case 3: MCR(4, c12, c8, 3, v); break;
    default: assert(n < 4);
    }
}

// Group 1 counterpart of ich_ap0r(), with the same limit on n.
Unsigned32 ich_ap1r(unsigned n)
{
  switch (n)
    {
    case 0: return MRC(4, c12, c9, 0);
    case 1: return MRC(4, c12, c9, 1);
    case 2: return MRC(4, c12, c9, 2);
    case 3: return MRC(4, c12, c9, 3);
    }
  assert(n < 4);
  return 0;
}

// When a vCPU's state is loaded, the same apr_count() limit holds for the writes as for the reads.
void set_ich_ap1r(unsigned n, Unsigned32 v)
{
  switch (n)
    {
    case 0: MCR(4, c12, c9, 0, v); break;
    case 1: MCR(4, c12, c9, 1, v); break;
    case 2: MCR(4, c12, c9, 2, v); break;
    case 3: MCR(4, c12, c9, 3, v); break;
    default: assert(n < 4);
    }
}

}
