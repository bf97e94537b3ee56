/*
 * Walks a virtual range block by block through the space's page table and runs the cache operation
 * on each user-readable piece of RAM, addressed by its physical address. A per-thread mark
 * brackets the user variant, so the trap code can turn a kernel abort inside it into an error for
 * the user.
 */
#include "mem_op.h"

#include <zv/error_codes.h>

#include "entry_frame.h"
#include "kip.h"
#include "mem_space.h"
#include "mem_unit.h"
#include "proc.h"
#include "thread.h"

namespace {

// Operations on a physical chunk, which the kernel reaches through its
// identity mapping of RAM.
void run(Mword op, Address phys, size_t size)
{
  void const *p = reinterpret_cast<void const *>(phys);
  Proc::dsb();
  switch (op)
    {
    case Mem_op::Clean_data:
      Mem_unit::clean_dcache(p, size);
      break;
    case Mem_op::Flush_data:
    case Mem_op::Inv_data:
    case Mem_op::Dma_coherent:
      Mem_unit::flush_dcache(p, size);
      break;
    case Mem_op::Coherent:
      // Data must reach memory before the instruction cache is dropped, or a refill could fetch
      // the old bytes.
      Mem_unit::clean_dcache(p, size);
      Mem_unit::icache_inv_all();
      Proc::dsb();
      if (size <= 0x2000)
        Mem_unit::inv_icache(p, size);
      else
        Mem_unit::icache_inv_all();
      break;
    default:
      return;
    }
  if (op != Mem_op::Coherent)
    Mem_unit::icache_inv_all();
  Proc::dsb();
}

}

void Mem_op::clean_inv_dcache_all()
{
  Proc::dsb();
  Proc::dmb();
  Mem_unit::clean_inv_dcache_setway();
}

void Mem_op::cache_maint(Mem_space *space, Mword op, Address start, Address end)
{
  if (start >= end)
    return;
  if (op == Flush_all)
    {
      clean_inv_dcache_all();
      return;
    }
  if (op > Flush_all)
    return;

  Address a = start;
  while (a < end)
    {
      Mem_space::Phys_addr phys;
      unsigned order;
      Mem_space::Attr attr;
      // The order is set even for an unmapped address, so a hole is skipped in one step of its
      // size.
      bool mapped = space->v_lookup(a >> 12, &phys, &order, &attr);
      Address size = Address(1) << order;
      // What is left of the block from a on: in a 2 MB block with a = 0x3ff000, 0x200000 -
      // 0x1ff000 = 0x1000.
      Address chunk = size - (a & (size - 1));
      if (chunk > end - a || chunk == 0)
        chunk = end - a;
      Address const p = phys | (a & (size - 1));
      // Device memory and I/O ranges have no kernel mapping.
      if (mapped && (attr.rights & Page_attr::U) && Kip::k()
          && Kip::k()->overlap(p, Unsigned64(p) + chunk).ram_all)
        run(op, p, chunk);
      a += chunk;
    }
}

Mword Mem_op::user_cache_maint(Thread *t, Mword op, Address start, Address end)
{
  t->set_in_mem_op(true);
  cache_maint(t->space(), op, start, end);
  t->set_in_mem_op(false);
  return 0;
}

bool Mem_op::end_on_fault(Thread *t, Kernel_entry_frame *f)
{
  if (!t->in_mem_op())
    return false;
  // The aborted operation never gets back to clear its own mark.
  t->set_in_mem_op(false);
  f->r[0] = Mword(-ZV_EFAULT);
  return true;
}
