/*
 * Reads the module header and records embedded in the boot image and builds the boot information
 * from them. init_modules_infos must run first: it turns stored offsets into absolute addresses
 * and panics if a record, string or module lies outside the image. reserve then registers the
 * memory in use, and construct_mbi allocates one block, moves the modules and fills in the
 * entries. The records stay the single source for where a module is, so move_module updates them.
 */
#include "boot_modules.h"

#include <assert.h>
#include <string.h>

#include <zv/boot_info.h>

#include "platform_base.h"
#include "region.h"
#include "support.h"

Mod_header *mod_header;
Mod_info *module_infos;
uint64_t modinfo_max_payload_addr;

namespace {

template<typename T>
T *ptr(uint64_t addr)
{ return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }

unsigned long addr(void const *p)
{ return reinterpret_cast<uintptr_t>(p); }

char const Mod_info_magic[] = "<< Orvu-bootstrap-modinfo-mod >>";

// The module data of the boot image: records, strings and files all lie
// inside, and nothing of them is read before it is known to.
struct Bounds
{
  // end is exclusive.
  uint64_t first, end;

  // Comparing size with end - a avoids the overflow that a + size could have, and a <= end keeps
  // the difference from wrapping. With end 0x2000, 0x10 bytes at 0x1ff0 fit and 0x11 do not.
  bool holds(uint64_t a, uint64_t size) const
  { return a >= first && a <= end && size <= end - a; }

  // The string's end; 0 when it does not lie inside, NUL and all.
  uint64_t string_end(uint64_t s) const
  {
    if (!holds(s, 1))
      return 0;
    void const *nul = memchr(ptr<void const>(s), 0, end - s);
    return nul ? addr(nul) + 1 : 0;
  }
};

void account_string(Bounds const &b, uint64_t s, unsigned index, char const *what)
{
  // An index of ~0U stands for the header's command line, for which what is null and not used.
  // Each accepted string may also raise the end of the area that reserve registers.
  uint64_t const end = b.string_end(s);
  if (!end)
    {
      if (index == ~0U)
        panic("Bad boot image: the boot loader's command line lies outside the image");
      panic("Bad boot image: the %s of module %u lies outside the image", what, index);
    }
  if (end > modinfo_max_payload_addr)
    modinfo_max_payload_addr = end;
}

void check_record(Bounds const &b, Mod_info const *m, unsigned index)
{
  // Expects absolute addresses, so the record must have been rebased. The name is checked before
  // the last message prints it.
  if (memcmp(m->magic, Mod_info_magic, sizeof(m->magic)))
    panic("Bad boot image: module record %u of %u is damaged", index,
          static_cast<unsigned>(mod_header->num_mods));
  account_string(b, m->name, index, "name");
  account_string(b, m->cmdline, index, "command line");
  account_string(b, m->md5sum_compr, index, "checksum");
  account_string(b, m->md5sum_uncompr, index, "checksum");
  if (!b.holds(m->start, m->size))
    panic("Bad boot image: module %u '%s' [%llx, +%x] lies outside the image", index,
          m->name_str(), static_cast<unsigned long long>(m->start), static_cast<unsigned>(m->size));
}

}

void init_modules_infos(Image_info *info, unsigned long image_start, unsigned long image_end)
{
  // Unsigned arithmetic wraps, so a move to a lower address works too. On a second call
  // start_of_binary equals image_start and delta is 0.
  uint64_t delta = image_start - info->start_of_binary;
  info->start_of_binary = image_start;
  info->end_of_binary += delta;
  info->module_data_start += delta;
  if (info->bin_addr_end_bin)
    info->bin_addr_end_bin += delta;

  if (info->version == 0 || info->end_of_binary == 0 || info->module_data_start == 0
      || info->module_header == 0)
    panic("bootstrap ELF file post-processing did not run");

  Bounds const b{info->module_data_start, image_end};
  // module_header stays an offset from the image start and is not rebased. The range is tested
  // before the header is first read.
  if (!b.holds(image_start + info->module_header, sizeof(Mod_header)))
    panic("Bad boot image: the module header lies outside the image");
  mod_header = ptr<Mod_header>(image_start + info->module_header);
  assert(((unsigned long)mod_header & 7ul) == 0);
  bool direct = mod_header->flags & Mod_header_flag_direct_addressing;
  module_infos = direct ? ptr<Mod_info>(mod_header->mods)
                        : ptr<Mod_info>(addr(mod_header) + mod_header->mods);
  assert(((unsigned long)module_infos & 7ul) == 0);
  // The product is formed in 64 bits so that a huge record count can't wrap to a small size.
  if (!b.holds(addr(module_infos), uint64_t(mod_header->num_mods) * sizeof(Mod_info)))
    panic("Bad boot image: %u module records do not fit in the image",
          static_cast<unsigned>(mod_header->num_mods));

  // The flag records that the offsets are already absolute; without it a second run would add the
  // base again.
  if (!direct)
    {
      mod_header->mods = addr(module_infos);
      mod_header->mbi_cmdline += addr(mod_header);
      mod_header->flags |= Mod_header_flag_direct_addressing;
    }

  modinfo_max_payload_addr = 0;
  account_string(b, mod_header->mbi_cmdline, ~0U, nullptr);
  for (unsigned i = 0; i < mod_header->num_mods; ++i)
    {
      Mod_info *m = module_infos + i;
      // Each record has its own flag, and its offsets count from the record itself: start 0x700 in
      // a record at 0x9000 becomes 0x9700.
      if (!(m->flags & Mod_info_flag_direct_addressing))
        {
          uint64_t self = addr(m);
          m->start += self;
          m->name += self;
          m->cmdline += self;
          m->md5sum_compr += self;
          m->md5sum_uncompr += self;
          m->flags |= Mod_info_flag_direct_addressing;
        }
      check_record(b, m, i);
    }
}

void Boot_modules_image_mode::reserve()
{
  // The records and all their strings: the boot loader reads them to the end.
  unsigned long hdr = addr(mod_header);
  // Runs from the header to the end of the highest string. construct_mbi still reads these strings
  // after the modules have moved, and the region keeps modules from landing on them.
  regions.add(Region::start_size(hdr, modinfo_max_payload_addr - hdr, ".modinfo", Region::Boot));

  for (unsigned i = 0; i < mod_header->num_mods; ++i)
    {
      Mod_info *m = module_infos + i;
      // Overwrites the record with the physical address, so later users of start see that one.
      // Without a platform the address stays unchanged.
      m->start = Platform_base::platform ? Platform_base::platform->to_phys(m->start) : m->start;
      regions.add(Region::start_size(m->start, m->size, Mod_reg, Region::Boot, i));
    }
}

Boot_modules::Module Boot_modules_image_mode::module(unsigned index, bool) const
{
  // The index is not checked; callers stay below num_modules().
  Mod_info const *m = module_infos + index;
  char const *start = ptr<char const>(m->start);
  return Module{start, start + m->size, m->cmdline_str()};
}

unsigned Boot_modules_image_mode::num_modules() const
{ return mod_header->num_mods; }

void Boot_modules_image_mode::move_module(unsigned index, void *dest)
{
  Mod_info *m = module_infos + index;
  _move_module(index, dest, ptr<void>(m->start), m->size);
  // Updated after the copy, which still needs the old address.
  m->start = addr(dest);
}

int Boot_modules_image_mode::base_mod_idx(unsigned kind)
{
  for (unsigned i = 0; i < mod_header->num_mods; ++i)
    if (module_infos[i].kind() == kind)
      return i;
  return -1;
}

namespace {

// Room for the text and its NUL, rounded up to 4 bytes: "abc" takes 4, "abcd" takes 8, null takes
// none. Sizing and copying both use it, so the strings fit the block exactly.
unsigned long string_room(char const *s)
{ return s ? (strlen(s) + 1 + 3) & ~3UL : 0; }

}

zvutil_zvmod_info *
Boot_modules_image_mode::construct_mbi(uint64_t mod_addr, Internal_module_list const &internal)
{
  unsigned long mod_count = mod_header->num_mods + internal.cnt;
  assert(mod_count >= 1);

  unsigned long size = sizeof(zvutil_zvmod_info) + sizeof(zvutil_zvmod_mod) * mod_count;
  for (unsigned i = 0; i < mod_header->num_mods; ++i)
    size += string_room(module_infos[i].cmdline_str());
  for (Internal_module_base const *m = internal.root; m; m = m->_next)
    size += string_room(m->_cmdline);

  unsigned long block_size = (size + 0xfff) & ~0xfffUL;
  unsigned long block = mem_manager->find_free_ram(block_size, 0, ~0ULL, 12);
  if (!block)
    panic("fatal: could not allocate MBI memory: %lu bytes\n", size);
  // Registered before move_modules runs, so that no module is placed over the block.
  regions.add(Region::start_size(block, block_size, ".mbi_rt", Region::Root, 7));
  memset(ptr<void>(block), 0, size);

  auto *mbi = ptr<zvutil_zvmod_info>(block);
  // The block holds the info structure, then all entries, then the strings.
  auto *mods = reinterpret_cast<zvutil_zvmod_mod *>(mbi + 1);
  mbi->mods_count = mod_count;
  mbi->mods_addr = addr(mods);

  // Tested before the first module moves, as the region and range arithmetic counts on at least
  // one byte.
  for (unsigned i = 0; i < mod_header->num_mods; ++i)
    if (module_infos[i].size == 0)
      panic("Module %zd '%s' empty, modules must not have zero size.",
            static_cast<size_t>(i), module_infos[i].name_str());

  // Has to come before the entries are filled, since they copy the final addresses from the
  // records.
  move_modules(mod_addr);

  char *strings = reinterpret_cast<char *>(mods + mod_count);
  auto copy_cmdline = [&strings](char const *s) -> uint64_t {
    if (!s)
      return 0;
    char *copy = strings;
    strcpy(copy, s);
    strings += string_room(s);
    return addr(copy);
  };

  // The base modules first, so that the kernel's entry comes first.
  zvutil_zvmod_mod *e = mods;
  // Pass 0 takes the base kinds, pass 1 the others, each in record order: records other, base,
  // base, other come out as 1, 2, 0, 3.
  for (int pass = 0; pass < 2; ++pass)
    for (unsigned i = 0; i < mod_header->num_mods; ++i)
      {
        Mod_info const *m = module_infos + i;
        bool base = m->kind() >= Mod_info_flag_mod_kernel && m->kind() <= Mod_info_flag_mod_roottask;
        if (base != (pass == 0))
          continue;
        e->cmdline = copy_cmdline(m->cmdline_str());
        e->mod_start = m->start;
        e->mod_end = m->start + m->size;
        e->flags = m->kind();
        ++e;
      }
  // The boot loader's own modules follow last. Pushing to the front of their list means the latest
  // one added comes first.
  for (Internal_module_base const *m = internal.root; m; m = m->_next, ++e)
    {
      e->cmdline = copy_cmdline(m->_cmdline);
      m->set_region(e);
      e->flags = 0;
    }
  return mbi;
}
