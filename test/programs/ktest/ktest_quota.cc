/*
 * Measures a factory's free quota by exhausting it, repeating until the deferred deletions no
 * longer change the result.
 */
#include "ktest_quota.h"

#include "ktest_sys.h"

using namespace Ktest;

Fill Quota_probe::fill() const
{
  Fill f;
  uint32_t slot = probe_base;
  uint32_t const end = probe_base + (1u << probe_order);
  // Running out of slots also ends the loop, and limits then understates the quota.
  for (int k = 20; k >= 0; --k)
    while (slot < end && create_factory(slot, 1u << k, factory, Zero_timeouts) == 0)
      {
        ++slot;
        ++f.count;
        f.limits += 1u << k;
      }
  unmap_own(probe_base, probe_order);
  return f;
}

Fill Quota_probe::settled(Fill const *want) const
{
  Fill last = fill();
  for (unsigned i = 0; i < 40; ++i)
    {
      sleep_ms(20);
      Fill const f = fill();
      if (f == last && (!want || f == *want))
        return f;
      last = f;
    }
  // After 40 tries the last fill is returned unmatched, so callers must compare it themselves.
  return last;
}
