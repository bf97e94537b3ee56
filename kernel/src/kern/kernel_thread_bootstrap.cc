// The boot CPU's kernel thread finishes start-up on its own stack.

#include <stdio.h>

#include "app_cpus.h"
#include "cpu_number.h"
#include "delay.h"
#include "ipi_lines.h"
#include "kassert.h"
#include "kernel_thread.h"
#include "kip.h"
#include "mem_space.h"
#include "panic.h"
#include "per_cpu_data.h"
#include "proc.h"
#include "timer_tick.h"
#include "vcpu_irqs.h"

__attribute__((section(".initcall.text")))
void Kernel_thread::bootstrap()
{
  unsigned const boot = Cpu_number::boot_cpu();
  // From here on the switch locks (existence locks, mapping-database
  // frames) are taken: other CPUs and preempted threads may race.
  kernel_running = true;

  // CPU number 16, a new thread's home, gets objects too.
  Per_cpu_data::alloc(Cpu_number::nil());
  Per_cpu_data::run_early_ctors(Cpu_number::nil());

  take_cpu(boot);
  Kip::k()->set_clock_us(0);
  kernel_space()->make_current(boot);
  take_ready_queue();
  Timer_tick::setup(boot);
  assert(current_cpu() == Cpu_number::boot_cpu());
  Per_cpu_data::run_late_ctors(boot);
  Per_cpu_data::run_late_ctors(Cpu_number::nil());
  Ipi_lines::setup(boot);
  Vcpu_irqs::setup(boot);

  Proc::sti();
  App_cpus::start_all();
  Proc::cli();

  printf("Calibrating timer loop... ");
  Timer_tick::enable(boot);
  Proc::sti();
  Delay::calibrate();
  puts("done.");

  run();
}
