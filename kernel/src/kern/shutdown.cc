// The end of the kernel's run: the exit question and the final halt.

#include "shutdown.h"

#include <stdio.h>

#include "jdb_hook.h"
#include "kernel_console.h"
#include "panic.h"
#include "platform.h"
#include "proc.h"

namespace {

bool exit_question_asked;

}

void exit_question()
{
  exit_question_asked = true;
  for (;;)
    {
      puts("\nReturn reboots, \"k\" enters Zv kernel debugger...");
      // Without a console that can take a key the answer would never come.
      int c = Kernel_console::console()->input_possible()
              ? Kernel_console::console()->getchar(true) : '\r';
      if (c == 'k' || c == 'K')
        {
          enter_debugger("_exit");
          continue;
        }
      puts("\e[1mRebooting...\e[0m");
      Platform::reset();
    }
}

void kernel_halt(int)
{
  if (exit_question_asked)
    Platform::reset();
  for (;;)
    {
      Proc::Status s = Proc::cli_save();
      Proc::wfi();
      Proc::sti_restore(s);
      Proc::pause();
    }
}
