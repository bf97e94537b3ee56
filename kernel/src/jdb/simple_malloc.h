// The debugger's private heap: 64 KiB of kernel memory in 16 pages of
// 4 KB. Requests of up to 2040 bytes get power-of-two blocks of 16 to
// 2048 bytes cut from pages of their size class; larger ones get runs of
// whole pages. Every block begins with an 8-byte header {free-list link,
// block size}. Only the debugger's master CPU uses it: no lock.
#pragma once

#include "types.h"

class Simple_malloc
{
public:
  enum : size_t
  {
    Page_size = 4096,
    Pages = 16,
    Heap_size = Pages * Page_size,
    Header_size = 8,
    Min_block = 16,
    Max_small = 2048,
  };

  // Manages the Heap_size bytes at base (page aligned): all pages free,
  // every free list empty.
  void init(void *base);

  // Zero-filled memory for size bytes, or null (size 0, or no room).
  void *alloc(size_t size);
  // Null and blocks already freed are ignored. Pages of small blocks stay
  // with their size class.
  void free(void *p);
  // Null p allocates, size 0 frees; null when there is no room, with p
  // kept. Small blocks move; page runs shrink, grow or move in place of
  // their pages, and what growing adds is not cleared.
  void *realloc(void *p, size_t size);

  // Bit n set: page n is free.
  Mword free_pages() const { return _free_pages; }

private:
  struct Block
  {
    Block *link;
    size_t size;
  };
  static_assert(sizeof(Block) == Header_size);

  enum : unsigned { Classes = 8 };

  static size_t pages_of(size_t block_size) { return block_size / Page_size; }
  static Block *header(void *p) { return static_cast<Block *>(p) - 1; }

  unsigned page_index(Block const *b) const
  { return (reinterpret_cast<char const *>(b) - _base) / Page_size; }
  static Mword run_mask(unsigned first, size_t n) { return ((Mword(1) << n) - 1) << first; }
  bool pages_free(unsigned first, size_t n) const
  { return (_free_pages & run_mask(first, n)) == run_mask(first, n); }

  // The first page of the lowest run of n free pages, now used, or -1.
  int take_pages(size_t n);
  Block *alloc_small(size_t block_size);

  Mword _free_pages;
  Block *_free[Classes];
  char *_base;
};

// The kernel's one heap, taken from Kmem_alloc by simple_malloc_init at
// start-up (which panics when there is no memory for it).
void simple_malloc_init();
void *simple_malloc_alloc(size_t size);
void simple_malloc_free(void *p);
void *simple_malloc_realloc(void *p, size_t size);
