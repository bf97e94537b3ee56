// The boot sequence: from the board's console to the jump into the kernel.

#include "startup.h"

#include <stdio.h>

#include "options.h"
#include "platform_base.h"
#include "stdio_uart.h"
#include "support.h"

#ifndef BUILD_NUMBER
#define BUILD_NUMBER 0
#endif
#ifndef BUILD_DATE
#define BUILD_DATE "unknown"
#endif

unsigned long boot_args[4];
Zv_kernel_options::Uart kuart;
unsigned kuart_flags;

void startup(char const *cmdline)
{
  if (!cmdline)
    cmdline = "";

  if (check_arg_str(cmdline, "-noserial"))
    {
      set_stdio_uart(nullptr);
      kuart_flags |= Zv_kernel_options::F_noserial;
    }

  if (!Platform_base::platform)
    {
      printf("No platform found, hangup.");
      for (;;)
        ;
    }

  if (check_arg_str(cmdline, "-wait"))
    {
      puts("\nZv Bootstrapper is waiting for key input to continue...");
      if (getchar() == -1)
        puts("   ...no key input available.");
      else
        puts("    ...going on.");
    }

  puts("\nZv Bootstrapper");
  printf("  Build: #%d %s, gcc %s\n", BUILD_NUMBER, BUILD_DATE, __VERSION__);

  panic("The boot sequence ends here.");
}
