// A contiguous dataspace over memory of its own, taken from the page
// allocator at creation, cleared, and charged to the quota of the
// container that holds the object.
#pragma once

#include "dataspace_cont.h"

namespace Kiv {

class Dataspace_anon : public Dataspace_cont
{
public:
  // A negative size asks for all memory the quota and the page allocator
  // allow but -size bytes. Zv::Out_of_memory leaves nothing behind.
  Dataspace_anon(long size, uint32_t flags, unsigned page_shift);
  // Revokes the mappings before the memory goes back.
  ~Dataspace_anon() override;

  bool is_static() const override { return false; }
};

}
