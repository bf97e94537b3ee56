// The kernel's only source of memory: naturally aligned power-of-two
// blocks of 1 KB to 128 KB from the 16 MB kernel heap.
#pragma once

#include "buddy_alloc.h"
#include "kassert.h"
#include "types.h"

class Kip;
class Mem_region_map;
class Spin_lock;

class Kmem_alloc
{
public:
  // Maps phys..phys+size into the heap window; the virtual address or 0.
  typedef Address Map_pmem(Address phys, Address size);

  // A reclaim hook: gives memory back at the level (the allocator passes
  // 1) and answers the bytes freed.
  struct Reaper
  {
    Reaper *next;
    unsigned long (*reap)(unsigned level);
  };

  // Builds the allocator once from the kernel info page's memory (later
  // calls only set _alloc again). Board layer; start-up stage 2, after
  // Kip::init.
  static void init();
  static Kmem_alloc *_alloc;
  // _alloc, for every user that reaches the allocator through it.
  static Kmem_alloc *allocator()
  {
    assert(_alloc);
    return _alloc;
  }

  // Takes the top 16 MB of the KIP's conventional memory, records it as
  // Reserved in the KIP, maps it with map at heap_base upwards and hands
  // it to the buddy allocator.
  Kmem_alloc(Kip *kip, Map_pmem *map, Address heap_base);

  // At least 8 bytes; rounded up to a power of two of 1 KB or more.
  void *alloc(size_t sz);
  void free(size_t sz, void *block);
  void free_chunk(size_t size, void *block);

  // Pushed lock-free at the head, never removed.
  void add_reaper(Reaper *r);

  void debug_dump();
  Buddy_alloc const &buddy() const { return _buddy; }

  // Conventional memory aligned inwards and the reserved kinds aligned
  // outwards into map; answers the conventional bytes added.
  static Unsigned64 create_free_map(Kip *kip, Mem_region_map *map, Address alignment);
  // Board: 2 MB blocks of the kernel table at the heap cursor.
  static Address map_pmem(Address phys, Address size);

private:
  enum : Unsigned64 { Min_heap = 0x40000 };

  Buddy_alloc _buddy;
  // The allocator exists once; its lock is kept out of this header.
  static Spin_lock _lock;
  Reaper *_reapers = nullptr;
  Mword _free_map_bits[Buddy_alloc::Free_map_words];
};
