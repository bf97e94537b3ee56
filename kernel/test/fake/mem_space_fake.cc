// The board layer of memory spaces in unit tests.

#include "mem_space.h"
#include "mem_space_fake.h"

void Mem_space::hw_tlb_flush_vmid(Unsigned64 vttbr)
{
  Mem_space_fake::ops.push_back({"flush_vmid", vttbr});
  // Runs after the push, so the hook finds this flush as the last entry of ops; calling an empty
  // std::function would throw.
  if (Mem_space_fake::on_flush)
    Mem_space_fake::on_flush();
}

void Mem_space::hw_tlb_flush_guests()
{
  Mem_space_fake::ops.push_back({"flush_guests", 0});
  if (Mem_space_fake::on_flush)
    Mem_space_fake::on_flush();
}

Mword Mem_space::hw_online_cpus()
{ return Mem_space_fake::online_cpus; }
