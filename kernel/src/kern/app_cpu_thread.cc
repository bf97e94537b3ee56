/*
 * Creates the thread an application CPU idles in and brings that CPU into service. A first start
 * allocates the thread and runs the full per-CPU setup, while a resume takes the CPU's existing
 * thread and skips what is still in place. Both paths end in the idle loop.
 */
#include "kernel_thread.h"

#include <new>

#include "app_cpus.h"
#include "cpu.h"
#include "cpu_call.h"
#include "cpu_lock.h"
#include "fpu.h"
#include "ipi_lines.h"
#include "kassert.h"
#include "mem_space.h"
#include "per_cpu_data.h"
#include "proc.h"
#include "ram_quota.h"
#include "rcu.h"
#include "timer_tick.h"
#include "vcpu_irqs.h"

constinit void (*App_cpu_thread::cpu_online_notifier)() = nullptr;

App_cpu_thread *App_cpu_thread::create(unsigned cpu, bool first)
{
  if (!first)
    {
      auto *k = static_cast<App_cpu_thread *>(kernel_context(cpu));
      // The resumed thread starts again from the top of its bootstrap, so its stack pointer goes
      // back to the initial stack and older frames are dropped.
      k->set_kernel_sp(reinterpret_cast<Mword>(k->init_stack()));
      return k;
    }

  void *b = alloc_block(Ram_quota::root);
  App_cpu_thread *t = b ? new (b) App_cpu_thread(Ram_quota::root, cpu) : nullptr;
  assert(t);
  return t;
}

void app_cpu_thread_start(unsigned cpu, bool resume)
{ App_cpu_thread::create(cpu, !resume)->enter_bootstrap(resume); }

void App_cpu_thread::bootstrap(bool resume)
{
  unsigned const cpu = home_cpu();
  take_cpu(cpu);
  Fpu::init(cpu, resume);

  kernel_space()->make_current(cpu);
  Cpu::mark_present(cpu);
  // Cross-CPU calls posted from now on find the CPU online and are run.
  Cpu_call_queue &calls = Cpu_call_queue::queues.cpu(cpu);
  calls.lock();
  Cpu::mark_online(cpu);
  calls.unlock();

  // This code already runs on the thread's own stack, so the next CPU can take over the
  // trampoline's.
  App_cpus::release_trampoline();

  if (!resume)
    {
      set_kernel_context(cpu, this);
      Timer_tick::setup(cpu);
      Rcu::cpu_online(cpu);
      take_ready_queue();
      Per_cpu_data::run_late_ctors(cpu);
      // Without its IPI lines the CPU drops every request sent to it.
      Ipi_lines::setup(cpu);
      Vcpu_irqs::setup(cpu);
    }
  else
    Rcu::cpu_online(cpu);

  if (cpu_online_notifier)
    cpu_online_notifier();

  // Interrupts are opened only after the per-CPU setup above, which their handling may rely on.
  Timer_tick::enable(cpu);
  Proc::sti();
  if (!resume)
    Cpu::print_infos(&Cpu::cpus.cpu(cpu));

  idle_loop();
}
