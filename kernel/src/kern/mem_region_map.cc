/*
 * Keeps the regions sorted and disjoint while ranges are added and cut out. Both operations scan
 * from the lowest region and use insert and erase to shift the array, so indices behind the
 * changed place move.
 */
#include "mem_region_map.h"

bool Mem_region_map::insert(unsigned at, Region const &r)
{
  if (_count == Max)
    return false;
  for (unsigned i = _count; i > at; --i)
    _r[i] = _r[i - 1];
  _r[at] = r;
  ++_count;
  return true;
}

void Mem_region_map::erase(unsigned at, unsigned n)
{
  for (unsigned i = at; i + n < _count; ++i)
    _r[i] = _r[i + n];
  _count -= n;
}

bool Mem_region_map::add(Region const &r)
{
  if (r.end <= r.start)
    return true;

  unsigned i = 0;
  while (i < _count && _r[i].end < r.start)
    ++i;
  // Ends are inclusive: adding [0x1000, 0x1fff] to [0, 0xfff] gives a second region.
  if (i == _count || r.end < _r[i].start)
    return insert(i, r);

  // Overlapping: widen and swallow what the new end reaches. Touching
  // regions stay apart.
  Region &m = _r[i];
  if (r.start < m.start)
    m.start = r.start;
  if (r.end > m.end)
    m.end = r.end;
  unsigned j = i + 1;
  while (j < _count && _r[j].start <= m.end)
    {
      if (_r[j].end > m.end)
        m.end = _r[j].end;
      ++j;
    }
  erase(i + 1, j - i - 1);
  return true;
}

bool Mem_region_map::sub(Region const &r)
{
  if (r.end <= r.start)
    return true;

  unsigned i = 0;
  while (i < _count)
    {
      Region &m = _r[i];
      if (m.end < r.start || m.start > r.end)
        {
          ++i;
          continue;
        }
      if (r.start <= m.start)
        {
          if (r.end >= m.end)
            {
              erase(i, 1);
              continue;
            }
          m.start = r.end + 1;
        }
      else if (r.end >= m.end)
        m.end = r.start - 1;
      else
        {
          // Cutting [0x400, 0x7ff] out of [0, 0xfff] leaves [0, 0x3ff] and [0x800, 0xfff]. Here r
          // lies strictly inside m, so neither bound can wrap and no other region has been changed
          // if the insert fails.
          Region tail{r.end + 1, m.end};
          m.end = r.start - 1;
          if (!insert(i + 1, tail))
            {
              m.end = tail.end;      // leave the list as it was
              return false;
            }
          ++i;
        }
      ++i;
    }
  return true;
}
