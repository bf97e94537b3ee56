// The kernel's main function.

#include <stdio.h>

#include "kip.h"
#include "panic.h"
#include "shutdown.h"

[[noreturn]] void kernel_main()
{
  set_exit_hook(exit_question);
  puts(Kip::k()->version_string());

  // The boot CPU's kernel thread takes over from here once it exists; the
  // kernel has nothing to run without it.
  kernel_exit(0);
}
