// Memory that the GIC reads and writes itself: LPI tables, the ITS's
// tables, command queue and translation tables. It comes from the kernel
// heap, is zeroed, and carries the shareability and cacheability that the
// GIC's base register for it agreed to.
#pragma once

#include <io_register_block.h>

#include "types.h"

class Gic_mem_chunk
{
public:
  // Values of the GIC's table-base registers.
  enum : unsigned
  {
    Non_shareable = 0,
    Inner_shareable = 1,
    Non_cacheable = 1,
    Write_back = 7,              // read- and write-allocate
  };

  constexpr Gic_mem_chunk() = default;

  // At least 1 KB (the smallest heap block), align a power of two; size
  // bytes zeroed. False when the heap has no block.
  bool alloc(size_t size, size_t align);
  void free();

  bool is_valid() const { return _virt; }
  template<typename T = void>
  T *virt() const { return reinterpret_cast<T *>(_virt); }
  Address phys() const;
  size_t size() const { return _size; }

  unsigned shareability() const { return _share; }
  unsigned cacheability() const { return _cache; }
  void set_attrs(unsigned share, unsigned cache)
  {
    _share = share;
    _cache = cache;
  }

  // The 64-bit base register r of regs was written with this chunk's
  // attributes (shareability in bits 10-11, cacheability at cache_shift):
  // takes what the GIC made of them. A GIC outside the coherency domain
  // gets the memory non-cacheable.
  void negotiate(Zv::Io_register_block const *regs, unsigned long r, unsigned cache_shift);

  // What the GIC reads of [start, end) is what the CPU wrote: a barrier
  // when the GIC takes part in the coherency domain, else the caches
  // cleaned to memory.
  void make_coherent(void const *start, void const *end) const;
  void make_coherent() const { make_coherent(virt<char>(), virt<char>() + _size); }

private:
  Address _virt = 0;
  size_t _size = 0;
  size_t _alloc_size = 0;
  unsigned _share = Inner_shareable;
  unsigned _cache = Write_back;
};
