// The end of the kernel's run: the exit question and the final halt.

#include "shutdown.h"

#include <stdio.h>

#include "cpu.h"
#include "cpu_call.h"
#include "cpu_number.h"
#include "delay.h"
#include "jdb_hook.h"
#include "kernel_console.h"
#include "panic.h"
#include "platform.h"
#include "proc.h"

namespace {

bool exit_question_asked;

Mword stopped_cpus;
// The CPUs whose stop call went out: one post each, also when two CPUs
// stop the others at once (fatal errors on two CPUs).
Mword posted_stops;

// Parked with interrupts off; the debugger's stop of all CPUs (the exit
// question's "k") still gathers it.
bool stop_here(void *, unsigned const *cpu)
{
  __atomic_fetch_or(&stopped_cpus, Mword(1) << *cpu, __ATOMIC_RELEASE);
  for (;;)
    {
      Proc::cli();
      if (Jdb_hook::installed() && Jdb_hook::stop_under_way())
        enter_debugger_ipi();
      Delay::delay(1);
    }
}

// Posted once each; never done.
static_assert(Cpu_number::Max_cpus == 16);
constinit Cpu_call stop_calls[Cpu_number::Max_cpus] = {
#define STOP_CALL Cpu_call(stop_here, nullptr)
  STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL,
  STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL, STOP_CALL,
#undef STOP_CALL
};

}

void stop_other_cpus()
{
  unsigned const me = Cpu::executing();
  Mword want = 0;
  for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
    {
      Mword const bit = Mword(1) << n;
      if (n == me || !(Cpu::online_mask() & bit))
        continue;
      want |= bit;
      if (!(__atomic_fetch_or(&posted_stops, bit, __ATOMIC_ACQ_REL) & bit))
        stop_calls[n].post(n);
    }
  // Long enough for a CPU of a loaded host to take its call; the wait
  // only comes on the way out.
  for (unsigned ms = 0; ms < 1000; ++ms)
    {
      if ((__atomic_load_n(&stopped_cpus, __ATOMIC_ACQUIRE) & want) == want)
        return;
      Delay::delay(1);
    }
}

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
