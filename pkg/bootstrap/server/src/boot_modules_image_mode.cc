#include "boot_modules.h"

#include <assert.h>
#include <string.h>

#include "support.h"

Mod_header *mod_header;
Mod_info *module_infos;
uint64_t modinfo_max_payload_addr;

namespace {

template<typename T>
T *ptr(uint64_t addr)
{ return reinterpret_cast<T *>(static_cast<uintptr_t>(addr)); }

uint64_t addr(void const *p)
{ return reinterpret_cast<uintptr_t>(p); }

void account_string(uint64_t s)
{
  uint64_t end = s + strlen(ptr<char const>(s)) + 1;
  if (end > modinfo_max_payload_addr)
    modinfo_max_payload_addr = end;
}

}

void init_modules_infos(Image_info *info, unsigned long image_start)
{
  uint64_t delta = image_start - info->start_of_binary;
  info->start_of_binary = image_start;
  info->end_of_binary += delta;
  info->module_data_start += delta;
  if (info->bin_addr_end_bin)
    info->bin_addr_end_bin += delta;

  if (info->version == 0 || info->end_of_binary == 0 || info->module_data_start == 0
      || info->module_header == 0)
    panic("bootstrap ELF file post-processing did not run");

  mod_header = ptr<Mod_header>(image_start + info->module_header);
  assert(((unsigned long)mod_header & 7ul) == 0);
  bool direct = mod_header->flags & Mod_header_flag_direct_addressing;
  module_infos = direct ? ptr<Mod_info>(mod_header->mods)
                        : ptr<Mod_info>(addr(mod_header) + mod_header->mods);
  assert(((unsigned long)module_infos & 7ul) == 0);

  if (!direct)
    {
      mod_header->mods = addr(module_infos);
      mod_header->mbi_cmdline += addr(mod_header);
      mod_header->flags |= Mod_header_flag_direct_addressing;
    }

  modinfo_max_payload_addr = 0;
  account_string(mod_header->mbi_cmdline);
  for (unsigned i = 0; i < mod_header->num_mods; ++i)
    {
      Mod_info *m = module_infos + i;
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
      account_string(m->name);
      account_string(m->cmdline);
      account_string(m->md5sum_compr);
      account_string(m->md5sum_uncompr);
    }
}
