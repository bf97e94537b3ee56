// Start-up memory that is never given back: zero-filled pieces cut from
// kernel-heap blocks, best fit first. Single-threaded start-up only.
#pragma once

#include "types.h"

class Boot_alloc
{
public:
  constexpr Boot_alloc() = default;

  // Zero-filled, 8-byte aligned; null when the heap has no block for it.
  void *alloc(size_t size);
  // Boot-time memory stays where it is; this only warns.
  void free(void *p);

  // The kernel's start-up allocator.
  static Boot_alloc *k() { return &_boot; }

private:
  struct Chunk
  {
    Chunk *next;
    size_t size;                 // bytes, the header included
  };

  Chunk *_chunks = nullptr;
  static Boot_alloc _boot;
};
