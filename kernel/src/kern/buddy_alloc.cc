/*
 * Serves requests by splitting larger blocks and merges released blocks with their free buddies.
 * alloc takes a block off its list and pushes the unused upper halves; free climbs order by order,
 * unlinking each free buddy, and pushes the result. Only push sets map bits, and unlink leaves
 * them as they are, so alloc clears the bit itself and free also checks the order word. init must
 * come before add_mem, which fills the heap through free.
 */
#include "buddy_alloc.h"

#include <stdio.h>

#include "kassert.h"

void Buddy_alloc::Free_map::attach(Mword *bits)
{
  _bits = bits;
  for (unsigned long i = 0; i < Free_map_words; ++i)
    _bits[i] = 0;
}

void Buddy_alloc::init(Address base, Mword *bits)
{
  _base = base;
  for (Head *&h : _free)
    h = nullptr;
  _free_map.attach(bits);
}

unsigned Buddy_alloc::order(unsigned long size)
{
  unsigned o = 0;
  // Ends at Max_order + 1 for a size above 128 KB, which alloc and free check before they use the
  // result as an index.
  while (o <= Max_order && (Min_size << o) < size)
    ++o;
  return o;
}

void Buddy_alloc::push(Head *h, unsigned order)
{
  h->order = order;
  h->next = _free[order];
  // The old head now hangs off h; with a stale pprev its unlink would overwrite the list head and
  // lose h.
  if (h->next)
    h->next->pprev = &h->next;
  h->pprev = &_free[order];
  _free[order] = h;
  _free_map.set(unit(h));
}

void Buddy_alloc::unlink(Head *h)
{
  *h->pprev = h->next;
  if (h->next)
    h->next->pprev = h->pprev;
  h->pprev = nullptr;
}

void *Buddy_alloc::alloc(unsigned long size)
{
  unsigned const k = order(size);
  if (k > Max_order)
    return nullptr;

  // With only a 128 KB block free, a 1 KB request finds j = 7, and halves of 1, 2, 4 and so on up
  // to 64 KB go back.
  unsigned j = k;
  while (j <= Max_order && !_free[j])
    ++j;
  if (j > Max_order)
    return nullptr;

  Head *b = _free[j];
  unlink(b);
  // The upper halves go back, from the smallest up.
  for (unsigned i = k; i < j; ++i)
    push(reinterpret_cast<Head *>(reinterpret_cast<Address>(b) + (Min_size << i)), i);
  // Left set, the bit would make the later free of this block fail its assertion.
  _free_map.clear(unit(b));
  return b;
}

void Buddy_alloc::free(void *block, unsigned long size)
{
  assert((unsigned long)block >= _base);
  // Beyond the map's end the bits below would belong to no one.
  assert((unsigned long)block - _base < Heap_size);
  assert(!_free_map[((unsigned long)block - _base) / Min_size]);
  unsigned k = order(size);
  assert(k <= Max_order);
  // A block of another size or place would merge with the wrong buddies.
  assert(!(((unsigned long)block - _base) & ((Min_size << k) - 1)));

  Address cur = reinterpret_cast<Address>(block);
  while (k < Max_order)
    {
      Address const off = cur - _base;
      // At order 0, offset 1024 is an upper half with its buddy at 0, while offset 2048 is a lower
      // half with its buddy at 3072.
      bool const lower = !(off & ((Min_size << (k + 1)) - 1));
      Address const buddy = lower ? cur + (Min_size << k) : cur - (Min_size << k);
      // This may point to memory that add_mem never gave; its map bit is clear then, and the order
      // word is not read.
      Head *b = reinterpret_cast<Head *>(buddy);
      // The bit alone may be stale inside a larger free block; the order
      // word of a listed block is what makes it a buddy of this size.
      if (!_free_map[unit(b)] || b->order != k)
        break;
      unlink(b);
      if (!lower)
        cur = buddy;
      ++k;
    }
  push(reinterpret_cast<Head *>(cur), k);
}

void Buddy_alloc::add_mem(void *start, unsigned long size)
{
  Address const s = reinterpret_cast<Address>(start);
  // The size is compared with the room left behind s, since s + size could wrap around.
  assert(s >= _base && s - _base <= Heap_size && size <= Heap_size - (s - _base));
  assert(!((s - _base) & (Min_size - 1)) && !(size & (Min_size - 1)));
  for (Address a = s; a < s + size; a += Min_size)
    free(reinterpret_cast<void *>(a), Min_size);
}

unsigned long Buddy_alloc::free_blocks(unsigned order) const
{
  unsigned long n = 0;
  for (Head const *h = _free[order]; h; h = h->next)
    ++n;
  return n;
}

unsigned long Buddy_alloc::avail() const
{
  unsigned long sum = 0;
  for (unsigned i = 0; i < Num_orders; ++i)
    sum += free_blocks(i) * (Min_size << i);
  return sum;
}

unsigned long Buddy_alloc::dump() const
{
  printf("Buddy_alloc [%ld,%ld]\n", static_cast<long>(Min_size), static_cast<long>(Num_orders));
  unsigned long sum = 0;
  for (unsigned i = 0; i < Num_orders; ++i)
    {
      Head const *h = _free[i];
      printf("  [%ld] %p(%lu)", static_cast<long>(Min_size << i),
             static_cast<void const *>(h), h ? static_cast<unsigned long>(h->order) : 0UL);
      if (h)
        {
          unsigned shown = 0;
          // Shows up to five blocks after the head, then dots if more follow; a shorter list ends
          // with its null link.
          for (Head const *p = h->next;; p = p->next)
            {
              if (shown == 5)
                {
                  if (p)
                    printf(" ...");
                  break;
                }
              printf(" -> %p(%lu)", static_cast<void const *>(p),
                     p ? static_cast<unsigned long>(p->order) : 0UL);
              if (!p)
                break;
              ++shown;
            }
        }
      unsigned long const bytes = free_blocks(i) * (Min_size << i);
      printf(" == %luK (%lu)\n", bytes / 1024, bytes);
      sum += bytes;
    }
  printf("sum of available memory: %luK (%lu)\n", sum / 1024, sum);
  return sum;
}
