// Kernel-user memory of tasks.

#include <stdio.h>
#include <string.h>

#include "config.h"
#include "jdb_hook.h"
#include "kmem_alloc.h"
#include "kmem_slab.h"
#include "pmem_window.h"
#include "ram_quota.h"
#include "task.h"

namespace {

// One cache for all tasks; init_ku_mem_cache() must run before the first alloc_ku_mem().
constinit Static_kmem_slab region_cache;

Page_attr const ku_attr{Page_attr::U | Page_attr::Rw, Page_attr::Cached, 0};

}

void Task::init_ku_mem_cache()
{ region_cache.init(sizeof(Ku_mem_region), alignof(Ku_mem_region), "fixed size"); }

int Task::alloc_ku_mem(Zv_fpage fp)
{
  unsigned const order = fp.order();
  if (order < 12 || order > 20)
    return -22;
  Address const base = fp.raw() & ~Mword(0xfff);
  Mword const size = Mword(1) << order;
  // Rejects a region that would wrap past the top of the address space. With 32-bit addresses and
  // a size of 0x2000 the limit is 0xffffe000, so a base there still fits exactly and 0xfffff000
  // fails.
  if (base > Address(0) - size)
    return -22;

  Ram_quota *q = ram_quota();
  if (!q->alloc(sizeof(Ku_mem_region)))
    return -12;
  auto *r = static_cast<Ku_mem_region *>(region_cache.alloc());
  if (!r)
    {
      q->free(sizeof(Ku_mem_region));
      return -12;
    }
  memset(r, 0, sizeof(*r));

  Address k;
  if (int e = map_ku_mem(base, size, &k))
    {
      region_cache.free(r);
      q->free(sizeof(Ku_mem_region));
      return e;
    }

  r->u_addr = base;
  r->k_addr = k;
  r->size = size;
  // The record is complete before a look-up can find it.
  Ku_mem_region *head = __atomic_load_n(&_ku_mem, __ATOMIC_RELAXED);
  // A failed exchange loads the current head, so next is set anew on each try.
  do
    r->next = head;
  while (!__atomic_compare_exchange_n(&_ku_mem, &head, r, true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED));
  return 0;
}

int Task::map_ku_mem(Address u, Mword size, Address *out)
{
  assert((size & (size - 1)) == 0);
  if (!ram_quota()->alloc(size))
    return -12;
  void *b = Kmem_alloc::allocator()->alloc(size);
  if (!b)
    {
      ram_quota()->free(size);
      return -12;
    }
  // The task can read the block, so old heap contents must not show through.
  memset(b, 0, size);
  Address const block = reinterpret_cast<Address>(b);

  for (Mword o = 0; o < size; o += Config::PAGE_SIZE)
    {
      Mem_space::Phys_addr const pa = Pmem_window::virt_to_phys(block + o);
      assert(pa != Mem_space::Phys_addr(~0UL));
      Status const s = v_insert(pa, (u + o) >> Config::PAGE_SHIFT, Config::PAGE_SHIFT, ku_attr);
      switch (s)
        {
        case Insert_done:
          continue;
        case Insert_conflict:
          // o counts the bytes mapped so far, so just this call's own pages are undone. On a
          // conflict at the third page o is 0x2000: two pages go, and the foreign entry at the
          // third stays.
          free_ku_mem(block, u, size, o);
          return -17;
        case Insert_no_memory:
          free_ku_mem(block, u, size, o);
          return -12;
        default:
          // The same page already mapped there: cannot happen for a
          // fresh block.
          printf("UTCB mapping failed: va=%p, ph=%p, res=%d\n", reinterpret_cast<void *>(u + o),
                 reinterpret_cast<void *>(block + o), int(s));
          enter_debugger("BUG in utcb allocation");
          free_ku_mem(block, u, size, o);
          return -12;
        }
    }
  *out = block;
  return 0;
}

void Task::free_ku_mem(Address k, Address u, Mword size, Mword mapped)
{
  for (Mword o = 0; o < mapped; o += Config::PAGE_SIZE)
    v_delete((u + o) >> Config::PAGE_SHIFT, Config::PAGE_SHIFT, Page_attr::Rwx | Page_attr::U);
  // The user mappings went first, so the block is not handed out again while the page table still
  // refers to it.
  Kmem_alloc::allocator()->free(size, reinterpret_cast<void *>(k));
  ram_quota()->free(size);
}

void Task::free_all_ku_mem()
{
  while (Ku_mem_region *r = __atomic_load_n(&_ku_mem, __ATOMIC_ACQUIRE))
    {
      // A plain store, so nothing may add regions any more. The next pointer is read here because
      // the record is freed below.
      _ku_mem = r->next;
      free_ku_mem(r->k_addr, r->u_addr, r->size, r->size);
      region_cache.free(r);
      ram_quota()->free(sizeof(Ku_mem_region));
    }
}

Ku_mem_region const *Task::find_ku_mem(Address u, Mword size) const
{
  // The sum is taken in 64 bits: 0xfffff000 with a size of 0x1000 ends exactly at 2^32 and passes,
  // where a 32-bit sum would wrap to 0. This also meets the precondition of contains().
  if ((u & 7) || Unsigned64(u) + size > (Unsigned64(1) << 32))
    return nullptr;
  for (Ku_mem_region const *r = ku_mem(); r; r = r->next)
    if (r->contains(u, size))
      return r;
  return nullptr;
}
