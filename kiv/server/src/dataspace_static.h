// A contiguous dataspace over memory it does not own (the kernel info
// page, the boot modules): its deletion frees nothing but the object.
#pragma once

#include "dataspace_cont.h"

namespace Kiv {

class Dataspace_static : public Dataspace_cont
{
public:
  using Dataspace_cont::Dataspace_cont;
  ~Dataspace_static() override { unmap_all(); }

  bool is_static() const override { return true; }
};

}
