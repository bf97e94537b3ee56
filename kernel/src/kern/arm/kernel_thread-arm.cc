// The stack switch of the kernel threads: start-up code leaves its own
// stack for the kernel thread's and never comes back.

#include "kernel_thread.h"

void Kernel_thread::enter(void (*f)(Kernel_thread *, Mword), Mword arg)
{
  asm volatile("mov sp, %0\n\t"
               "mov r0, %1\n\t"
               "mov r1, %2\n\t"
               "blx %3\n\t"
               "b .\n\t"
               : : "r"(init_stack()), "r"(this), "r"(arg), "r"(f) : "r0", "r1", "lr", "memory");
  __builtin_unreachable();
}

void Kernel_thread::enter_bootstrap()
{ enter([](Kernel_thread *k, Mword) { k->bootstrap(); }, 0); }

void App_cpu_thread::enter_bootstrap(bool resume)
{
  enter([](Kernel_thread *k, Mword r) { static_cast<App_cpu_thread *>(k)->bootstrap(r); },
        resume);
}
