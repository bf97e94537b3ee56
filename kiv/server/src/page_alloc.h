// The single free list of the root task's physical memory. Addresses are
// at once physical and the root task's own (the root pager maps them
// 1:1). Every free block keeps its list node in its own first 8 bytes;
// the list is sorted by address and no two blocks touch.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace Kiv {

class Dbg;

class Page_alloc
{
public:
  // Null when nothing fits; the size is rounded up to 8, an alignment
  // below 8 counts as 8.
  void *alloc(size_t size, size_t align);
  // As large as possible between min and max (multiples of the
  // granularity); max answers the size obtained.
  void *alloc_max(size_t min, size_t &max, size_t align, size_t granularity);
  // With initial set, the block is raw memory from start-up: its start
  // is rounded up to 8 and its size down.
  void free(void *block, size_t size, bool initial = false);
  size_t avail() const;
  void dump(Dbg const &printer) const;

  static Page_alloc &instance();

private:
  struct Block
  {
    uint32_t next;
    uint32_t size;
  };

  static Block *at(uintptr_t a) { return reinterpret_cast<Block *>(a); }
  uintptr_t cut(Block *prev, Block *b, uintptr_t a, size_t size);
  template<typename F>
  void for_each_fit(size_t min, uintptr_t mask, F const &f);

  uint32_t _head = 0;
};

}
