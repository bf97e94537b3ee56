// A dataspace over contiguous memory of the root task (whose addresses
// are the physical ones): its pages are handed out in the largest
// naturally aligned flexpages that fit.
#pragma once

#include "dataspace.h"

namespace Kiv {

class Dataspace_cont : public Dataspace
{
public:
  // With F_counted every page the memory covers gains a count in the
  // page array.
  Dataspace_cont(uintptr_t start, uint32_t size, uint32_t flags, unsigned page_shift);

  Fpage_info map_info(uint32_t offset, unsigned rights, uint32_t hot_spot = 0,
                      uint32_t min = 0, uint32_t max = ~0U) override;
  long address(uint32_t offset, unsigned access, uintptr_t *addr, size_t *avail) override;
  long allocate(uint32_t, uint32_t, unsigned) override { return 0; }
  long phys(uint32_t offset, uint64_t *addr, size_t *size) override;

  uintptr_t start() const { return _start; }

protected:
  uintptr_t _start;
};

}
