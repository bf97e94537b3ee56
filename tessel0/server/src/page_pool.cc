/*
 * Keeps free memory as an address-sorted list whose links live in the free memory itself. insert()
 * places a block in order and merges neighbours; take_page() cuts an aligned page out of the first
 * block that holds one.
 */
#include "page_pool.h"

namespace {

inline uint32_t addr_of(void const *p) { return reinterpret_cast<uintptr_t>(p); }

}

void Page_pool::add(uint32_t page)
{
  insert(page, Page_size);
  _total += Page_size;
}

void Page_pool::insert(uint32_t addr, uint32_t size)
{
  Block *b = reinterpret_cast<Block *>(uintptr_t(addr));
  b->size = size;

  Block **p = &_head;
  while (*p && addr_of(*p) < addr)
    p = &(*p)->next;
  b->next = *p;
  *p = b;

  // Blocks that touch become one.
  for (Block *c = _head; c && c->next;)
    if (addr_of(c) + c->size == addr_of(c->next))
      {
        // c stays where it is after a merge, so it can absorb the next neighbour as well.
        c->size += c->next->size;
        c->next = c->next->next;
      }
    else
      c = c->next;
}

uint32_t Page_pool::take_page()
{
  for (Block **p = &_head; *p; p = &(*p)->next)
    {
      Block *b = *p;
      uint64_t const start = addr_of(b);
      uint64_t const end = start + b->size;
      // A block at 0x10800 of size 0x2000 yields page 0x11000 and keeps 0x800 bytes on either
      // side. 64-bit sums let a block end at 2^32.
      uint64_t const page = (start + Page_size - 1) & ~uint64_t(Page_size - 1);
      if (page + Page_size > end)
        continue;

      Block *const next = b->next;
      if (page == start)
        *p = next;
      else
        b->size = uint32_t(page - start);

      uint64_t const rest = page + Page_size;
      if (end - rest >= sizeof(Block))
        {
          Block *r = reinterpret_cast<Block *>(uintptr_t(rest));
          r->size = uint32_t(end - rest);
          r->next = next;
          if (page == start)
            *p = r;
          else
            b->next = r;
        }
      return uint32_t(page);
    }
  return 0;
}

uint32_t Page_pool::available() const
{
  uint32_t n = 0;
  for (Block const *b = _head; b; b = b->next)
    n += b->size;
  return n;
}
