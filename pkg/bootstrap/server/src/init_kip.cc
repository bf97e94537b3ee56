/*
 * Fills the kernel info page before the kernel starts. init_kip first checks the kernel's version,
 * then writes one memory descriptor for each RAM range and for each region that needs one, and
 * last the entry points, the module information pointer and the platform name. The feature
 * functions walk the strings that the page already holds.
 */
#include "init_kip.h"

#include <assert.h>
#include <stdio.h>
#include <string.h>

#include "region.h"
#include "support.h"

using Zv::Kip::Mem_desc;

namespace {

// Memory that the system gets is rounded inward, what it must not use outward.
Mem_desc ram_desc(Region const &r)
{
  // 0x50000100 moves up to 0x50000400. The end is inclusive: 0x50ffffff stays, and 0xffffffff
  // wraps to 0 and back to itself.
  uint32_t first = (static_cast<uint32_t>(r.begin()) + 0x3ff) & ~0x3ffU;
  uint32_t last = ((static_cast<uint32_t>(r.end()) + 1) & ~0x3ffU) - 1;
  return Mem_desc(first, last, Mem_desc::Conventional);
}

// Returns false, leaving *d alone, for regions that get no descriptor; RAM is described from its
// own list. Unknown types become reserved, so the system keeps off them.
bool region_desc(Region const &r, Mem_desc *d)
{
  Mem_desc::Mem_type t;
  unsigned sub = 0;
  switch (r.type())
    {
    case Region::No_mem:
    case Region::Boot:
    case Region::Ram: return false;
    case Region::Kernel: t = Mem_desc::Reserved; break;
    case Region::Tessel0: t = Mem_desc::Dedicated; break;
    case Region::Root: t = Mem_desc::Bootloader; sub = r.sub_type(); break;
    case Region::Arch: t = Mem_desc::Arch; sub = r.sub_type(); break;
    case Region::Info: t = Mem_desc::Info; sub = r.sub_type(); break;
    default: t = Mem_desc::Reserved; break;
    }
  *d = Mem_desc(static_cast<uint32_t>(r.begin()), static_cast<uint32_t>(r.end()), t, sub);
  return true;
}

}

char const *kip_first_feature(zv_kernel_info_t const *kip)
{
  char const *v = kip->version_string();
  // The version string is itself the first string of the list, so stepping over it yields the
  // first feature.
  return kip_next_feature(v);
}

char const *kip_next_feature(char const *f)
{
  f += strlen(f) + 1;
  return *f ? f : nullptr;
}

bool kip_has_feature(zv_kernel_info_t const *kip, char const *name)
{
  for (char const *f = kip_first_feature(kip); f; f = kip_next_feature(f))
    if (!strcmp(f, name))
      return true;
  return false;
}

void init_kip(zv_kernel_info_t *kip, boot_info_t const *bi, zvutil_zvmod_info const *mbi,
              Region_list const &ram, Region_list const &regions)
{
  if ((kip->version & Zv::Kip::Version_mask) != Zv::Kip::Version_family)
    panic("cannot load kernels other than Zelkor");

  Mem_desc *md = kip->mem_descs();
  zv_kernel_info_t *zvi = kip;
  // The descriptors must start behind the structure, or writing them would overwrite its fields.
  assert((unsigned long)md - (unsigned long)zvi >= sizeof(*zvi));

  unsigned const slots = kip->num_mem_descs();
  unsigned n = 0;
  auto put = [&](Mem_desc const &d) {
    // Checked before the write, so nothing behind the last slot is touched.
    if (n == slots)
      panic("Too many memory regions for the %u descriptors of the kernel info page", slots);
    md[n++] = d;
  };
  for (Region const *r = ram.begin(); r < ram.end(); ++r)
    put(ram_desc(*r));
  for (Region const *r = regions.begin(); r < regions.end(); ++r)
    {
      Mem_desc d;
      if (region_desc(*r, &d))
        put(d);
    }

  kip->user_ptr = reinterpret_cast<unsigned long>(mbi);
  kip->tessel0_eip = bi->tessel0_start;
  printf("  Tessel0 config    ip:%08lx sp:%08lx\n",
         static_cast<unsigned long>(kip->tessel0_eip), static_cast<unsigned long>(kip->tessel0_esp));
  kip->root_eip = bi->roottask_start;
  printf("  Roottask config  ip:%08lx sp:%08lx\n",
         static_cast<unsigned long>(kip->root_eip), static_cast<unsigned long>(kip->root_esp));

  strncpy(kip->platform_info.name, "arm_virt", sizeof(kip->platform_info.name) - 1);
  kip->platform_info.name[sizeof(kip->platform_info.name) - 1] = 0;
}
