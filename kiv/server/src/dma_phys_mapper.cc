/*
 * Maps a dataspace range at its own physical address, recorded in the tree as the inclusive range
 * pa to pa + n - 1.
 */
#include "dma_phys_mapper.h"

#include <zv/error_codes.h>

#include "dataspace.h"
#include "runtime_error.h"

namespace Kiv { namespace Dma {

Dma_mapping *Phys_mapper::map(Dataspace *ds, uint32_t offset, uint32_t *size, uint64_t *dev,
                              Malloc_container *c)
{
  uint64_t pa;
  size_t n = *size;
  if (long e = ds->phys(offset, &pa, &n))
    Zv::throw_error(e);
  // Device addresses are 32 bits wide, and a mapping holds a byte.
  if (!n || pa + n - 1 > 0xffffffffU)
    Zv::throw_error(-ZV_EINVAL);
  auto *m = new (c) Dma_mapping(uint32_t(pa), uint32_t(pa + n - 1), this);
  // A range already in the tree makes insert fail; the record is then freed before raising, and
  // *size and *dev stay untouched.
  if (_tree.insert(m))
    {
      delete m;
      Zv::throw_error(-ZV_EEXIST);
    }
  *size = uint32_t(n);
  *dev = pa;
  return m;
}

}}
