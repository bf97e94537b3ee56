// Start-up's view of RAM: all free RAM taken from the root pager, and the
// range the page array covers.
#pragma once

#include <stdint.h>

#include <zv/kip.h>

namespace Kiv {

// [min, max) of the RAM seen so far, with 64-bit ends: a range may reach
// the end of the 32-bit space.
struct Ram_range
{
  uint64_t min = ~uint64_t(0);
  uint64_t max = 0;

  void widen(uint64_t start, uint64_t end)
  {
    if (start < min)
      min = start;
    if (end > max)
      max = end;
  }
  // A non-virtual Bootloader descriptor, rounded out to whole pages.
  void widen(Zv::Kip::Mem_desc const &d)
  { widen(d.start() & ~0xfffU, (uint64_t(d.end() | 0x3ff) + 0xfff) & ~uint64_t(0xfff)); }
};

// Reads one byte of every page of the boot information, so that the
// root pager maps them before the free RAM is taken.
void touch_boot_info(zv_kernel_info_t const *kip);

// Takes every free RAM block from the root pager, 2^30 bytes down to
// 2^12, into the page allocator and sizes the page array.
void find_memory(zv_kernel_info_t *kip);

// Enters one block from the root pager into the page allocator and the
// range; a block at address 0 loses its first page.
void add_ram_block(Ram_range &r, uint32_t addr, unsigned order);

}
