/*
 * Collects the free RAM at start-up and sets up the page array that covers it. Blocks obtained
 * from the root pager go to the page allocator and widen one common range; bootloader memory then
 * widens that range without being freed. The array is itself allocated from the collected memory,
 * so it can be sized and placed only after the collection.
 */
#include "find_memory.h"

#include <assert.h>
#include <string.h>

#include <zv/cap_selector.h>

#include "dbg.h"
#include "page_alloc.h"
#include "pages.h"
#include "runtime_error.h"
#include "tessel0_client.h"

namespace Kiv {

void touch_boot_info(zv_kernel_info_t const *kip)
{
  uintptr_t const first = kip->user_ptr & ~0xfffU;
  // Ten bytes from 0x2ffc reach 0x3005, so pages 0x2000 and 0x3000 are both read.
  uintptr_t const last = (kip->user_ptr + 9) & ~0xfffU;
  for (uintptr_t p = first; p <= last; p += 0x1000)
    (void)*reinterpret_cast<char const volatile *>(p);
}

void add_ram_block(Ram_range &r, uint32_t addr, unsigned order)
{
  uint64_t start = addr;
  uint64_t const end = uint64_t(addr) + (uint64_t(1) << order);
  if (start == 0)
    {
      // Keeps address 0 out of the allocator, where a null pointer means failure; a 4 KByte block
      // at 0 has nothing left.
      start = 0x1000;
      if (end <= start)
        return;
    }
  Page_alloc::instance().free(reinterpret_cast<void *>(uintptr_t(start)), size_t(end - start), true);
  r.widen(start, end);
}

void find_memory(zv_kernel_info_t *kip)
{
  Ram_range r;
  for (unsigned order = 30; order >= 12; --order)
    {
      uint32_t addr;
      while (tessel0_map_anypage(ZV_BASE_PAGER_CAP, 0, 63, &addr, order) == 0)
        add_ram_block(r, addr, order);
    }
  info.printf("found %ld KByte free memory\n", long(Page_alloc::instance().avail() >> 10));

  Zv::Kip::Mem_desc const *d = kip->mem_descs();
  for (unsigned i = 0; i < kip->num_mem_descs(); ++i)
    if (!d[i].is_virtual() && d[i].type() == Zv::Kip::Mem_desc::Bootloader)
      r.widen(d[i]);

  assert(r.max > r.min);
  uint64_t const total_pages = (r.max - r.min) >> 12;
  assert(total_pages);

  // One 4-byte entry per page, holes included: a 256 MByte range has 65536 pages and takes 256
  // KByte.
  size_t const bytes = size_t(total_pages * 4);
  auto *array = static_cast<uint32_t *>(Page_alloc::instance().alloc(bytes, 0));
  if (!array)
    throw Zv::Out_of_memory();
  memset(array, 0, bytes);
  Pages::array = array;
  Pages::base_addr = r.min;
  Pages::max_addr = r.max;
  // The end may be 2^32: printed in two halves.
  unsigned long const hi = (unsigned long)(r.max >> 32), lo = (unsigned long)r.max;
  if (hi)
    info.printf("found RAM from %lx to %lx%08lx\n", (unsigned long)r.min, hi, lo);
  else
    info.printf("found RAM from %lx to %lx\n", (unsigned long)r.min, lo);
  info.printf("allocated %ld KByte for the page array @%p\n", long(bytes >> 10),
              static_cast<void *>(array));
}

}
