// A sorted list of at most 64 disjoint physical ranges with inclusive
// ends; built on the stack while the kernel heap is chosen.
#pragma once

#include "types.h"

class Mem_region_map
{
public:
  enum { Max = 64 };

  struct Region
  {
    Address start, end;          // end inclusive
  };

  constexpr Mem_region_map() = default;

  // Both answer false when the list would need a 65th region.
  virtual bool add(Region const &r);
  virtual bool sub(Region const &r);

  unsigned length() const { return _count; }
  Region const &operator[](unsigned i) const { return _r[i]; }

private:
  bool insert(unsigned at, Region const &r);
  void erase(unsigned at, unsigned n);

  unsigned _count = 0;
  Region _r[Max] = {};
};
