// The kernel's main function and the end of its run.

#include <stdio.h>

#include "jdb_hook.h"
#include "kassert.h"
#include "kernel_console.h"
#include "kip.h"
#include "panic.h"
#include "platform.h"
#include "proc.h"

namespace {

bool exit_question_asked;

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

}

[[noreturn]] void kernel_main()
{
  set_exit_hook(exit_question);
  puts(Kip::k()->version_string());

  // The boot CPU's kernel thread takes over from here once it exists; the
  // kernel has nothing to run without it.
  kernel_exit(0);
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

extern "C" [[noreturn]] void hyp_unexpected_exception(unsigned vector, Mword pc, Mword hsr)
{
  panic("unexpected HYP exception %u at %08lx (HSR %08lx)", vector,
        static_cast<unsigned long>(pc), static_cast<unsigned long>(hsr));
}
