// The TLB invalidations of one map or unmap operation, done once at its
// end: up to four spaces per kind are remembered (and kept alive by a
// reference); with more, all guests' entries go at once. A space whose
// last reference has gone already is flushed at once instead.
#pragma once

#include "types.h"

class Mem_space;

class Tlb_flush_batch
{
public:
  enum : unsigned { Slots = 4 };

  Tlb_flush_batch() = default;
  Tlb_flush_batch(Tlb_flush_batch const &) = delete;
  ~Tlb_flush_batch() { run(); }

  void add(Mem_space *s);
  // Invalidates, then drops the references; a space whose last reference
  // goes is deleted. Inline: most maps into empty places add nothing.
  void run()
  {
    if (_g[0].used || _g[1].used)
      run_groups();
  }

private:
  void run_groups();

  // Slots below `used` hold spaces; the others are never read, so a
  // batch starts without clearing them.
  struct Group
  {
    Unsigned8 used = 0;
    bool full = false;
    Mem_space *slot[Slots];
  };
  // Spaces of kind 0 and of kind 2.
  Group _g[2];
};
