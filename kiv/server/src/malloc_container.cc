/*
 * Hands out small blocks from 4 KB pages, each cut into slots of one size. alloc takes a slot from
 * a page of the fitting size or adds a new page; free finds the page from the block's address and
 * returns it once it is empty. A page's free slots form a chain that init builds, take pops and
 * put pushes.
 */
#include "malloc_container.h"

#include <assert.h>

#include "dbg.h"
#include "page_alloc.h"
#include "runtime_error.h"

namespace Kiv {

void Malloc_page::init(Malloc_container *c, unsigned k)
{
  next = nullptr;
  owner = c;
  shift = uint8_t(k);
  // 16-byte slots give 4084 >> 4 = 255, so the highest index is 254 and End (255) stays free to
  // mark the chain's end; 1024-byte slots give 3.
  capacity = uint8_t((Size - Header) >> k);
  used = 0;
  free_head = 0;
  for (unsigned i = 0; i < capacity; ++i)
    *slot(i) = uint8_t(i + 1 < capacity ? i + 1 : unsigned(End));
}

void *Malloc_page::take()
{
  uint8_t *s = slot(free_head);
  free_head = *s;
  ++used;
  return s;
}

bool Malloc_page::put(void *block)
{
  uintptr_t const b = reinterpret_cast<uintptr_t>(block);
  assert(b >= start_data() && b < end_data());
  unsigned const i = unsigned((end_data() - b) >> shift) - 1;
  *slot(i) = free_head;
  free_head = uint8_t(i);
  return --used == 0;
}

void *Malloc_container::get_mem() { return Page_alloc::instance().alloc(Malloc_page::Size, Malloc_page::Size); }
void Malloc_container::free_mem(void *page) { Page_alloc::instance().free(page, Malloc_page::Size); }

void *Malloc_container::alloc(size_t size, size_t align)
{
  // Slots are aligned to their own size, so the larger of the two covers both: 24 bytes at
  // alignment 8 get a 32-byte slot.
  size_t const s = size > align ? size : align;
  if (s > Max_slot)
    return nullptr;
  unsigned k = Malloc_page::Min_shift;
  while ((size_t(1) << k) < s)
    ++k;

  for (Malloc_page *p = _pages; p; p = p->next)
    if (p->shift == k && !p->full())
      return p->take();

  auto *p = static_cast<Malloc_page *>(get_mem());
  if (!p)
    return nullptr;
  p->init(this, k);
  p->next = _pages;
  _pages = p;
  return p->take();
}

void *Malloc_container::alloc_or_throw(size_t size, size_t align)
{
  if (void *p = alloc(size, align))
    return p;
  Zv::throw_out_of_memory();
}

void Malloc_container::free(void *block)
{
  Malloc_page *p = Malloc_page::of(block);
  if (p->owner != this)
    {
      info.printf("WARNING: free called on wrong allocator.\n");
      return;
    }
  if (!p->put(block))
    return;
  // The page is unlinked before it goes back, as its next pointer lies in the page itself.
  for (Malloc_page **link = &_pages; *link; link = &(*link)->next)
    if (*link == p)
      {
        *link = p->next;
        break;
      }
  free_mem(p);
}

}
