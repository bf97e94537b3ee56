// Naturally aligned power-of-two blocks of 1 KB (order 0) to 128 KB
// (order 7) from one heap of at most 16 MB. Free blocks carry their list
// links and order in their first 12 bytes; a bitmap marks the first unit
// of every listed block. No locking here: Kmem_alloc serialises.
#pragma once

#include "types.h"

class Buddy_alloc
{
public:
  enum : unsigned long
  {
    Min_shift = 10,
    Min_size = 1UL << Min_shift,
    Num_orders = 8,
    Max_order = Num_orders - 1,
    Max_size = Min_size << Max_order,
    Heap_size = 16UL << 20,
    Heap_units = Heap_size / Min_size,
    Free_map_words = Heap_units / 32,
  };

  // One bit per 1 KB unit of the heap.
  class Free_map
  {
  public:
    constexpr Free_map() = default;
    void attach(Mword *bits);
    bool operator[](unsigned long unit) const
    { return (_bits[unit >> 5] >> (unit & 31)) & 1; }
    void set(unsigned long unit) { _bits[unit >> 5] |= 1UL << (unit & 31); }
    void clear(unsigned long unit) { _bits[unit >> 5] &= ~(1UL << (unit & 31)); }

  private:
    Mword *_bits = nullptr;
  };

  constexpr Buddy_alloc() = default;

  // An empty heap at base; bits is Free_map_words words, cleared here.
  void init(Address base, Mword *bits);
  // Gives [start, start + size) to the heap, 1 KB unit by unit upwards.
  void add_mem(void *start, unsigned long size);

  // Null when no block of the size's order is free or the size is above
  // Max_size.
  void *alloc(unsigned long size);
  void free(void *block, unsigned long size);

  // 0 for sizes up to 1 KB, else the smallest n with 1 KB << n >= size;
  // above Max_order for sizes no block holds.
  static unsigned order(unsigned long size);

  Address base() const { return _base; }
  unsigned long free_blocks(unsigned order) const;
  unsigned long avail() const;
  // Lists and totals for the debugger; answers the free bytes.
  unsigned long dump() const;

private:
  struct Head
  {
    Head *next;
    Head **pprev;
    Mword order;
  };

  unsigned long unit(void const *block) const
  { return (reinterpret_cast<Address>(block) - _base) / Min_size; }
  void push(Head *h, unsigned order);
  static void unlink(Head *h);

  Address _base = 0;
  Head *_free[Num_orders] = {};
  Free_map _free_map;
};
