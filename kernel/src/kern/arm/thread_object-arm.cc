// The ARM ends of the thread protocol: the user read-only thread-ID
// register, and the end of the trampoline (in the entry code) through
// which exchange registers "TrExc" makes a thread report an exception.

#include "thread.h"

void Thread::write_tpidruro(Mword v)
{ asm volatile("mcr p15, 0, %0, c13, c0, 3" : : "r"(v)); }

Mword Thread::read_tpidruro()
{
  Mword v;
  asm volatile("mrc p15, 0, %0, c13, c0, 3" : "=r"(v));
  return v;
}

extern "C" void hyp_trap_dispatch(Kernel_entry_frame *f);

// The frame carries the continuation the thread was stopped at; the
// slow trap path then hands the exception (class 62) to its handler.
extern "C" void thread_trigger_exception(Kernel_entry_frame *f)
{
  Thread::Exc_cont &c = Thread::current_thread()->exc_cont();
  f->pc = c.ip;
  f->psr = c.psr;
  c.ip = Thread::No_ip;
  f->pfa = ~0UL;
  f->error = 0xf8000000;
  f->klr = 0;
  hyp_trap_dispatch(f);
}
