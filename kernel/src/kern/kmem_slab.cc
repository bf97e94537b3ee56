/*
 * Slab caches that draw their blocks from the buddy allocator and give memory back through its
 * reclaim hook. Construction pushes a cache onto a lock-free list headed by _first; reap_all walks
 * that list, and init registers it through slab_reaper. Static_kmem_slab builds its cache in place
 * on the first init.
 */
#include "kmem_slab.h"

#include <new>

constinit Kmem_slab *Kmem_slab::_first = nullptr;

namespace {

constinit Kmem_alloc::Reaper slab_reaper = {nullptr, Kmem_slab::reap_all};
constinit bool reaper_registered = false;
constinit Static_kmem_slab shared_32_cache;

}

Kmem_slab::Kmem_slab(unsigned long elem_size, unsigned long alignment, char const *name,
                     unsigned long min_slab, unsigned long max_slab)
: Slab_cache(elem_size, alignment, name, min_slab, max_slab)
{
  Kmem_slab *h = __atomic_load_n(&_first, __ATOMIC_RELAXED);
  do
    _next = h;
  // A failed exchange loads the current head into h, so the loop links to it afresh. Release pairs
  // with the acquire load in first(): whoever finds the cache also sees its _next.
  while (!__atomic_compare_exchange_n(&_first, &h, this, true, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED));
}

void *Kmem_slab::block_alloc(unsigned long size)
{
  assert(size >= Buddy_alloc::Min_size);
  assert(size <= Buddy_alloc::Max_size);
  assert(!(size & (size - 1)));
  return Kmem_alloc::allocator()->alloc(size);
}

void Kmem_slab::block_free(void *block, unsigned long size)
{
  assert(size >= Buddy_alloc::Min_size);
  assert(size <= Buddy_alloc::Max_size);
  assert(!(size & (size - 1)));
  Kmem_alloc::allocator()->free(size, block);
}

unsigned long Kmem_slab::reap_all(unsigned level)
{
  unsigned long sum = 0;
  for (Kmem_slab *c = first(); c; c = c->_next)
    {
      unsigned long got;
      // An odd level repeats until a pass yields 0: passes of 3, 2 and 0 add 5 to sum.
      do
        sum += got = c->reap();
      while (got && (level & 1));
    }
  return sum;
}

Kmem_slab *Static_kmem_slab::init(unsigned long elem_size, unsigned long alignment,
                                  char const *name, unsigned long min_slab,
                                  unsigned long max_slab)
{
  if (!_built)
    {
      new (_storage) Kmem_slab(elem_size, alignment, name, min_slab, max_slab);
      _built = true;
    }
  return get();
}

void Kmem_slab::init()
{
  if (!reaper_registered)
    {
      Kmem_alloc::allocator()->add_reaper(&slab_reaper);
      reaper_registered = true;
    }
  shared_32_cache.init(32, 32, "fixed size");
}

Kmem_slab *Kmem_slab::shared_32()
{ return shared_32_cache.get(); }
