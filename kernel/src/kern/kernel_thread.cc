/*
 * Creates the boot CPU's kernel thread, ties it to a CPU and its ready queue, and takes it through
 * the last start-up steps into an endless wait for interrupts. take_cpu must come before
 * take_ready_queue, which picks the queue by home_cpu().
 */
#include "kernel_thread.h"

#include <new>

#include "cpu_lock.h"
#include "jdb_hook.h"
#include "kassert.h"
#include "koptions.h"
#include "panic.h"
#include "proc.h"
#include "ram_quota.h"
#include "rcu.h"
#include "ready_queue.h"

Kernel_thread::Kernel_thread(Ram_quota *q, unsigned cpu)
: Thread(q, Kernel_kind{})
{
  set_cpu(cpu);
  set_home_cpu(cpu);
  own_sched()->set_prio(0);
}

Kernel_thread *Kernel_thread::create_boot_thread()
{
  void *b = alloc_block(Ram_quota::root);
  if (!b)
    panic("No memory for the kernel thread");
  Kernel_thread *k = new (b) Kernel_thread(Ram_quota::root, Cpu_number::nil());
  k->bind_space(kernel_space());
  return k;
}

void Kernel_thread::take_cpu(unsigned cpu)
{
  set_cpu(cpu);
  set_home_cpu(cpu);
  assert(check_for_current_cpu());
  state_add(Thread_ready);
  if (!own_sched()->in_ready_list())
    own_sched()->set_prio(0);
}

void Kernel_thread::take_ready_queue()
{
  Cpu_lock_guard guard;
  Ready_queue &rq = Sched_context::rq.cpu(home_cpu());
  rq.ready_enqueue(sched());
  rq.set_current_sched(sched());
}

void Kernel_thread::run()
{
  unsigned const cpu = current_cpu();
  set_kernel_context(cpu, this);
  Rcu::cpu_online(cpu);
  boot_debugger_commands();
  create_boot_tasks();
  idle_loop();
}

void Kernel_thread::boot_debugger_commands()
{
  using namespace Zv_kernel_options;
  Proc::Status s = Proc::cli_save();
  if (!Koptions::flag(F_nojdb) && Koptions::flag(F_jdb_cmd))
    {
      char const *opt = Koptions::o()->jdb_cmd;
      char cmds[128];
      unsigned n = 0;
      // The bound is tested before opt[n] is read, so an option text without a NUL is not overrun:
      // of 128 characters 127 are copied, and cmds[127] takes the terminator.
      for (; n < sizeof(cmds) - 1 && opt[n] && opt[n] != ' '; ++n)
        cmds[n] = opt[n];
      cmds[n] = 0;
      run_debugger_commands(cmds, n);
    }
  if (Koptions::flag(F_wait))
    enter_debugger("Wait");
  Proc::sti_restore(s);
}

void Kernel_thread::idle_loop()
{
  for (;;)
    {
      Proc::Status s = Proc::cli_save();
      // Interrupts stay masked until wfi returns. A pending one still ends the wait and is handled
      // after the restore; if it were handled just before wfi, the CPU could sleep although there
      // is new work.
      Proc::wfi();
      Proc::sti_restore(s);
    }
}
