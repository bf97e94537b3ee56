// The stage-2 registers behind the memory spaces: VTTBR and the TLB
// invalidations by VMID.

#include "cpu.h"
#include "mem_space.h"
#include "mem_unit.h"
#include "proc.h"

namespace {

inline Unsigned64 read_vttbr()
{
  Mword lo, hi;
  asm volatile("mrrc p15, 6, %0, %1, c2" : "=r"(lo), "=r"(hi));
  return Unsigned64(hi) << 32 | lo;
}

inline void write_vttbr(Unsigned64 v)
{ asm volatile("mcrr p15, 6, %0, %1, c2" : : "r"(Mword(v)), "r"(Mword(v >> 32)) : "memory"); }

}

void Mem_space::hw_tlb_flush_vmid(Unsigned64 vttbr)
{
  // TLBIALLIS acts on the VMID in VTTBR; a switch in between would leave
  // the CPU with the VTTBR saved here.
  Proc::Status s = Proc::cli_save();
  Mem_unit::bp_inv_all();
  Unsigned64 const saved = read_vttbr();
  write_vttbr(vttbr);
  Proc::isb();
  asm volatile("dsb ishst" : : : "memory");
  asm volatile("mcr p15, 0, %0, c8, c3, 0" : : "r"(0) : "memory");   // TLBIALLIS
  Proc::dsb();
  write_vttbr(saved);
  Proc::isb();
  Proc::sti_restore(s);
}

void Mem_space::hw_tlb_flush_guests()
{
  Mem_unit::bp_inv_all();
  Proc::dsb();
  asm volatile("mcr p15, 4, %0, c8, c3, 4" : : "r"(0) : "memory");   // TLBIALLNSNHIS
  Proc::dsb();
}

void Mem_space::hw_load_vttbr(Unsigned64 vttbr)
{
  Mem_unit::bp_inv_all();
  Proc::isb();
  write_vttbr(vttbr);
  Proc::isb();
  Mem_unit::bp_inv_all();
  Proc::isb();
}

Mword Mem_space::hw_online_cpus()
{ return Cpu::online_mask(); }
