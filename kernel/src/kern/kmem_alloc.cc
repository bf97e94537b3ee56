/*
 * Takes the kernel heap out of the memory the info page describes and serves blocks from it under
 * one lock. The constructor turns the descriptors into aligned regions with create_free_map,
 * claims them from the top down, maps each piece and hands it to the buddy allocator. Later alloc
 * and free work on that allocator alone; when it has no block, alloc runs the registered reapers
 * and tries once more.
 */
#include "kmem_alloc.h"

#include <stdio.h>

#include "config.h"
#include "kip.h"
#include "mem_region_map.h"
#include "panic.h"
#include "pmem_window.h"
#include "spin_lock.h"
#include "warn.h"

constinit Kmem_alloc *Kmem_alloc::_alloc = nullptr;
constinit Spin_lock Kmem_alloc::_lock;

namespace {

using Zv::Kip::Mem_desc;

void warn_insufficient()
{ printf(WARN_PREFIX "Kmem_alloc: cannot allocate sufficient kernel memory\n"); }

}

Unsigned64 Kmem_alloc::create_free_map(Kip *kip, Mem_region_map *map, Address alignment)
{
  Unsigned64 const a = alignment;
  Unsigned64 total = 0;
  for (Mem_desc *d = kip->mem_desc_begin(); d < kip->mem_desc_end(); ++d)
    {
      if (d->type() == Mem_desc::Undefined || d->end() <= d->start())
        {
          d->set_type(Mem_desc::Undefined);
          continue;
        }
      if (d->is_virtual())
        continue;

      // 64 bits: the end of the address space is 2^32.
      Unsigned64 const start = d->start();
      Unsigned64 const end1 = Unsigned64(d->end()) + 1;
      bool ok = true;
      switch (d->type())
        {
        case Mem_desc::Conventional:
          {
            Unsigned64 s = round_up(start, a);
            Unsigned64 e1 = round_down(end1, a);
            if (s < e1)
              {
                // Counted before reservations are taken out and twice where descriptors overlap,
                // so the total can exceed what the map ends up holding. The constructor therefore
                // checks again what it really got.
                total += e1 - s;
                ok = map->add({Address(s), Address(e1 - 1)});
              }
            break;
          }
        case Mem_desc::Reserved:
        case Mem_desc::Dedicated:
        case Mem_desc::Shared:
        case Mem_desc::Bootloader:
        case Mem_desc::Arch:
          // Takes only from what the map holds by now, so a reservation listed before the
          // conventional memory it covers removes nothing.
          ok = map->sub({Address(round_down(start, a)), Address(round_up(end1, a) - 1)});
          break;
        default:
          break;
        }
      if (!ok)
        panic("Kmem_alloc::create_free_map(): memory map too small");
    }
  return total;
}

Kmem_alloc::Kmem_alloc(Kip *kip, Map_pmem *map, Address heap_base)
{
  Mem_region_map regions;
  Unsigned64 const avail = create_free_map(kip, &regions, Config::SUPERPAGE_SIZE);
  if (avail < Min_heap)
    panic("Kmem_alloc: No kernel memory available (%ld)\n", static_cast<long>(avail));

  _buddy.init(heap_base, _free_map_bits);

  // The top of memory first; it gets the lowest heap addresses.
  Unsigned64 need = Buddy_alloc::Heap_size;
  for (unsigned i = regions.length(); i-- > 0 && need;)
    {
      Address s = regions[i].start;
      Address const e = regions[i].end;
      Unsigned64 size = Unsigned64(e) + 1 - s;
      if (size > need)
        {
          // Keeps the top of the region: with 16 MB needed, 0x40000000 to 0x4fffffff is cut to
          // start at 0x4f000000.
          s = Address(Unsigned64(e) + 1 - need);
          size = need;
        }

      Kip::add_mem_desc(kip, Mem_desc(s, e, Mem_desc::Reserved));
      if (!map(s, Address(size)))
        {
          printf(WARN_PREFIX "Kmem_alloc: cannot map heap memory [%08lx; %08lx]\n",
                 static_cast<unsigned long>(s), static_cast<unsigned long>(e));
          warn_insufficient();
          return;
        }
      Address const v = Pmem_window::phys_to_virt(s);
      assert(v != Invalid_address);
      _buddy.add_mem(reinterpret_cast<void *>(v), Address(size));
      need -= size;
    }
  // Reserved memory can take all of it; the kernel cannot start on nothing.
  Unsigned64 const got = Buddy_alloc::Heap_size - need;
  if (got < Min_heap)
    panic("Kmem_alloc: No kernel memory available (%ld)\n", static_cast<long>(got));
  if (need)
    warn_insufficient();
}

void *Kmem_alloc::alloc(size_t sz)
{
  assert(sz >= 8);
  for (unsigned pass = 0;; ++pass)
    {
      Proc::Status s = _lock.lock_save();
      void *b = _buddy.alloc(sz);
      _lock.unlock_restore(s);
      if (b)
        return b;
      if (pass)
        break;
      // Runs with the lock released, since a hook gives memory back through free, which takes the
      // lock. The acquire load pairs with the release in add_reaper, so the fields of a new hook
      // are seen filled in.
      for (Reaper *r = __atomic_load_n(&_reapers, __ATOMIC_ACQUIRE); r; r = r->next)
        r->reap(1);
    }
  printf(WARN_PREFIX "Out of memory requesting 0x%lx bytes!\n", static_cast<unsigned long>(sz));
  return nullptr;
}

void Kmem_alloc::free(size_t sz, void *block)
{
  assert(sz >= 8);
  Proc::Status s = _lock.lock_save();
  _buddy.free(block, sz);
  _lock.unlock_restore(s);
}

void Kmem_alloc::free_chunk(size_t size, void *block)
{ free(size, block); }

void Kmem_alloc::add_reaper(Reaper *r)
{
  Reaper *h = __atomic_load_n(&_reapers, __ATOMIC_RELAXED);
  do
    r->next = h;
  // A failed exchange loads the current head into h, so next must be set again on each turn.
  while (!__atomic_compare_exchange_n(&_reapers, &h, r, true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED));
}

void Kmem_alloc::debug_dump()
{
  unsigned long const free = _buddy.dump();
  // The constant is the 16 MB heap plus 1023, which rounds the used bytes up to whole KB: 16776192
  // free leaves 2047, printed as 1.
  printf("Used %ldKB out of %dKB of Kmem\n", static_cast<long>((0x10003ffUL - free) / 1024),
         static_cast<int>(Buddy_alloc::Heap_size / 1024));
}
