/*
 * Backs the register accessors with the plain fields of regs, keeping some write rules of the
 * hardware.
 */
#include "pmu_regs_fake.h"

#include "../../src/kern/arm/pmu_regs.h"

using Pmu_regs_fake::regs;

namespace Pmu_regs {

Mword pmcr() { return regs.pmcr; }
void set_pmcr(Mword v)
{
  // Only the low six bits change, so N in bits 11 and up survives.
  regs.pmcr = (regs.pmcr & ~Mword(0x3f)) | (v & 0x3f);
  ++regs.pmcr_writes;
}
// Writes only add bits: 1, then 4, leaves 5.
void set_pmcntenset(Mword v) { regs.pmcntenset |= v; }
void set_pmuserenr(Mword v) { regs.pmuserenr = v; }
void set_pmselr(Mword v) { regs.pmselr = v & 31; }
Mword pmxevcntr() { return regs.evcntr[regs.pmselr]; }
Mword pmxevtyper() { return regs.evtyper[regs.pmselr]; }
void set_pmxevtyper(Mword v) { regs.evtyper[regs.pmselr] = v; }
Mword pmccntr() { return regs.pmccntr; }
Mword id_dfr0() { return regs.id_dfr0; }

}
