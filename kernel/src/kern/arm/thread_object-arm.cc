// The ARM ends of the thread protocol: the user read-only thread-ID
// register, and the trampoline through which exchange registers "TrExc"
// makes a thread report an exception.

#include "thread.h"

void Thread::write_tpidruro(Mword v)
{ asm volatile("mcr p15, 0, %0, c13, c0, 3" : : "r"(v)); }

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

// Reached by the return path's ERET in HYP mode, interrupts masked, on
// the top of the thread's block, with the user's registers restored:
// builds a new frame (pc and psr follow) and leaves through the trap
// return path.
asm(".pushsection .text.thread_trigger_exception_trampoline, \"ax\", %progbits\n"
    ".arm\n"
    ".global thread_trigger_exception_trampoline\n"
    ".type thread_trigger_exception_trampoline, %function\n"
    "thread_trigger_exception_trampoline:\n"
    "\tsub\tsp, sp, #20\n"
    "\tstr\tlr, [sp, #4]\n"
    "\tmrs\tlr, sp_usr\n"
    "\tstr\tlr, [sp, #0]\n"
    "\tpush\t{r0-r12}\n"
    "\tsub\tsp, sp, #8\n"
    "\tmov\tr0, sp\n"
    "\tbl\tthread_trigger_exception\n"
    "\tb\treturn_from_trap\n"
    ".size thread_trigger_exception_trampoline, . - thread_trigger_exception_trampoline\n"
    ".popsection\n");
