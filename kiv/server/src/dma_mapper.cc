/*
 * Looks up, unlinks and frees the mapping that covers one device address; an address above 32 bits
 * matches nothing.
 */
#include "dma_mapper.h"

#include <zv/error_codes.h>

namespace Kiv { namespace Dma {

long Mapper::unmap(uint64_t dev)
{
  Dma_mapping *m = dev >> 32 ? nullptr : _tree.find({uint32_t(dev), uint32_t(dev)});
  if (!m)
    return -ZV_ENOENT;
  remove(m);
  delete m;
  return 0;
}

void Mapper::remove(Dma_mapping *m) { _tree.remove({m->start, m->end}); }

}}
