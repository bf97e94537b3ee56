/*
 * Implements the register accessors as CP15 instructions on the calling CPU, so a value read or
 * set concerns that CPU's unit only. The exception is id_dfr0, which prefers the boot CPU's
 * record.
 */
#include "pmu_regs.h"

#include "cpu.h"

// The operands are pasted into the instruction text, so they must be literal tokens, not
// variables.
#define MRC(op1, crn, crm, op2) \
  ({ Mword v_; asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v_)); v_; })
#define MCR(op1, crn, crm, op2, v) \
  asm volatile("mcr p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : : "r"(Mword(v)) : "memory")

namespace Pmu_regs {

Mword pmcr() { return MRC(0, c9, c12, 0); }
void set_pmcr(Mword v) { MCR(0, c9, c12, 0, v); }
void set_pmcntenset(Mword v) { MCR(0, c9, c12, 1, v); }
void set_pmuserenr(Mword v) { MCR(0, c9, c14, 0, v); }
// The selection must be in place before the selected register is used.
void set_pmselr(Mword v) { MCR(0, c9, c12, 5, v); asm volatile("isb" ::: "memory"); }
Mword pmxevcntr() { return MRC(0, c9, c13, 2); }
Mword pmxevtyper() { return MRC(0, c9, c13, 1); }
void set_pmxevtyper(Mword v) { MCR(0, c9, c13, 1, v); }
Mword pmccntr() { return MRC(0, c9, c13, 0); }
Mword id_dfr0()
{
  // Without a boot CPU record the calling CPU's own register is read instead.
  Cpu const *c = Cpu::boot_cpu();
  return c ? c->id_dfr0 : MRC(0, c0, c1, 2);
}

}
