/*
 * Serves small requests from free lists, one per block size, and larger ones as runs of pages;
 * both draw on one bitmap of free pages. alloc rounds a request up to a block size and records it
 * in the header, where free and realloc read it to tell the two kinds apart. The wrappers at the
 * end share one heap, which simple_malloc_init must set up before the first allocation.
 */
#include "simple_malloc.h"

#include <string.h>

#include "kmem_alloc.h"
#include "panic.h"

namespace {

// The block that holds size bytes behind the header; 0 for size 0 and for
// sizes no block of the heap can hold (which keeps the sums from wrapping).
size_t block_size(size_t size)
{
  if (size == 0 || size > Simple_malloc::Heap_size)
    return 0;
  size_t const need = size + Simple_malloc::Header_size;
  if (need > Simple_malloc::Max_small)
    return round_up(need, size_t(Simple_malloc::Page_size));
  size_t b = Simple_malloc::Min_block;
  while (b < need)
    b <<= 1;
  return b;
}

// Small block sizes are powers of two, so trailing zeros give the list index: 16 gives 4 - 4 = 0,
// 2048 gives 11 - 4 = 7.
unsigned class_of(size_t block_size)
{ return __builtin_ctz(block_size) - __builtin_ctz(size_t(Simple_malloc::Min_block)); }

}

void Simple_malloc::init(void *base)
{
  _base = static_cast<char *>(base);
  _free_pages = (Mword(1) << Pages) - 1;
  for (Block *&f : _free)
    f = nullptr;
}

int Simple_malloc::take_pages(size_t n)
{
  // A request for all 65536 bytes needs 17 pages with its header, so the loop ends before its
  // first pass.
  for (unsigned first = 0; first + n <= Pages; ++first)
    if (pages_free(first, n))
      {
        _free_pages &= ~run_mask(first, n);
        return first;
      }
  return -1;
}

Simple_malloc::Block *Simple_malloc::alloc_small(size_t size)
{
  Block *&list = _free[class_of(size)];
  if (!list)
    {
      int const page = take_pages(1);
      if (page < 0)
        return nullptr;
      char *const p = _base + page * Page_size;
      // Chained in address order: the lowest block is handed out first.
      for (size_t off = 0; off < Page_size; off += size)
        reinterpret_cast<Block *>(p + off)->link
          = off + size < Page_size ? reinterpret_cast<Block *>(p + off + size) : nullptr;
      list = reinterpret_cast<Block *>(p);
    }
  Block *const b = list;
  list = b->link;
  return b;
}

void *Simple_malloc::alloc(size_t size)
{
  size_t const bs = block_size(size);
  if (!bs)
    return nullptr;
  Block *b;
  if (bs <= Max_small)
    b = alloc_small(bs);
  else
    {
      int const first = take_pages(pages_of(bs));
      b = first < 0 ? nullptr : reinterpret_cast<Block *>(_base + first * Page_size);
    }
  if (!b)
    return nullptr;
  b->link = nullptr;
  b->size = bs;
  memset(b + 1, 0, size);
  return b + 1;
}

void Simple_malloc::free(void *p)
{
  if (!p)
    return;
  Block *const b = header(p);
  size_t const bs = b->size;
  if (!bs)
    return;
  if (bs <= Max_small)
    {
      // This also zeroes the size, the mark by which a second free or a realloc knows a freed
      // block. The link shares the cleared header, so it is written afterwards.
      memset(b, 0, bs);
      Block *&list = _free[class_of(bs)];
      b->link = list;
      list = b;
      return;
    }
  b->size = 0;
  _free_pages |= run_mask(page_index(b), pages_of(bs));
}

void *Simple_malloc::realloc(void *p, size_t size)
{
  if (!p)
    return alloc(size);
  if (!size)
    {
      free(p);
      return nullptr;
    }
  Block *const b = header(p);
  size_t const old = b->size;
  size_t const bs = block_size(size);
  if (!bs || !old)
    return nullptr;
  if (bs == old)
    return p;

  if (old <= Max_small)
    {
      void *const n = alloc(size);
      if (!n)
        return nullptr;
      // Both sizes include the header: going from a 32-byte to a 128-byte block copies 24 bytes.
      // Allocating first leaves p intact when there is no room.
      memcpy(n, p, (bs < old ? bs : old) - Header_size);
      free(p);
      return n;
    }

  // A page run stays a page run: its header always holds whole pages.
  unsigned const first = page_index(b);
  size_t const have = pages_of(old);
  // Computed anew because bs may be a small class: shrinking a run to 100 bytes still keeps one
  // page.
  size_t const want = pages_of(round_up(size + Header_size, size_t(Page_size)));
  if (_free_pages & run_mask(first, have))
    return nullptr;
  if (want <= have)
    {
      _free_pages |= run_mask(first + want, have - want);
      b->size = want * Page_size;
      return p;
    }
  if (first + want <= Pages && pages_free(first + have, want - have))
    {
      _free_pages &= ~run_mask(first + have, want - have);
      b->size = want * Page_size;
      return p;
    }
  // The old run is still marked used, so the new one cannot overlap it; its pages are given back
  // only after the copy.
  int const to = take_pages(want);
  if (to < 0)
    return nullptr;
  Block *const n = reinterpret_cast<Block *>(_base + to * Page_size);
  memcpy(n + 1, p, old - Header_size);
  _free_pages |= run_mask(first, have);
  n->link = nullptr;
  n->size = want * Page_size;
  return n + 1;
}

namespace {

constinit Simple_malloc heap;

}

void simple_malloc_init()
{
  void *const m = Kmem_alloc::allocator()->alloc(Simple_malloc::Heap_size);
  if (!m)
    panic("No memory for simple_malloc heap");
  heap.init(m);
}

void *simple_malloc_alloc(size_t size) { return heap.alloc(size); }
void simple_malloc_free(void *p) { heap.free(p); }
void *simple_malloc_realloc(void *p, size_t size) { return heap.realloc(p, size); }
