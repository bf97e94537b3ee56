// A 4 KB page of the object heap, cut into equal slots of 2^k bytes
// (k from 4 to 10). Slots are counted from the end of the page, so each is
// aligned to its own size; a free slot holds the index of the next free
// one in its first byte.
#pragma once

#include <stdint.h>

namespace Kiv {

class Malloc_container;

struct Malloc_page
{
  enum : unsigned { Size = 4096, Header = 12, Min_shift = 4, Max_shift = 10, End = 255 };

  Malloc_page *next;            // next page of the same container, null at the end
  Malloc_container *owner;
  uint8_t shift;
  uint8_t capacity;
  uint8_t free_head;
  uint8_t used;

  static Malloc_page *of(void const *p)
  { return reinterpret_cast<Malloc_page *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(Size - 1)); }

  uintptr_t end_data() const { return reinterpret_cast<uintptr_t>(this) + Size; }
  uintptr_t start_data() const { return end_data() - (uintptr_t(capacity) << shift); }
  uint8_t *slot(unsigned i) const
  { return reinterpret_cast<uint8_t *>(end_data() - (uintptr_t(i + 1) << shift)); }

  void init(Malloc_container *c, unsigned k);
  bool full() const { return used == capacity; }
  void *take();
  // Answers true when the page's last slot was freed.
  bool put(void *block);
};

static_assert(sizeof(Malloc_page) == Malloc_page::Header);

}
