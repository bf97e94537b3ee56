/*
 * Holds the pointer to the one board object and the default ways to enter the kernel and reboot.
 */
#include "platform_base.h"

#include "support.h"


Platform_base *Platform_base::platform;

void Platform_base::boot_kernel(unsigned long entry)
{
  reinterpret_cast<void (*)()>(entry)();
  boot_exit(-100);
}

void reboot_arch()
{
  if (Platform_base::platform)
    Platform_base::platform->reboot();
  // Reached without a board or when its reboot returns.
  for (;;)
    ;
}
