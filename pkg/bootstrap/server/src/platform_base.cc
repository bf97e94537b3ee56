#include "platform_base.h"

#include <stdlib.h>

extern Platform_base *const __PLATFORMS_BEGIN[];
extern Platform_base *const __PLATFORMS_END[];

Platform_base *Platform_base::platform;

void Platform_base::iterate_platforms()
{
  for (Platform_base *const *p = __PLATFORMS_BEGIN; p < __PLATFORMS_END; ++p)
    if (*p && (*p)->probe())
      {
        platform = *p;
        platform->init();
        return;
      }
}

void Platform_base::boot_kernel(unsigned long entry)
{
  reinterpret_cast<void (*)()>(entry)();
  exit(-100);
}

void reboot_arch()
{
  if (Platform_base::platform)
    Platform_base::platform->reboot();
  for (;;)
    ;
}
