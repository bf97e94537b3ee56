// The kernel's main function.

#include <stdio.h>

#include "kassert.h"
#include "kernel_thread.h"
#include "kip.h"
#include "mem_unit.h"
#include "panic.h"
#include "proc.h"
#include "shutdown.h"

[[noreturn]] void kernel_main()
{
  set_exit_hook(exit_question);
  puts(Kip::k()->version_string());

  Kernel_thread *kernel = Kernel_thread::create_boot_thread();
  assert(((Mword)kernel->init_stack() & 7) == 0);
  Mem_unit::bp_inv_all();
  // This barrier completes earlier table writes before the TLB invalidate, and the one after it
  // waits until the invalidate has finished.
  Proc::dsb();
  asm volatile("mcr p15, 4, %0, c8, c3, 4" : : "r"(0) : "memory");   // TLBIALLNSNHIS
  Proc::dsb();
  kernel->enter_bootstrap();
}
