// The kernel's static initialisers, in the order the kernel depends on.
// The compiler's own constructor lists stay empty: every static object is
// constant-initialised or built by one of these.

#include "kernel_console.h"
#include "kernel_uart.h"
#include "pmem_window.h"
#include "factory.h"
#include "ram_quota.h"
#include "startup.h"
#include "sys_call_page.h"

void kernel_main();

namespace {

typedef void (*Init)();

Init const static_initialisers[] = {
  Pmem_window::init_kernel_image,
  Kernel_console::init,
  [] { Kernel_uart::init(0); },
  Startup::stage1,
  Factory::init_root,
  Startup::stage2,
  // Needs the interrupt controller of stage 2.
  Kernel_uart::serial_esc_setup,
  Sys_call_page::init,
};

}

void run_ctor_table(Init const *begin, Init const *end)
{
  for (; begin < end; ++begin)
    (*begin)();
}

void run_static_ctors()
{
  run_ctor_table(static_initialisers, static_initialisers
                 + sizeof(static_initialisers) / sizeof(static_initialisers[0]));
}

extern "C" [[noreturn]] void kernel_startup()
{
  run_static_ctors();
  kernel_main();
  for (;;)
    ;
}
