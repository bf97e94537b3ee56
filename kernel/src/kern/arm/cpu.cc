/*
 * Puts a processor into the state the kernel runs in and records its identification registers.
 * Early set-up masks interrupts, writes the control register and the core's coherency bits; the
 * later step fills the CPU's record and ends by programming the hypervisor registers. The lookups
 * go the other way, from a hardware affinity to a CPU number, by searching those records, so a CPU
 * is found only after its record holds phys_id.
 */
#include "cpu.h"

#include <stdio.h>

#include "kassert.h"
#include "output_lock.h"
#include "mem_unit.h"
#include "proc.h"

extern "C" char hyp_vector_base[];

DEFINE_PER_CPU constinit Per_cpu<Cpu> Cpu::cpus;
Cpu *Cpu::_boot_cpu;
Mword Cpu::_present, Cpu::_online;

namespace {

#define MRC(op1, crn, crm, op2) \
  ({ Mword v_; asm volatile("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(v_)); v_; })
#define MCR(op1, crn, crm, op2, v) \
  asm volatile("mcr p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : : "r"(Mword(v)) : "memory")

// Widened to 64 bits so that this 32-bit register fits the same function pointers as the 64-bit
// CPUECTLR.
Unsigned64 read_actlr() { return MRC(0, c1, c0, 1); }
void write_actlr(Unsigned64 v) { MCR(0, c1, c0, 1, v); }

Unsigned64 read_cpuectlr()
{
  Mword lo, hi;
  asm volatile("mrrc p15, 1, %0, %1, c15" : "=r"(lo), "=r"(hi));
  return Unsigned64(hi) << 32 | lo;
}

void write_cpuectlr(Unsigned64 v)
{ asm volatile("mcrr p15, 1, %0, %1, c15" : : "r"(Mword(v)), "r"(Mword(v >> 32))); }

// Coherency bits that the known cores need before they take part in SMP.
struct Core_feature
{
  // midr must have no bit outside midr_mask, or the row can never match.
  Mword midr_mask, midr;
  Unsigned64 mask, bits;
  Unsigned64 (*read)();
  void (*write)(Unsigned64);
};

Core_feature const core_features[] = {
  {0xff0ffff0, 0x410fc050, 0x41, 0x41, read_actlr, write_actlr},        // Cortex-A5
  {0xff0ffff0, 0x410fc070, 0x40, 0x40, read_actlr, write_actlr},        // Cortex-A7
  {0xff0ffff0, 0x410fc090, 0x41, 0x41, read_actlr, write_actlr},        // Cortex-A9
  {0xff0ffff0, 0x410fc0d0, 0x41, 0x41, read_actlr, write_actlr},        // Cortex-A12
  {0xff0ffff0, 0x410fc0e0, 0x41, 0x41, read_actlr, write_actlr},        // Cortex-A17
  {0xff0ffff0, 0x410fc0f0, 0x41, 0x41, read_actlr, write_actlr},        // Cortex-A15
  {0xff0ffff0, 0x410fd040, 0x40, 0x40, read_cpuectlr, write_cpuectlr},  // Cortex-A35
  {0xff0ffff0, 0x410fd030, 0x40, 0x40, read_cpuectlr, write_cpuectlr},  // Cortex-A53
  {0xff0ffff0, 0x410fd070, 0x40, 0x40, read_cpuectlr, write_cpuectlr},  // Cortex-A57
  {0xff0ffff0, 0x410fd080, 0x40, 0x40, read_cpuectlr, write_cpuectlr},  // Cortex-A72
};

void apply_core_features()
{
  // The mask drops the variant and revision fields, so a Cortex-A15 reading 0x412fc0f1 still
  // matches 0x410fc0f0. The first match ends the search, and a core without a row keeps its
  // settings.
  Mword midr = MRC(0, c0, c0, 0);
  for (Core_feature const &f : core_features)
    if ((midr & f.midr_mask) == f.midr)
      {
        Unsigned64 r = f.read();
        if ((r & f.mask) != f.bits)
          f.write((r & f.mask) | f.bits);
        return;
      }
}

}

void Cpu::early_init()
{
  Proc::cli();
  MCR(0, c1, c0, 0, Sctlr_default);
  Mem_unit::clean_dcache_setway();
  apply_core_features();
  Mem_unit::clean_inv_dcache_setway();
}

void Cpu::init(Cpu *cpu, bool, bool boot)
{
  // The caller must have set cpu->number before this, as it selects the bit in both masks.
  if (boot)
    {
      _boot_cpu = cpu;
      mark_present(cpu->number);
      mark_online(cpu->number);
    }
  // Keeps the three affinity bytes: an MPIDR of 0x80000001 gives 1. number_of() compares against
  // this form, so its callers must mask alike.
  cpu->phys_id = MRC(0, c0, c0, 5) & 0x00ffffff;
  cpu->id_pfr[0] = MRC(0, c0, c1, 0);
  cpu->id_pfr[1] = MRC(0, c0, c1, 1);
  cpu->id_dfr0 = MRC(0, c0, c1, 2);
  cpu->id_afr0 = MRC(0, c0, c1, 3);
  cpu->id_mmfr[0] = MRC(0, c0, c1, 4);
  cpu->id_mmfr[1] = MRC(0, c0, c1, 5);
  cpu->id_mmfr[2] = MRC(0, c0, c1, 6);
  cpu->id_mmfr[3] = MRC(0, c0, c1, 7);
  init_hyp(cpu);
}

unsigned Cpu::number_of(Mword phys_id)
{
  // The validity test comes first, so the record of a CPU without per-CPU data is not read.
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    if (Per_cpu_data::valid(n) && cpus.cpu(n).phys_id == phys_id)
      return n;
  return Cpu_number::Max_cpus;
}

unsigned Cpu::executing()
{
  unsigned const n = number_of(MRC(0, c0, c0, 5) & 0x00ffffff);
  return n < Cpu_number::Max_cpus ? n : Cpu_number::boot_cpu();
}

void Cpu::init_hyp(Cpu *)
{
  // HVBAR has no low five address bits, so the vectors must start on a 32-byte boundary.
  assert(!((Mword)hyp_vector_base & 31));
  MCR(4, c12, c0, 0, hyp_vector_base);                 // HVBAR
  // Or-ed into the current value, so bits already set in HDCR survive; the other HYP registers
  // here are written whole.
  MCR(4, c1, c1, 1, MRC(4, c1, c1, 1) | 0xf60);        // HDCR
  MCR(4, c2, c1, 2, 0x80003540);                       // VTCR
  // Sctlr_default has this bit set, so the MMU enable from early_init() is taken back here.
  MCR(0, c1, c0, 0, MRC(0, c1, c0, 0) & ~1UL);         // guest stage 1 off
  MCR(4, c1, c1, 0, 0x0678103f);                       // HCR
  MCR(4, c1, c1, 3, 0x39f6f);                          // HSTR
  Proc::dsb();
  Proc::isb();
  MCR(4, c1, c1, 2, 0x1033ff);                         // HCPTR
}

void Cpu::print_infos(Cpu const *c)
{
  // Application CPUs print at the same time: one block each.
  Output_lock::Guard guard;
  printf("Cache config: %s\n", "ON");
  printf("ID_PFR[01]:  %08lx %08lx", static_cast<unsigned long>(c->id_pfr[0]),
         static_cast<unsigned long>(c->id_pfr[1]));
  printf(" ID_[DA]FR0: %08lx %08lx\n", static_cast<unsigned long>(c->id_dfr0),
         static_cast<unsigned long>(c->id_afr0));
  printf("ID_MMFR[04]: %08lx %08lx %08lx %08lx\n", static_cast<unsigned long>(c->id_mmfr[0]),
         static_cast<unsigned long>(c->id_mmfr[1]), static_cast<unsigned long>(c->id_mmfr[2]),
         static_cast<unsigned long>(c->id_mmfr[3]));
}
