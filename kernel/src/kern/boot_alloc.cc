/*
 * Cuts start-up memory from a list of free chunks whose headers lie in the chunks themselves. When
 * none fits, a power-of-two heap block joins the list and is cut likewise.
 */
#include "boot_alloc.h"

#include <stdio.h>
#include <string.h>

#include "kmem_alloc.h"

constinit Boot_alloc Boot_alloc::_boot;

void *Boot_alloc::alloc(size_t size)
{
  Chunk **best = nullptr;
  for (Chunk **c = &_chunks; *c; c = &(*c)->next)
    if ((*c)->size >= size && (!best || (*c)->size < (*best)->size))
      best = c;

  if (!best)
    {
      size_t block = Buddy_alloc::Min_size;
      // Beyond the largest block the heap refuses (and warns) anyway.
      while (block < size && block <= Buddy_alloc::Max_size)
        block *= 2;
      auto *n = static_cast<Chunk *>(Kmem_alloc::allocator()->alloc(block));
      if (!n)
        return nullptr;
      n->size = block;
      n->next = _chunks;
      _chunks = n;
      best = &_chunks;
    }

  Chunk *c = *best;
  Address const piece = reinterpret_cast<Address>(c);
  Address const end = piece + c->size;
  Address const rest = (piece + size + 7) & ~Address(7);
  // A 20-byte request from a 1024-byte chunk leaves 1000 bytes from offset 24. A remainder of 8 is
  // dropped from the list.
  if (end - rest >= 9)
    {
      auto *r = reinterpret_cast<Chunk *>(rest);
      r->next = c->next;
      r->size = end - rest;
      *best = r;
    }
  else
    *best = c->next;

  // Clearing comes last because it wipes the header, whose next is needed above.
  memset(c, 0, size);
  return c;
}

void Boot_alloc::free(void *p)
{
  printf("\n\e[31mKERNEL\e[m: Warning: Boot_alloc: trying to delete boot-time allocated object @ %p\n",
         p);
}
