// A kernel for board tests only: instead of its normal run it makes the
// kernel fault that the kernel command line asks for, to show the fault
// path and the exception dump.

#include <stdio.h>
#include <string.h>

#include "kip.h"
#include "koptions.h"
#include "panic.h"
#include "shutdown.h"

[[noreturn]] void kernel_main()
{
  set_exit_hook(exit_question);
  puts(Kip::k()->version_string());

  char const *cmd = Koptions::o()->jdb_cmd;
  if (!strcmp(cmd, "undef"))
    asm volatile(".word 0xe7f000f0");                         // permanently undefined
  else if (!strcmp(cmd, "dabt"))
    *reinterpret_cast<Mword volatile *>(0xeffff000) = 1;        // nothing mapped there
  else if (!strcmp(cmd, "panic"))
    panic("requested by the test");
  kernel_exit(0);
}
