/*
 * Hands out elements of one size from larger blocks, each of which carries its bookkeeping at its
 * end. A slab sits on the full, partial or empty list according to its use count, and alloc and
 * free move it when that count crosses a boundary. One lock guards the lists and counts, and it is
 * released around calls to the block allocator. An element's slab is found from its address alone,
 * so blocks must be aligned to the slab size.
 */
#include "slab_cache.h"

#include <stdio.h>

#include "kassert.h"

// At the end of every slab.
struct Slab_cache::Slab
{
  Slab *next;
  // Points at the pointer that leads to this slab, either a list head or the previous slab's next.
  // That lets unlink work without knowing which list the slab is on.
  Slab **pprev;
  void *free_elems;              // each free element's first word links on
  Unsigned16 elems;
  Unsigned16 _in_use;

  bool full() const { return _in_use == elems; }

  // The slab must have a free element. The new list head is read from the element before the
  // caller can overwrite it.
  void *alloc()
  {
    void *ret = free_elems;
    assert(ret);
    free_elems = *static_cast<void **>(ret);
    ++_in_use;
    return ret;
  }

  void free(void *e)
  {
    // Checked first, so that a second release cannot link the element twice.
    assert(_in_use);
    *static_cast<void **>(e) = free_elems;
    free_elems = e;
    --_in_use;
  }
};

Slab_cache::Slab_cache(unsigned long elem_size, unsigned long alignment, char const *name,
                       unsigned long min_slab, unsigned long max_slab)
: _name(name)
{
  static_assert(sizeof(void *) != 4 || sizeof(Slab) == 16);
  // Free elements hold a pointer in their first word.
  unsigned long const a = alignment < sizeof(void *) ? sizeof(void *) : alignment;
  assert(!(a & (a - 1)));
  assert(min_slab && !(min_slab & (min_slab - 1)) && min_slab > sizeof(Slab));
  // Rounds the size up to a multiple of the alignment, which has to be a power of two for this
  // mask.
  _entry_size = (elem_size + a - 1) & ~(a - 1);
  _slab_size = min_slab;
  _elem_num = (_slab_size - sizeof(Slab)) / _entry_size;
  // Doubles the slab until it holds at least 8 elements or reaches the maximum. With a 16-byte
  // Slab and 200-byte entries, 1024 bytes hold 1008 / 200 = 5, so the slab grows to 2048, which
  // holds 10.
  while (_elem_num <= 7 && _slab_size < max_slab)
    {
      _slab_size *= 2;
      _elem_num = (_slab_size - sizeof(Slab)) / _entry_size;
    }
  assert(_elem_num > 0 && _elem_num <= 0xffff);
}

void Slab_cache::push(Slab **list, Slab *s)
{
  s->next = *list;
  if (s->next)
    s->next->pprev = &s->next;
  s->pprev = list;
  *list = s;
}

void Slab_cache::unlink(Slab *s)
{
  *s->pprev = s->next;
  if (s->next)
    s->next->pprev = s->pprev;
  s->pprev = nullptr;
}

Slab_cache::Slab *Slab_cache::slab_of(void *elem) const
{
  // Clearing the low bits gives the block's start. With 0x1000-byte slabs and a 16-byte Slab,
  // element 0x12340 leads to block 0x12000 and its Slab at 0x12ff0.
  Address const block = reinterpret_cast<Address>(elem) & ~(_slab_size - 1);
  return reinterpret_cast<Slab *>(block + _slab_size - sizeof(Slab));
}

void *Slab_cache::block_of(Slab *s) const
{ return reinterpret_cast<char *>(s) + sizeof(Slab) - _slab_size; }

// Needs no lock, because the slab is on no list yet and other CPUs cannot reach it.
Slab_cache::Slab *Slab_cache::init_slab(void *block) const
{
  auto *s = reinterpret_cast<Slab *>(static_cast<char *>(block) + _slab_size - sizeof(Slab));
  s->next = nullptr;
  s->pprev = nullptr;
  s->elems = _elem_num;
  s->_in_use = 0;
  // The list begins at the highest element and ends at the block's start.
  void *prev = nullptr;
  for (unsigned i = 0; i < _elem_num; ++i)
    {
      void *e = static_cast<char *>(block) + i * _entry_size;
      *static_cast<void **>(e) = prev;
      prev = e;
    }
  s->free_elems = prev;
  return s;
}

void *Slab_cache::alloc()
{
  // Call with the lock held. Partial slabs are used up before an empty one is touched. An empty
  // slab moves to the partial list at once, so alloc finds the slab it uses there.
  auto usable = [this]() -> Slab * {
    if (_partial)
      return _partial;
    Slab *s = _empty;
    if (s)
      {
        unlink(s);
        --_num_empty;
        push(&_partial, s);
      }
    return s;
  };

  Proc::Status st = _lock.lock_save();
  Slab *s = usable();
  Slab *fresh = nullptr;
  if (!s)
    {
      // The block comes with no lock held; meanwhile another CPU may have
      // filled the lists.
      _lock.unlock_restore(st);
      if (void *b = block_alloc(_slab_size))
        fresh = init_slab(b);
      st = _lock.lock_save();
      s = usable();
      if (!s)
        {
          // Running out of blocks is a failure only if the lists are still without a free element
          // after the lock was retaken.
          if (!fresh)
            {
              _lock.unlock_restore(st);
              return nullptr;
            }
          push(&_partial, fresh);
          s = fresh;
          fresh = nullptr;
        }
    }

  void *e = s->alloc();
  // A slab with a single element passes through the partial list and reaches the full list within
  // this one call.
  if (s->full())
    {
      unlink(s);
      push(&_full, s);
    }
  _lock.unlock_restore(st);

  // Another CPU supplied a slab in the meantime. The spare block was never linked, so it can go
  // back after the unlock.
  if (fresh)
    block_free(block_of(fresh), _slab_size);
  return e;
}

// The element must come from this cache, since its slab is computed from the address and not
// looked up.
void Slab_cache::free(void *elem)
{
  Proc::Status st = _lock.lock_save();
  Slab *s = slab_of(elem);
  // Read before the release, which changes the count and with it the answer.
  bool const was_full = s->full();
  s->free(elem);

  void *give_back = nullptr;
  if (!s->_in_use)
    {
      // Also a slab of one element, which goes from full to empty at once.
      unlink(s);
      // At most two empty slabs are kept, so that alternating alloc and free need not go to the
      // block allocator each time. A further one is given back once the lock is released.
      if (_num_empty >= 2)
        give_back = block_of(s);
      else
        {
          push(&_empty, s);
          ++_num_empty;
        }
    }
  else if (was_full)
    {
      unlink(s);
      push(&_partial, s);
    }
  _lock.unlock_restore(st);

  if (give_back)
    block_free(give_back, _slab_size);
}

// Gives back the empty slabs and answers the number of bytes freed. The lock is dropped for each
// block_free, so the loop starts again from the list head instead of following a saved next
// pointer.
unsigned long Slab_cache::reap()
{
  unsigned long sum = 0;
  Proc::Status st = _lock.lock_save();
  while (Slab *s = _empty)
    {
      unlink(s);
      --_num_empty;
      _lock.unlock_restore(st);
      block_free(block_of(s), _slab_size);
      sum += _slab_size;
      st = _lock.lock_save();
    }
  _lock.unlock_restore(st);
  return sum;
}

void Slab_cache::debug_dump()
{
  printf("%s: %lu-KB slabs (elems per slab=%u ", _name, _slab_size / 1024, _elem_num);

  unsigned full = 0, partial = 0, empty = 0;
  unsigned long in_use = 0;
  for (Slab *s = _full; s; s = s->next)
    {
      ++full;
      in_use += s->_in_use;
      if (!s->full())
        printf("\n*** wrongly-enqueued full slab found");
    }
  printf("%u full, ", full);
  for (Slab *s = _partial; s; s = s->next)
    {
      ++partial;
      in_use += s->_in_use;
      if (!s->_in_use || s->full())
        printf("\n*** wrongly-enqueued full slab found");
    }
  printf("%u used, ", partial);
  for (Slab *s = _empty; s; s = s->next)
    {
      ++empty;
      in_use += s->_in_use;
      if (s->_in_use)
        printf("\n*** wrongly-enqueued nonempty slab found");
    }

  unsigned const total = full + partial + empty;
  printf("%u empty = %u total) = %lu KB,\n  %u elems (size=%u)", empty, total,
         total * _slab_size / 1024, static_cast<unsigned>(in_use),
         static_cast<unsigned>(_entry_size));
  if (!in_use)
    {
      printf("\n");
      return;
    }

  // Counts rounded entries, so padding inside an element is not reported as overhead.
  unsigned long const used = in_use * _entry_size;
  unsigned long const all = total * _slab_size;
  unsigned long const busy = (full + partial) * _slab_size;
  // For 10 entries of 200 bytes in one 2048-byte slab, 200000 / 2048 is 97, so the overhead is 3%.
  // The figures in parentheses leave out the empty slabs.
  auto overhead = [used](unsigned long bytes) -> unsigned long {
    return bytes ? 100 - used * 100 / bytes : 100;
  };
  printf(", overhead = %lu B (%lu B)  = %lu%% (%lu%%) \n", all - used, busy - used,
         overhead(all), overhead(busy));
}
