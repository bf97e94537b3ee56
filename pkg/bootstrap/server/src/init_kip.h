// What only the boot loader knows goes into the kernel info page: memory,
// entry points, the boot information, the board.
#pragma once

#include <zv/kip.h>

class Region_list;
struct zvutil_zvmod_info;

struct boot_info_t
{
  unsigned long kernel_start;
  unsigned long tessel0_start;
  unsigned long roottask_start;
  unsigned long mbi_low, mbi_high;
};

void init_kip(zv_kernel_info_t *kip, boot_info_t const *bi, zvutil_zvmod_info const *mbi,
              Region_list const &ram, Region_list const &regions);

// The feature strings behind the version string, one after the other up to
// an empty one; null after the last.
char const *kip_first_feature(zv_kernel_info_t const *kip);
char const *kip_next_feature(char const *feature);
bool kip_has_feature(zv_kernel_info_t const *kip, char const *name);
