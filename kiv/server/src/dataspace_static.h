// A contiguous dataspace over memory it does not own (the kernel info
// page, the boot modules, the video memory): its deletion frees nothing
// but the object. Its memory's physical address may differ from the
// address at which the root task sees it.
#pragma once

#include "dataspace_cont.h"

namespace Kiv {

class Dataspace_static : public Dataspace_cont
{
public:
  // Memory whose physical address is its address in the root task.
  Dataspace_static(uintptr_t start, uint32_t size, uint32_t flags, unsigned page_shift)
  : Dataspace_static(start, start, size, flags, page_shift)
  {}
  Dataspace_static(uintptr_t start, uint64_t phys, uint32_t size, uint32_t flags,
                   unsigned page_shift)
  : Dataspace_cont(start, size, flags, page_shift), _phys(phys)
  {}
  ~Dataspace_static() override { unmap_all(); }

  bool is_static() const override { return true; }
  long phys(uint32_t offset, uint64_t *addr, size_t *size) override
  {
    long const r = Dataspace_cont::phys(offset, addr, size);
    if (!r)
      *addr = _phys + offset;
    return r;
  }

private:
  uint64_t _phys;
};

}
