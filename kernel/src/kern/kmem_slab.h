// Named slab caches on top of Kmem_alloc. Every cache joins one global
// list (for the debugger and for reclaiming), and the allocator's reclaim
// hook gives the empty slabs of all caches back when it runs out.
#pragma once

#include "buddy_alloc.h"
#include "kmem_alloc.h"
#include "slab_cache.h"

class Kmem_slab : public Slab_cache
{
public:
  Kmem_slab(unsigned long elem_size, unsigned long alignment, char const *name,
            unsigned long min_slab = Buddy_alloc::Min_size,
            unsigned long max_slab = Buddy_alloc::Max_size);

  void *block_alloc(unsigned long size) override;
  void block_free(void *block, unsigned long size) override;

  // The reclaim hook: reaps every cache, each again while it yields and
  // bit 0 of level is set.
  static unsigned long reap_all(unsigned level);

  // The global list, newest first; never shortened.
  static Kmem_slab *first() { return __atomic_load_n(&_first, __ATOMIC_ACQUIRE); }
  Kmem_slab *next() const { return _next; }

  // Registers the reclaim hook with Kmem_alloc::_alloc and builds the
  // shared 32-byte cache; after Kmem_alloc::init.
  static void init();
  // The 32-byte, 32-aligned cache that many units share.
  static Kmem_slab *shared_32();

private:
  Kmem_slab *_next = nullptr;
  static Kmem_slab *_first;
};

// A cache in static storage. The storage is constant-initialised and the
// cache is built by init() from an initialiser and never destroyed, so
// the image needs no load-time or exit-time code for it.
class Static_kmem_slab
{
public:
  constexpr Static_kmem_slab() = default;

  // Builds the cache on the first call; later calls answer it as it is.
  Kmem_slab *init(unsigned long elem_size, unsigned long alignment, char const *name,
                  unsigned long min_slab = Buddy_alloc::Min_size,
                  unsigned long max_slab = Buddy_alloc::Max_size);

  bool built() const { return _built; }
  Kmem_slab *get()
  {
    assert(_built);
    return reinterpret_cast<Kmem_slab *>(_storage);
  }
  Kmem_slab *operator->() { return get(); }

  void *alloc() { return get()->alloc(); }
  void free(void *e) { get()->free(e); }

private:
  alignas(Kmem_slab) unsigned char _storage[sizeof(Kmem_slab)] = {};
  bool _built = false;
};
