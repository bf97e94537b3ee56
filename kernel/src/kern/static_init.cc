// The kernel's static initialisers, in the order the kernel depends on.
// The compiler's own constructor lists stay empty: every static object is
// constant-initialised or built by one of these.

#include "icu.h"
#include "jdb.h"
#include "jdb_kernel_object.h"
#include "kernel_console.h"
#include "kernel_thread.h"
#include "kernel_uart.h"
#include "perf_cnt.h"
#include "pmem_window.h"
#include "factory.h"
#include "ram_quota.h"
#include "scheduler.h"
#include "startup.h"
#include "sys_call_page.h"
#include "sys_call_table.h"
#include "vlog.h"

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
  Perf_cnt::init_cpu,
  // Needs the interrupt controller of stage 2.
  Kernel_uart::serial_esc_setup,
  // The initial kernel objects, which the first tasks receive.
  Vlog::init,
  Icu_pfc::init,
  [] {
    Scheduler::init();
    App_cpu_thread::cpu_online_notifier = Scheduler::cpu_online;
  },
  Jdb_kernel_object::init,
  Sys_call_page::init,
  // The debugger's modules and consoles; it can be entered from here on.
  Jdb::setup,
  // The trap dispatcher's direct calls that the traces' switches rewrite.
  Sys_call_table::init,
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
