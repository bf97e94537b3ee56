/*
 * Hands out physical memory from one list of free blocks. Both allocations look for a place with
 * for_each_fit and take it with cut, which puts what is left in front and behind back into the
 * list; free inserts a block at its address and merges neighbours. Sizes and starts are kept to
 * multiples of 8, so that a remainder has room for its own node.
 */
#include "page_alloc.h"

#include "dbg.h"

namespace Kiv {

namespace {

// The mask is the alignment less one, so an alignment has to be a power of two.
inline uintptr_t align_up(uintptr_t v, uintptr_t mask) { return (v + mask) & ~mask; }
inline uintptr_t mask_of(size_t align) { return align < 8 ? 7 : align - 1; }

}

Page_alloc &Page_alloc::instance()
{
  static Page_alloc a;
  return a;
}

// Takes [a, a + size) out of block b (prev its predecessor or null): the
// front part stays a block, the rest becomes one.
uintptr_t Page_alloc::cut(Block *prev, Block *b, uintptr_t a, size_t size)
{
  uintptr_t const start = reinterpret_cast<uintptr_t>(b);
  size_t const rest = b->size - (a - start);
  uint32_t *link = prev ? &prev->next : &_head;
  // A block of 0x4000 bytes at 0x1000, cut at 0x2000 for 0x1000 bytes, keeps 0x1000 bytes at
  // 0x1000 and gains a second block of 0x2000 at 0x3000.
  if (a > start)
    {
      b->size = uint32_t(a - start);
      link = &b->next;
    }
  else
    *link = b->next;
  if (rest > size)
    {
      Block *r = at(a + size);
      r->next = *link;
      r->size = uint32_t(rest - size);
      *link = uint32_t(a + size);
    }
  return a;
}

// Calls f(prev, block, aligned start, bytes behind it) for every block of
// at least min bytes in which the aligned start lies, until f answers
// true.
template<typename F>
void Page_alloc::for_each_fit(size_t min, uintptr_t mask, F const &f)
{
  Block *prev = nullptr;
  // f may cut a block only if it then answers true: the step to the next block reads this node
  // again.
  for (uint32_t p = _head; p; prev = at(p), p = at(p)->next)
    {
      Block *b = at(p);
      uintptr_t const a = align_up(p, mask);
      if (b->size >= min && a - p < b->size && f(prev, b, a, b->size - (a - p)))
        return;
    }
}

void *Page_alloc::alloc(size_t size, size_t align)
{
  size = (size + 7) & ~size_t(7);
  if (!size)
    return nullptr;
  void *r = nullptr;
  for_each_fit(size, mask_of(align), [&](Block *prev, Block *b, uintptr_t a, size_t room) {
    if (room < size)
      return false;
    r = reinterpret_cast<void *>(cut(prev, b, a, size));
    return true;
  });
  return r;
}

void *Page_alloc::alloc_max(size_t min, size_t &max, size_t align, size_t granularity)
{
  size_t const gmask = ~(granularity - 1);
  size_t const want = max & gmask & ~size_t(7);
  min = (min + 7) & ~size_t(7);
  if (want < min || !want)
    return nullptr;

  // The first block that holds the maximum, else the one with the most.
  Block *best = nullptr, *best_prev = nullptr;
  size_t best_size = 0;
  uintptr_t best_a = 0;
  for_each_fit(min, mask_of(align), [&](Block *prev, Block *b, uintptr_t a, size_t room) {
    size_t const usable = room & gmask;
    // Below the maximum a block must beat the best so far, so among equals the lowest address
    // wins.
    if (usable < min || (usable < want && usable <= best_size))
      return false;
    best = b;
    best_prev = prev;
    best_a = a;
    best_size = usable < want ? usable : want;
    return usable >= want;
  });
  if (!best)
    return nullptr;
  max = best_size;
  return reinterpret_cast<void *>(cut(best_prev, best, best_a, best_size));
}

void Page_alloc::free(void *block, size_t size, bool initial)
{
  uintptr_t start = reinterpret_cast<uintptr_t>(block);
  if (initial)
    {
      uintptr_t const s = align_up(start, 7);
      // A block that ends at or before its first aligned address yields nothing; 0x20 bytes from
      // 0x1003 become 0x18 bytes at 0x1008.
      if (size <= s - start)
        return;
      size = (size - (s - start)) & ~size_t(7);
      start = s;
    }
  else
    size = (size + 7) & ~size_t(7);
  // A block too small for its own list node holds nothing.
  if (!size)
    return;

  uint32_t *link = &_head;
  while (*link && *link < start)
    link = &at(*link)->next;
  Block *n = at(start);
  n->next = *link;
  n->size = uint32_t(size);
  *link = uint32_t(start);

  for (uint32_t p = _head; p; )
    {
      Block *b = at(p);
      // b->next is tested first, since a block that reaches 4 GB has an end of 0, the same as the
      // null link. After a merge p stays, so that a third touching block is taken in too.
      if (b->next && p + b->size == b->next)
        {
          Block *s = at(b->next);
          b->size += s->size;
          b->next = s->next;
        }
      else
        p = b->next;
    }
}

size_t Page_alloc::avail() const
{
  size_t sum = 0;
  for (uint32_t p = _head; p; p = at(p)->next)
    sum += at(p)->size;
  return sum;
}

void Page_alloc::dump(Dbg const &printer) const
{
  for (uint32_t p = _head; p; p = at(p)->next)
    {
      size_t const s = at(p)->size;
      char const *unit = s < 1024 ? "Byte" : s < 0x100000 ? "kB" : "MB";
      unsigned const v = s < 1024 ? s : s < 0x100000 ? s >> 10 : s >> 20;
      printer.printf("%12p - %12p (%u %s)\n", reinterpret_cast<void *>(p),
                     reinterpret_cast<void *>(p + s - 1), v, unit);
    }
}

}
