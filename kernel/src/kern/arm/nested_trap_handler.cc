// Traps that go to the kernel debugger: its entries from kernel code, the
// debug IPI and debug events. The hook runs on the CPU's debugger stack at
// the first level of nesting, so that a stop inside any kernel stack
// leaves that stack alone; a trap inside the debugger stays on it.

#include <stdio.h>

#include "cpu.h"
#include "cpu_call.h"
#include "entry_frame.h"
#include "jdb_hook.h"
#include "mem_unit.h"
#include "panic.h"
#include "proc.h"
#include "thread.h"

constinit Jdb_hook::Trap_handler *Jdb_hook::trap_handler = nullptr;

extern "C" Mword call_on_stack(Kernel_entry_frame *f, unsigned cpu, Address stack,
                               Jdb_hook::Trap_handler *fn);

namespace {

// The CPU number of the calling CPU, Cpu_number::Max_cpus when its MPIDR is
// not among the CPUs the kernel started.
unsigned cpu_of_mpidr(Mword phys_id)
{
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    if (Per_cpu_data::valid(n) && Cpu::cpus.cpu(n).phys_id == phys_id)
      return n;
  return Cpu_number::Max_cpus;
}

}

extern "C" Mword nested_trap_handler(Kernel_entry_frame *f)
{
  Mword const phys_id = Proc::cpu_affinity();
  unsigned const cpu = cpu_of_mpidr(phys_id);
  if (cpu == Cpu_number::Max_cpus)
    {
      // Another CPU's data would be taken over: this one stops instead.
      printf("Trap on unknown CPU phys_id=%lx\n", static_cast<unsigned long>(phys_id));
      Proc::halt();
    }

  Jdb_hook::Trap_handler *hook = __atomic_load_n(&Jdb_hook::trap_handler, __ATOMIC_ACQUIRE);
  if (!hook)
    {
      dump_exception(f);
      panic("Nested trap handler not yet initialized");
    }

  Mword &depth = Thread::nested_trap_depth(cpu);
  Address const stack = Thread::debugger_stack(cpu);
  Mword r;
  if (depth++ == 0 && stack)
    r = call_on_stack(f, cpu, stack, hook);
  else
    r = hook(f, cpu);
  --depth;

  // The debugger may have written code or page tables.
  Mem_unit::icache_inv_all();
  {
    Proc::Status s = Proc::cli_save();
    Mem_unit::clean_inv_dcache_setway();
    Proc::sti_restore(s);
  }

  if (depth == 0)
    Cpu_call_queue::queues.cpu(cpu).execute(cpu);
  return r;
}
