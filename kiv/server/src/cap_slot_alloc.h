// The root task's free capability slots: 8192 slots from 0x101 on, one bit
// each. Slots up to 0x100 are never handed out; 0x100 is the request
// loop's receive slot.
#pragma once

#include <stdint.h>

#include <zv/cap_selector.h>

namespace Kiv {

class Cap_slot_alloc
{
public:
  enum : uint32_t { Base = 0x101, Capacity = 8192, Receive_slot = 0x100 };

  // A selector (slot << 12), or the invalid selector when none is free.
  uint32_t alloc();
  void free(uint32_t sel);
  // Whether the selector's slot is one this allocator hands out.
  static bool owns(uint32_t sel)
  {
    uint32_t const s = sel >> ZV_CAP_SHIFT;
    return !(sel & ZV_INVALID_CAP_BIT) && s > Receive_slot && s >= Base && s < Base + Capacity;
  }

  uint32_t hint() const { return _hint; }

  static Cap_slot_alloc &instance();

private:
  uint32_t _hint = 0;
  uint32_t _bits[Capacity / 32] = {};
};

}
