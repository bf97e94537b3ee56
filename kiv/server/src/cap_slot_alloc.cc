/*
 * A bitmap allocator that hands out the lowest free slot: every slot below _hint is taken, which
 * alloc keeps by advancing it and free by lowering it.
 */
#include "cap_slot_alloc.h"

namespace Kiv {

Cap_slot_alloc &Cap_slot_alloc::instance()
{
  static constinit Cap_slot_alloc a;
  return a;
}

uint32_t Cap_slot_alloc::alloc()
{
  if (_hint >= Capacity)
    return ZV_INVALID_CAP;
  uint32_t bit = _hint;
  if (_bits[bit / 32] & (1U << (bit % 32)))
    {
      uint32_t w = bit / 32;
      while (w < Capacity / 32 && _bits[w] == ~0U)
        ++w;
      if (w == Capacity / 32)
        return ZV_INVALID_CAP;
      bit = w * 32 + unsigned(__builtin_ctz(~_bits[w]));
    }
  _bits[bit / 32] |= 1U << (bit % 32);
  _hint = bit + 1;
  // Bit 0 becomes slot 0x101, selector 0x101000.
  return (Base + bit) << ZV_CAP_SHIFT;
}

void Cap_slot_alloc::free(uint32_t sel)
{
  if (!owns(sel))
    return;
  uint32_t const i = (sel >> ZV_CAP_SHIFT) - Base;
  if (i < _hint)
    _hint = i;
  _bits[i / 32] &= ~(1U << (i % 32));
}

}
