// A map item as a message carries it: two words, the send base (with the
// memory-type or object-control attribute in bits 4-7) and the flexpage.
#pragma once

#include <stdint.h>

#include <zv/fpage.h>
#include <zv/utcb.h>

namespace Zv {

struct Map_item
{
  enum Attr : unsigned { Uncached = 1, Cached = 3 };

  uint32_t base;
  uint32_t fpage;

  // [addr, addr + 2^order) with rights, sent from the same address.
  static constexpr Map_item mem(uint32_t addr, unsigned order, unsigned rights, Attr attr)
  {
    return Map_item{(addr & ZV_FPAGE_ADDR_MASK) | (attr << 4) | ZV_ITEM_MAP,
                    Zv_fpage::mem(addr, order, rights).raw()};
  }
  // The capability in a slot, one object flexpage.
  static constexpr Map_item obj(uint32_t cap, unsigned rights)
  {
    return Map_item{ZV_ITEM_MAP, (cap & ZV_FPAGE_ADDR_MASK) | (Zv_fpage::Obj << ZV_FPAGE_TYPE_SHIFT)
                                 | (rights & ZV_FPAGE_RIGHTS_MASK)};
  }

  void put(Utcb *u, unsigned at) const
  {
    u->values[at] = base;
    u->values[at + 1] = fpage;
  }
};

}
