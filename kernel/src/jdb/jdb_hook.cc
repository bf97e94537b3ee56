// The kernel has no debugger yet: entering it reports the reason and shuts
// the kernel down, which is what a kernel built without debugger does.

#include "jdb_hook.h"

#include <stdio.h>

#include "panic.h"

Mword Jdb_hook::trap_handler;

void enter_debugger(char const *reason)
{
  printf("\nNo kernel debugger (entered for: %s)\n", reason);
  kernel_exit(1);
}

void run_debugger_commands(char const *cmds, unsigned)
{ printf("No kernel debugger (commands not run: %s)\n", cmds); }
