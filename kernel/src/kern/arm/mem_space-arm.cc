// The stage-2 TLB invalidations behind the memory spaces, by VMID and
// for all guests (the VTTBR load is inline, vttbr.h).

#include "cpu.h"
#include "mem_space.h"
#include "mem_unit.h"
#include "proc.h"
#include "vttbr.h"

void Mem_space::hw_tlb_flush_vmid(Unsigned64 vttbr)
{
  // TLBIALLIS acts on the VMID in VTTBR; a switch in between would leave
  // the CPU with the VTTBR saved here.
  Proc::Status s = Proc::cli_save();
  Mem_unit::bp_inv_all();
  Unsigned64 const saved = Vttbr::read();
  Vttbr::write(vttbr);
  Proc::isb();
  asm volatile("dsb ishst" : : : "memory");
  asm volatile("mcr p15, 0, %0, c8, c3, 0" : : "r"(0) : "memory");   // TLBIALLIS
  Proc::dsb();
  Vttbr::write(saved);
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

Mword Mem_space::hw_online_cpus()
{ return Cpu::online_mask(); }
