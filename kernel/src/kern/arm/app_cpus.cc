/*
 * Starts the application CPUs through a shared trampoline and takes each one from its C entry to
 * its thread. The boot CPU fills in the trampoline's variables; each started CPU then finds or
 * gets its number, sets up its hardware and leaves for the thread start, which lets the next CPU
 * through.
 */
#include "app_cpus.h"

#include <stdio.h>

#include "cpu.h"
#include "gic.h"
#include "kassert.h"
#include "kernel_table.h"
#include "mem_layout.h"
#include "mem_unit.h"
#include "per_cpu_data.h"
#include "pmem_window.h"
#include "proc.h"
#include "psci.h"
#include "timer.h"

extern "C" {
extern char app_cpu_trampoline[];
extern Mword tramp_sctlr, tramp_l1_phys, tramp_htcr, tramp_hmair0, tramp_lock;
}

// The application CPU's thread start (the thread unit's).
[[noreturn]] void app_cpu_thread_start(unsigned cpu, bool resume);

namespace {

unsigned started_cpus;

[[noreturn]] void park()
{
  for (;;)
    {
      // Opening interrupts briefly takes whatever is pending; wfi then sleeps with them masked,
      // and a pending one still ends the sleep.
      Proc::sti();
      Proc::cli();
      Proc::wfi();
    }
}

}

void App_cpus::release_trampoline()
{
  // Earlier writes become visible before the lock bit clears, and the clearing completes before
  // the event wakes waiting CPUs.
  Proc::dmb();
  __atomic_fetch_and(&tramp_lock, ~2U, __ATOMIC_RELEASE);
  Proc::dsb();
  Proc::sev();
}

void App_cpus::start_all()
{
  tramp_sctlr = Cpu::Sctlr_default;
  tramp_l1_phys = Pmem_window::virt_to_phys(reinterpret_cast<Address>(boot_l1_table));
  tramp_htcr = 0x80003500;
  tramp_hmair0 = 0xff4400;
  // A CPU with its MMU off reads memory, not the caches.
  Mem_unit::clean_dcache_setway();

  Address entry = Pmem_window::virt_to_phys(reinterpret_cast<Address>(app_cpu_trampoline));
  for (unsigned cpu = 0; cpu < Cpu_number::Max_cpus; ++cpu)
    Platform_control::cpu_on(cpu, entry);
}

extern "C" void kernel_main_app_cpu()
{
  Mword phys_id;
  asm volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(phys_id));
  phys_id &= 0x00ffffff;

  // A CPU that was here before keeps its number and area.
  unsigned cpu = Cpu::number_of(phys_id);
  bool const resume = cpu != Cpu_number::Max_cpus;
  assert(cpu != Cpu_number::boot_cpu());

  if (!resume)
    {
      // Counts up before use, so the first new CPU gets 1. CPUs pass the trampoline one at a time,
      // so a plain increment is enough.
      cpu = ++started_cpus;
      if (cpu >= Cpu_number::Max_cpus || !Per_cpu_data::alloc(cpu))
        {
          printf("CPU allocation failed for CPU%u, disabling CPU.\n", cpu);
          App_cpus::release_trampoline();
          park();
        }
      Per_cpu_data::run_early_ctors(cpu);
      Cpu::cpus.cpu(cpu).number = cpu;
    }

  Cpu::init(&Cpu::cpus.cpu(cpu), resume, false);
  Gic::init_app_cpu(cpu);
  Timer::init(cpu);
  app_cpu_thread_start(cpu, resume);
}
