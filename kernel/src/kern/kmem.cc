// Changes to the kernel's own HYP table after start-up: the kernel-image
// window, device registers, single kernel pages. The table's format is the
// ARM layer's (kernel_table.h).

#include <string.h>

#include "kassert.h"
#include "kernel_table.h"
#include "kmem.h"
#include "kmem_alloc.h"
#include "mem_layout.h"
#include "mem_unit.h"
#include "pmem_window.h"
#include "proc.h"
#include "ram_quota.h"

extern "C" char _kernel_image_end[];

namespace {

enum : Address { Sz_2m = 0x200000, Sz_4k = 0x1000 };

// Offset of the next free 2 MB slot in the device-register window.
Address mmio_cursor;

}

void Kernel_table::write_entry(Unsigned64 *e, Unsigned64 v, Address va)
{
  *e = v;
  // The new entry must be visible to table walks before the old translation for va is dropped, or
  // a walk could bring the old one back. The last barrier waits for the invalidation, so callers
  // can use va on return.
  asm volatile("dsb ishst" : : : "memory");
  Mem_unit::tlb_inv_hyp_va(va);
  Proc::dsb();
}

void Pmem_window::init_kernel_image()
{
  Address const base = Mem_layout::Map_base;
  Unsigned64 l1 = boot_l1_table[base >> 30];
  Unsigned64 pte = Kernel_table::is_block(l1) ? l1 : *Kernel_table::l2_entry(base);
  assert(pte & Kernel_table::Valid);
  // The mask follows the size of the block that maps the base, 1 GB at level 1 or 2 MB at level 2,
  // so that only the block's physical address is left.
  Address mask = Kernel_table::is_block(l1) ? (1U << 30) - 1 : Sz_2m - 1;
  Address phys = static_cast<Address>(pte & Kernel_table::Addr_mask) & ~mask;
  Address size = round_up<Address>(reinterpret_cast<Address>(_kernel_image_end) - base, Sz_2m);
  add(phys, base, size);
}

Address Kmem::map_mmio(Address phys, size_t size, Mem_type type, bool exec)
{
  // Whole 2 MB blocks are mapped and the offset is put back at the end: phys 0x1c090000 with size
  // 0x1000 maps 0x1c000000 to 0x1c1fffff and answers the slot plus 0x90000.
  Address start = round_down<Address>(phys, Sz_2m);
  Address end = round_up<Address>(phys + size, Sz_2m);
  Address const offset = phys & (Sz_2m - 1);

  // A range mapped before keeps its slot.
  for (Address slot = Mem_layout::Registers_map_start; slot < Mem_layout::Registers_map_end;
       slot += Sz_2m)
    {
      // An empty range must not match: the loop would check nothing and the first slot would pass.
      bool mapped = end > start;
      for (Address p = start, v = slot; mapped && p < end; p += Sz_2m, v += Sz_2m)
        {
          if (v >= Mem_layout::Registers_map_end)
            mapped = false;
          else
            {
              Unsigned64 e = *Kernel_table::l2_entry(v);
              mapped = Kernel_table::is_block(e)
                       && (e & Kernel_table::Addr_mask & ~Unsigned64(Sz_2m - 1)) == p;
            }
        }
      if (mapped)
        return slot | offset;
    }

  // Taken before the loop moves the cursor. Slots are handed out upwards without gaps, so a range
  // over several blocks is contiguous from here.
  Address first = Mem_layout::Registers_map_start + mmio_cursor;
  for (Address p = start; p < end; p += Sz_2m)
    {
      Address dm = Mem_layout::Registers_map_start + mmio_cursor;
      assert(dm < Mem_layout::Registers_map_end);
      mmio_cursor += Sz_2m;
      Unsigned64 *e = Kernel_table::l2_entry(dm);
      assert(!(*e & Kernel_table::Valid));
      Unsigned64 v = p | (type == Normal ? Kernel_table::Block_normal : Kernel_table::Block_device);
      if (!exec)
        v |= Kernel_table::Xn;
      Kernel_table::write_entry(e, v, dm);
    }
  return first | offset;
}

Address Kmem::map_kernel_page(Address va, bool zero, unsigned flags)
{
  void *page = Kmem_alloc::_alloc->alloc(Sz_4k);
  if (!page)
    return 0;
  Address phys = Pmem_window::virt_to_phys(reinterpret_cast<Address>(page));
  Mem_unit::inv_dcache(page, Sz_4k);
  Mem_unit::icache_inv_all();
  Proc::dsb();

  // A level-3 table under the 2 MB entry of va, made when missing.
  Unsigned64 *l2 = Kernel_table::l2_entry(va);
  if (!Kernel_table::is_table(*l2))
    {
      assert(!(*l2 & Kernel_table::Valid));
      void *table = Kmem_alloc::_alloc->alloc(Sz_4k);
      // The quota is charged for the table only, and only once there is one. On either failure
      // both blocks go back before 0 is returned.
      if (!table || !Ram_quota::root->alloc(Sz_4k))
        {
          if (table)
            Kmem_alloc::_alloc->free(Sz_4k, table);
          Kmem_alloc::_alloc->free(Sz_4k, page);
          return 0;
        }
      memset(table, 0, Sz_4k);
      // The cleared table must be visible before the entry that points to it, or a walk could take
      // leftover bytes for mappings.
      asm volatile("dmb ishst" : : : "memory");
      *l2 = Pmem_window::virt_to_phys(reinterpret_cast<Address>(table)) | Kernel_table::Table;
    }
  Address l3_phys = static_cast<Address>(*l2 & Kernel_table::Addr_mask);
  auto *l3 = reinterpret_cast<Unsigned64 *>(Pmem_window::phys_to_virt(l3_phys));
  // Bits 12 to 20 of va pick the entry: 0xed812000 gives 18.
  Kernel_table::write_entry(&l3[(va >> 12) & 511],
                            phys | ((flags & 1) ? Kernel_table::Page_normal_ro : Kernel_table::Page_normal),
                            va);
  if (zero)
    memset(reinterpret_cast<void *>(va), 0, Sz_4k);
  return va;
}
