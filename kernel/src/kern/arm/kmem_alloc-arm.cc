// The board's side of the kernel heap: 2 MB blocks of the HYP table in the
// heap window, and the one allocator built over them.

#include <new>

#include "config.h"
#include "kassert.h"
#include "kernel_table.h"
#include "kip.h"
#include "kmem_alloc.h"
#include "mem_layout.h"
#include "pmem_window.h"
#include "proc.h"

namespace cxx {

template<typename T>
constexpr T get_lsb(T v, unsigned bits) { return v & ((T(1) << bits) - 1); }

}

namespace {

// The entry that maps va at level 2, or the level-1 block above it.
struct Pte
{
  Unsigned64 *e;
  unsigned order;

  bool is_valid() const { return *e & Kernel_table::Valid; }
  unsigned page_order() const { return order; }
};

Pte walk_to_superpage(Address va)
{
  Unsigned64 *l1 = &boot_l1_table[va >> 30];
  if (!Kernel_table::is_table(*l1))
    return Pte{l1, 30};
  return Pte{Kernel_table::l2_entry(va), Config::SUPERPAGE_SHIFT};
}

constinit Address heap_cursor = Mem_layout::Heap_base;

constinit bool allocator_built = false;
alignas(Kmem_alloc) unsigned char allocator_storage[sizeof(Kmem_alloc)];

}

Address Kmem_alloc::map_pmem(Address phy, Address size)
{
  assert(cxx::get_lsb(phy, Config::SUPERPAGE_SHIFT) == 0);
  assert(cxx::get_lsb(size, Config::SUPERPAGE_SHIFT) == 0);

  Address const virt = heap_cursor;
  if (size > Mem_layout::Heap_end - virt)
    return 0;
  if (!Pmem_window::add(phy, virt, size))
    return 0;

  for (Address off = 0; off < size; off += Config::SUPERPAGE_SIZE)
    {
      Address const va = virt + off;
      Pte pte = walk_to_superpage(va);
      assert(pte.page_order() == Config::SUPERPAGE_SHIFT);
      assert(!pte.is_valid());
      *pte.e = Kernel_table::Xn | Kernel_table::Block_normal | (phy + off);
      asm volatile("dsb ishst" : : : "memory");
      asm volatile("mcr p15, 4, %0, c8, c7, 1" : : "r"(va) : "memory");   // TLBIMVAH
      Proc::dsb();
    }
  heap_cursor = virt + size;
  return virt;
}

void Kmem_alloc::init()
{
  if (!allocator_built)
    {
      new (allocator_storage) Kmem_alloc(Kip::k(), map_pmem, Mem_layout::Heap_base);
      allocator_built = true;
    }
  _alloc = reinterpret_cast<Kmem_alloc *>(allocator_storage);
}
