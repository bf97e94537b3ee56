#include "pmem_window.h"

Pmem_window::Window Pmem_window::_w[Max];
unsigned Pmem_window::_count;

namespace {

inline bool overlap(Address a, Address a_1, Address b, Address b_1)
{ return a <= b + b_1 && b <= a + a_1; }

}

bool Pmem_window::add(Address phys, Address virt, Address size)
{
  if (size == 0 || _count == Max)
    return false;
  for (unsigned i = 0; i < _count; ++i)
    if (overlap(_w[i].phys, _w[i].size_1, phys, size - 1)
        || overlap(_w[i].virt, _w[i].size_1, virt, size - 1))
      return false;
  _w[_count++] = Window{phys, virt, size - 1};
  return true;
}

// The heap's windows come last and are asked for most (table walks);
// windows never overlap, so the order changes no answer.
Address Pmem_window::phys_to_virt(Address p)
{
  for (unsigned i = _count; i-- > 0;)
    if (_w[i].phys <= p && p - _w[i].phys <= _w[i].size_1)
      return _w[i].virt + (p - _w[i].phys);
  return Invalid_address;
}

Address Pmem_window::virt_to_phys(Address v)
{
  for (unsigned i = 0; i < _count; ++i)
    if (_w[i].virt <= v && v - _w[i].virt <= _w[i].size_1)
      return _w[i].phys + (v - _w[i].virt);
  return Invalid_address;
}
