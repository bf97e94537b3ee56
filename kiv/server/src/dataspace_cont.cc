/*
 * Translates offsets by adding them to one start address, and looks for the largest flexpage that
 * fits both the memory and the receiver's window. Mapping and access go up to the rounded size,
 * physical addresses up to the exact one.
 */
#include "dataspace_cont.h"

#include <zv/error_codes.h>
#include <zv/fpage.h>

#include "pages.h"

namespace Kiv {

Dataspace_cont::Dataspace_cont(uintptr_t start, uint32_t size, uint32_t flags, unsigned page_shift)
: Dataspace(size, flags, page_shift), _start(start)
{
  if (!(flags & F_counted))
    return;
  uint64_t const end = (uint64_t(start) + size + 0xfff) & ~uint64_t(0xfff);
  for (uint64_t p = start & ~uintptr_t(0xfff); p < end; p += 0x1000)
    Pages::inc_ref(uintptr_t(p));
}

Dataspace::Fpage_info Dataspace_cont::map_info(uint32_t offset, unsigned rights,
                                               uint32_t hot_spot, uint32_t min, uint32_t max)
{
  if (offset >= rounded_size())
    return Fpage_info::error(-ZV_ERANGE);
  // 64 bits, so that blocks reaching the end of the space have an end.
  uint64_t const a = uint64_t(_start) + offset;
  uint64_t const first = _start, last = first + rounded_size() - 1;
  uint64_t const lo = min & ~uint32_t(0xfff), hi = max, hot = hot_spot;
  unsigned order = 12;
  // A larger block contains the smaller ones, so the first order that fails ends the search. With
  // _start 0x400000, a rounded size of 0x300000, offset 0x234000 and hot spot 0x10234000, order 20
  // fits, but the block of order 21 would end at 0x7fffff, past the last byte 0x6fffff. The result
  // is the flexpage at 0x600000 with offset 0x34000.
  for (unsigned k = 13; k <= 30; ++k)
    {
      uint64_t const mask = (uint64_t(1) << k) - 1;
      uint64_t const b = a & ~mask, h = hot & ~mask;
      if (b < first || b + mask > last || h < lo || h + mask > hi || ((a ^ hot) & mask))
        break;
      order = k;
    }
  uint32_t const mask = uint32_t((uint64_t(1) << order) - 1);
  uint32_t const fp = Zv_fpage::mem(uint32_t(a) & ~mask, order, _flags & rights & ZV_FPAGE_RIGHTS_MASK).raw();
  return {fp, uint32_t(a) & mask};
}

long Dataspace_cont::address(uint32_t offset, unsigned, uintptr_t *addr, size_t *avail)
{
  if (offset >= rounded_size())
    return -ZV_ERANGE;
  *addr = _start + offset;
  // The rest of the last page is the dataspace's too.
  *avail = offset < _size ? _size - offset : size_t(rounded_size() - offset);
  return 0;
}

long Dataspace_cont::phys(uint32_t offset, uint64_t *addr, size_t *size)
{
  if (offset >= _size)
    return -ZV_ERANGE;
  *addr = uint64_t(_start) + offset;
  if (*size > _size - offset)
    *size = _size - offset;
  return 0;
}

}
