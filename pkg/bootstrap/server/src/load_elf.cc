/*
 * Places ELF modules in memory in two stages. add_elf_regions measures a module, picks an offset
 * if it has to move and reserves a region for each loadable segment; load_elf_module later copies
 * the segments there and frees the file's memory. Both hand a callback to exec_load_elf, which
 * passes it the program headers, and share results through a state record that begins with the
 * module. The offset from the first stage must be given to the second, or the copy will not find
 * its regions.
 */
#include "load_elf.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "module_name.h"
#include "platform_base.h"
#include "support.h"

namespace {

char const *region_name(char const *cmdline)
{ return cmdline ? cmdline : ".[Unknown]"; }

bool loadable(unsigned long cls, unsigned long mem_size)
{ return (cls & Elf_class_load_bit) && mem_size; }

// v must not be 0, for which __builtin_clzl is undefined. 0x200000 gives 21.
unsigned log2_floor(unsigned long v)
{ return 8 * sizeof(v) - 1 - __builtin_clzl(v); }

// The walker knows just the Module; the callback gets back to the record around it by a cast,
// which holds only while mod is the first member. The assertion guards that.
template<typename T>
T *state_of(Boot_modules::Module *m)
{
  static_assert(__is_standard_layout(T) && __builtin_offsetof(T, mod) == 0);
  return reinterpret_cast<T *>(m);
}

}

// Returns the first region in the way of r, or null. Module regions are passed over because the
// modules move before loading, and temporary boot regions do not count either.
Region *find_region_overlap(Region const &r)
{
  for (Region *c = regions.begin(); c < regions.end(); ++c)
    {
      if (!c->overlaps(r) || c->name() == Boot_modules::Mod_reg)
        continue;
      if (c->type() == Region::Boot && c->sub_type() == Region::Boot_temporary)
        continue;
      return c;
    }
  return nullptr;
}

// The compiler must not turn these loops back into a call of memcpy.
__attribute__((optimize("no-tree-loop-distribute-patterns")))
void memcpy_aligned(void *dst, void const *src, unsigned long size)
{
  // Both pointers must be 8-byte aligned; the caller checks this. The alias attribute permits
  // reading any data as words. 77 bytes go as one block of 64, one word and 5 single bytes.
  typedef uint64_t __attribute__((may_alias)) Word;
  Word *d = static_cast<Word *>(dst);
  Word const *s = static_cast<Word const *>(src);
  for (; size >= 64; size -= 64, d += 8, s += 8)
    for (unsigned i = 0; i < 8; ++i)
      d[i] = s[i];
  for (; size >= 8; size -= 8)
    *d++ = *s++;
  char *db = reinterpret_cast<char *>(d);
  char const *sb = reinterpret_cast<char const *>(s);
  while (size--)
    *db++ = *sb++;
}

// Widens the measured range by each loadable segment and notes whether one cannot stay at its link
// address. Returning 0 lets the walk go on.
int zv_exec_gather_info(Boot_modules::Module *state, unsigned long, unsigned long,
                        unsigned long phys, unsigned long, unsigned long mem_size,
                        unsigned long align, unsigned long cls)
{
  Section_info *si = state_of<Section_info>(state);
  if (!mem_size)
    return 0;
  // Tested ahead of the load bit, as the dynamic header counts even without it.
  if ((cls & Elf_class_kind_mask) == Elf_class_dynamic)
    si->has_dynamic = true;
  if (!(cls & Elf_class_load_bit))
    return 0;

  Region r = Region::start_size(phys, mem_size);
  if (r.begin() < si->start)
    si->start = r.begin();
  if (r.end() > si->end)
    si->end = r.end();
  if (align > si->align)
    si->align = align;
  if (!ram.contains(r) || find_region_overlap(r))
    si->needs_relocation = true;
  return 0;
}

// Reserves the segment's final place, with the offset applied. An overlap here is fatal, since
// loading would overwrite what the other region holds.
int zv_exec_add_region(Boot_modules::Module *state, unsigned long, unsigned long,
                       unsigned long phys, unsigned long, unsigned long mem_size,
                       unsigned long, unsigned long cls)
{
  Elf_info *ei = state_of<Elf_info>(state);
  if (!loadable(cls, mem_size))
    return 0;

  Region n = Region::start_size(phys + ei->offset, mem_size, region_name(ei->mod.cmdline),
                                ei->type, ei->type == Region::Root ? 7 : 0);
  if (Region *o = find_region_overlap(n))
    {
      printf("  New region for list %s:\t", n.name());
      n.vprint();
      printf("  overlaps with:         \t");
      o->vprint();
      regions.dump();
      panic("region overlap");
    }
  // Module regions may still lie there; the modules move away before loading.
  regions.add(n, true);
  return 0;
}

// Copies one segment to its target. zv_exec_add_region must have run before with the same offset,
// because the target's region is looked up below.
int zv_exec_read_exec(Boot_modules::Module *state, unsigned long file_ofs,
                      unsigned long file_size, unsigned long phys, unsigned long,
                      unsigned long mem_size, unsigned long, unsigned long cls)
{
  Load_info *li = state_of<Load_info>(state);
  if (!loadable(cls, mem_size))
    return 0;

  unsigned long const target = phys + li->offset;
  if (!ram.contains(Region::start_size(target, mem_size)))
    {
      puts("To be loaded binary region is out of memory region.");
      printf(" Binary region: %lx - %lx\n", target, target + mem_size);
      dump_ram_map(false);
      panic("Binary outside memory");
    }

  // The walker has made sure that file_size <= mem_size and that the
  // bytes lie inside the file.
  char *dst = reinterpret_cast<char *>(target);
  char const *src = li->mod.start + file_ofs;
  // One test for both addresses: any of the low three bits set in either one rules out the word
  // copy.
  if (((target | reinterpret_cast<unsigned long>(src)) & 7) == 0)
    memcpy_aligned(dst, src, file_size);
  else
    memcpy(dst, src, file_size);
  // The part of the segment that the file does not hold must read as zero: with 0x300 bytes in the
  // file and 0x500 in memory, the last 0x200 are cleared.
  memset(dst + file_size, 0, mem_size - file_size);

  Region *r = regions.find(Region(target, target));
  if (!r)
    {
      printf("could not find %lx\n", target);
      regions.dump();
      panic("Oops: region for module not found\n");
    }
  char const *name = region_name(li->mod.cmdline);
  r->name(name);
  // The hook runs once the segment is complete, cleared tail included.
  if (Platform_base::platform)
    Platform_base::platform->module_load_hook(target, file_size, mem_size, name);
  return 0;
}

// Returning 1 ends the walk at the first header of the wanted kind; find_elf_special_hdr takes
// that 1 as its sign of success.
int zv_exec_find_hdr(Boot_modules::Module *state, unsigned long, unsigned long,
                     unsigned long phys, unsigned long, unsigned long mem_size,
                     unsigned long, unsigned long cls)
{
  Hdr_info *hi = state_of<Hdr_info>(state);
  if ((cls & Elf_class_kind_mask) != hi->hdr_type)
    return 0;
  hi->start = phys;
  hi->size = mem_size;
  return 1;
}

// Walks the headers twice: the whole extent must be known before an offset can be chosen, and the
// offset before any region is added. *offset stays 0 for a module that keeps its link addresses.
void add_elf_regions(Boot_modules::Module const &mod, Region::Type type,
                     unsigned long *offset, unsigned long min_align)
{
  printf("  Scanning %s\n", mod.cmdline ? mod.cmdline : "[Unknown]");

  Section_info si{mod};
  char const *error;
  if (exec_load_elf(zv_exec_gather_info, &si.mod, &error, nullptr))
    panic("\nCould not gather load section infos (%s)", error);

  // Only code built to run anywhere may move away from its link addresses.
  *offset = 0;
  if (si.has_dynamic && si.needs_relocation && si.start < si.end)
    {
      // An alignment below min_align is replaced by 2 MiB, not by min_align. With 0x1000 against a
      // minimum of 0x10000 the order is 21, and a start of 0x40280000 is rounded down to
      // 0x40200000.
      unsigned long align = si.align < min_align ? 2UL << 20 : si.align;
      unsigned const order = log2_floor(align);
      uint64_t const start = si.start & ~((1ULL << order) - 1);
      // si.end is inclusive, hence the + 1. The size counts from the rounded start, so the
      // segments keep their distance from an aligned base.
      uint64_t const base = mem_manager->find_free_ram(si.end - start + 1, 0, ~0ULL, order);
      if (!base)
        panic("Not enough free memory to load binary");
      *offset = base - start;
    }

  Elf_info ei{mod, type, *offset};
  if (exec_load_elf(zv_exec_add_region, &ei.mod, &error, nullptr))
    panic("\n\nThis is an invalid binary, fix it (%s).", error);
}

// Returns the entry point with the offset applied, or 0 if the walk fails, in which case the
// file's region stays reserved. After success the file's memory may be reused, so its contents
// must no longer be read.
unsigned long load_elf_module(Boot_modules::Module const &mod, char const *name,
                              unsigned long offset)
{
  printf("  Loading ");
  print_module_name(mod.cmdline, name);
  if (offset)
    {
      // A move downward is a wrapped unsigned offset: in 32 bits, 0xfff00000 prints as -0x100000.
      bool const up = offset < 0x80000000UL;
      printf(" (offset %c0x%lx)", up ? '+' : '-', up ? offset : -offset);
    }
  putchar('\n');

  Load_info li{mod, offset};
  unsigned long entry = 0;
  char const *error;
  if (exec_load_elf(zv_exec_read_exec, &li.mod, &error, &entry))
    {
      printf("  => can't load module (%s)\n", error);
      return 0;
    }

  // The segments are in place: the file's memory becomes free RAM.
  unsigned long const start = reinterpret_cast<unsigned long>(mod.start);
  unsigned long const end = reinterpret_cast<unsigned long>(mod.end);
  // mod.end is exclusive. The range up to the page end is tried first, so an end of 0x48001234
  // frees up to 0x48001fff; if that cannot be removed, the exact range is tried.
  if (!regions.sub(Region(start, ((end + 0xfff) & ~0xfffUL) - 1))
      && !regions.sub(Region(start, end - 1)))
    {
      Region(start, end - 1).vprint();
      regions.dump();
      panic("could not free region for load ELF module");
    }
  return entry + offset;
}

// Leaves *start and *size untouched when it returns false. The start is the address from the
// header, so for a moved module the caller has to add the offset.
bool find_elf_special_hdr(Boot_modules::Module const &mod, unsigned long hdr_type,
                          unsigned long *start, unsigned long *size)
{
  Hdr_info hi{mod, hdr_type};
  char const *error;
  if (exec_load_elf(zv_exec_find_hdr, &hi.mod, &error, nullptr) != 1)
    return false;
  *start = hi.start;
  *size = hi.size;
  return true;
}
