// What a factory can still pay for, as the test programs measure it to
// find quota leaks: child factories taken greedily, 2^20 bytes of limit
// down to 1, then given back. Two fills agree exactly when the free
// amount is the same (up to less than one factory object).
#pragma once

#include <stdint.h>

namespace Ktest {

struct Fill
{
  uint32_t count = 0;
  uint32_t limits = 0;
  bool operator == (Fill const &o) const { return count == o.count && limits == o.limits; }
};

// Probes fill the 2^probe_order slots from probe_base of this task.
struct Quota_probe
{
  uint32_t factory;                    // the factory's selector
  uint32_t probe_base;
  unsigned probe_order;

  Fill fill() const;
  // The fill once deletions have come through (they finish after a grace
  // period): two in a row that agree, and when want is given, one that
  // matches it.
  Fill settled(Fill const *want = nullptr) const;
};

}
