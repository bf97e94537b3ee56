// The mapper of devices that use physical addresses: a dataspace's device
// address is its physical one, and only physically contiguous memory can
// be mapped.
#pragma once

#include "dma_mapper.h"

namespace Kiv { namespace Dma {

class Phys_mapper : public Mapper
{
public:
  // -22 for a dataspace without physical addresses, -34 out of bounds,
  // -17 for a range mapped already.
  Dma_mapping *map(Dataspace *ds, uint32_t offset, uint32_t *size, uint64_t *dev,
                   Malloc_container *c) override;
};

}}
