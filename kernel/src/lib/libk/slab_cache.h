// Equal elements cut from power-of-two blocks ("slabs"). A slab's last 16
// bytes are its header, found by masking an element's address, so the
// blocks must be aligned to their size. Where blocks come from is left to
// the subclass.
#pragma once

#include "spin_lock.h"
#include "types.h"

class Slab_cache
{
public:
  // elem_size rounded up to the alignment; the slab grows from min_slab
  // by doubling until it holds 8 elements or reaches max_slab.
  Slab_cache(unsigned long elem_size, unsigned long alignment, char const *name,
             unsigned long min_slab, unsigned long max_slab);

  // One slab, aligned to its size; called with no lock held.
  virtual void *block_alloc(unsigned long size) = 0;
  virtual void block_free(void *block, unsigned long size) = 0;
  virtual ~Slab_cache() = default;

  void *alloc();
  void free(void *elem);
  // Gives every empty slab back; answers the bytes.
  unsigned long reap();
  void debug_dump();

  char const *name() const { return _name; }
  unsigned long slab_size() const { return _slab_size; }
  unsigned long elem_size() const { return _entry_size; }
  unsigned elem_num() const { return _elem_num; }
  unsigned num_empty() const { return _num_empty; }

  Slab_cache(Slab_cache const &) = delete;
  Slab_cache &operator=(Slab_cache const &) = delete;

private:
  struct Slab;
  // The three lists are doubly linked through {next, pprev} like the
  // buddy allocator's.
  static void push(Slab **list, Slab *s);
  static void unlink(Slab *s);
  Slab *slab_of(void *elem) const;
  void *block_of(Slab *s) const;
  Slab *init_slab(void *block) const;

  Slab *_full = nullptr;
  Slab *_partial = nullptr;
  Slab *_empty = nullptr;
  unsigned long _slab_size;
  unsigned long _entry_size;
  unsigned _elem_num;
  Unsigned32 _num_empty = 0;
  Spin_lock _lock;
  char const *_name;
};
