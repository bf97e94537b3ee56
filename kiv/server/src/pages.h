// The page array: one 32-bit reference count for every 4 KB page between
// the lowest and the highest RAM address that start-up found. A count is
// the number of dataspaces that hold the page.
#pragma once

#include <assert.h>
#include <stdint.h>

namespace Kiv {

class Pages
{
public:
  // The array's range; the end is 64 bits wide, so that RAM reaching the
  // end of the 32-bit space has an end.
  static uint64_t base_addr;
  static uint64_t max_addr;
  static uint32_t *array;

  static uint64_t total_pages() { return (max_addr - base_addr) >> 12; }

  static uint32_t &ref_count(uintptr_t addr)
  {
    assert(uint64_t(addr) >= base_addr);
    assert(uint64_t(addr) < max_addr);
    return array[(addr - base_addr) >> 12];
  }

  static void inc_ref(uintptr_t addr)
  { __atomic_add_fetch(&ref_count(addr), 1, __ATOMIC_RELAXED); }
  // Answers the new count.
  static uint32_t dec_ref(uintptr_t addr)
  { return __atomic_sub_fetch(&ref_count(addr), 1, __ATOMIC_RELAXED); }
};

}
