// Moving the modules behind the module address, shared by every kind of
// module source.

#include "boot_modules.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include "region.h"
#include "support.h"

// Packs the modules page-aligned and back to back into free RAM at or above a given address,
// keeping their address order. move_modules drops the old module regions, finds the room, sorts
// the modules and calls the virtual move_module for each in an order that overwrites none still
// waiting. That method is expected to end in _move_module, which checks the target, copies and
// registers the new region.
char const *const Boot_modules::Mod_reg = ".Module";

namespace {

enum : unsigned long { Page = 0x1000 };

// 0x1001 becomes 0x2000; 0x1000 and 0 stay as they are.
unsigned long page_round(unsigned long v) { return (v + Page - 1) & ~(Page - 1); }

// Module indices sorted by start address; stable.
struct Mod_sorter
{
  uint16_t idx[256];
  uint16_t *end = idx;

  void insert_sorted(Boot_modules const *mods, unsigned i)
  {
    if (end == idx + 256)
      panic("too much modules for module sorter");
    char const *start = mods->module(i).start;
    uint16_t *p = idx;
    // Passing equal start addresses keeps modules with the same start in index order.
    while (p < end && mods->module(*p).start <= start)
      ++p;
    memmove(p + 1, p, (end - p) * sizeof(*p));
    *p = i;
    ++end;
  }
};

Mod_sorter mod_sorter;

}

void Boot_modules::merge_mod_regions()
{
  // Names are compared by pointer, so only regions made with Mod_reg itself match.
  for (Region *r = regions.begin(); r < regions.end(); ++r)
    if (r->name() == Mod_reg)
      r->sub_type(7);
  regions.optimize();
}

void Boot_modules::_move_module(unsigned index, void *dest, void const *src, unsigned long size)
{
  unsigned long d = reinterpret_cast<unsigned long>(dest);
  unsigned long s = reinterpret_cast<unsigned long>(src);
  if (d != s)
    {
      printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n",
             index, s, s + size - 1, d, d + size - 1, size);

      Region target = Region::start_size(d, size);
      if (!ram.contains(target))
        panic("Panic: Would move outside of RAM");
      // The module regions were removed beforehand, so a hit is either foreign memory or a module
      // already moved.
      if (Region *o = regions.find(target))
        {
          printf("ERROR: module target [%p-%p) overlaps\n", dest,
                 static_cast<char *>(dest) + size - 1);
          o->vprint();
          regions.dump();
          panic("cannot move module");
        }
      // Old and new place may overlap, hence memmove. The rest of the last page is cleared: for
      // 0x1234 bytes at 0x100000, that is 0xdcc bytes from 0x101234.
      memmove(dest, src, size);
      memset(static_cast<char *>(dest) + size, 0, page_round(d + size) - (d + size));
    }
  regions.add(Region::start_size(d, size, Mod_reg, Region::Root));
}

void Boot_modules::move_modules(uint64_t mod_addr)
{
  unsigned n = num_modules();
  // The modules' present memory must count as free for the search and the overlap check below.
  // After a removal r stays, as the next region takes its slot.
  for (Region *r = regions.begin(); r < regions.end();)
    if (r->name() == Mod_reg)
      regions.remove(r);
    else
      ++r;

  printf("  Moving up to %d modules behind %llx\n", n, static_cast<unsigned long long>(mod_addr));

  unsigned long needed = 0;
  for (unsigned i = 0; i < n; ++i)
    needed += page_round(module(i).size());

  unsigned long cursor = mem_manager->find_free_ram(needed, mod_addr, ~0ULL, 12);
  if (!cursor)
    {
      printf("fatal: could not find free RAM region for modules\n"
             "       need %lx bytes above %llx\n", needed, static_cast<unsigned long long>(mod_addr));
      ram.dump();
      regions.dump();
      boot_exit(5);
    }

  // The sorter is static and keeps its contents, so each run has to empty it.
  mod_sorter.end = mod_sorter.idx;
  for (unsigned i = 0; i < n; ++i)
    mod_sorter.insert_sorted(this, i);

  // Modules at or below their targets move up, the highest first; the
  // rest move down into place in address order.
  unsigned j = 0;
  // With cursor 0x5000, take modules at 0x4000 (0x1000 bytes), 0x5000 (0x1800) and 0x9000. The
  // first two start at or below their targets 0x5000 and 0x6000; the third starts above 0x8000, so
  // j is 2.
  for (uint16_t *p = mod_sorter.idx; p < mod_sorter.end; ++p, ++j)
    {
      Module m = module(*p);
      if (reinterpret_cast<unsigned long>(m.start) > cursor)
        break;
      cursor += page_round(m.size());
    }

  // Going down from the group's end, the second module moves to 0x6000 before the first takes
  // 0x5000, which would otherwise overwrite it.
  unsigned long target = cursor;
  for (unsigned k = j; k-- > 0;)
    {
      unsigned i = mod_sorter.idx[k];
      target -= page_round(module(i).size());
      move_module(i, reinterpret_cast<void *>(target));
    }
  for (uint16_t *p = mod_sorter.idx + j; p < mod_sorter.end; ++p)
    {
      unsigned long size = module(*p).size();
      move_module(*p, reinterpret_cast<void *>(cursor));
      cursor += page_round(size);
    }

  merge_mod_regions();
}
