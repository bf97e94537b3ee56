// Panics, failed assertions, abort and the end of the kernel's run.

#include "panic.h"

#include <stdarg.h>
#include <stdio.h>

#include "format.h"
#include "jdb_hook.h"
#include "kassert.h"
#include "kernel_console.h"
#include "kernel_uart.h"
#include "platform.h"
#include "shutdown.h"

constinit bool kernel_running = false;

namespace {

void default_exit_hook();

constinit void (*exit_hook)() = default_exit_hook;
constinit bool exit_hook_running = false;

// Before the kernel console exists nothing may assert it (that would fail
// and panic again): the report goes straight to the UART's driver, if there
// is one yet, and the CPU stops. No debugger and no exit hook exist then.
[[noreturn]] __attribute__((format(printf, 1, 2)))
void early_stop(char const *fmt, ...)
{
  char buf[256];
  va_list args;
  va_start(args, fmt);
  int n = Format::vformat_buffer(buf, sizeof(buf), fmt, args);
  va_end(args);
  if (n > static_cast<int>(sizeof(buf)) - 1)
    n = sizeof(buf) - 1;
  Kernel_uart::direct_write(buf, n);
  kernel_halt(1);
}

void default_exit_hook()
{
  Kernel_console *cons = Kernel_console::console();
  // Keys queued by the debugger must not answer the question.
  cons->change_state(Console::Push, 0, ~Console::Inenabled, 0);
  puts("\nPress any key to reboot.");
  // Without a console to type on, waiting would be for ever.
  if (cons->input_possible())
    cons->getchar(true);
  puts("\e[1mRebooting.\e[m");
  Platform::reset();
}

}

void panic(char const *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  if (!Kernel_console::constructed())
    {
      char msg[200];
      Format::vformat_buffer(msg, sizeof(msg), fmt, args);
      early_stop("\e[1mPanic: %s\e[m\n", msg);
    }

  Kernel_console::console()->end_exclusive(Console::Gzip);
  {
    Output_lock::Guard g;
    printf("\e[1mPanic: ");
    vprintf(fmt, args);
    puts("\e[m");
  }
  va_end(args);
  abort();
}

void assert_fail(char const *expression, char const *file, unsigned line, void const *caller)
{
  if (!Kernel_console::constructed())
    early_stop("\nAssertion failed at %s:%u:%p: %s\n", file, line, caller, expression);

  Kernel_console::console()->end_exclusive(Console::Gzip);
  printf("\nAssertion failed at %s:%u:%p: %s\n", file, line, caller, expression);
  abort();
}

void abort()
{
  if (Jdb_hook::installed())
    enter_debugger("abort");
  kernel_exit(1);
}

void kernel_exit(int code)
{
  // Before the question: user programs on other CPUs would go on running
  // and printing under it.
  stop_other_cpus();
  kernel_running = false;
  // A fatal stop inside the hook does not run it again.
  if (exit_hook && !exit_hook_running)
    {
      exit_hook_running = true;
      exit_hook();
    }
  puts("\nShutting down...");
  kernel_halt(code);
}

void set_exit_hook(void (*hook)()) { exit_hook = hook; }
