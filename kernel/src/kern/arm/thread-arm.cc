// The ARM ends of a thread's way to user mode: the first run, which leaves
// through the entry code's return path, and the kill trampoline, which a
// killed thread's frame returns to instead of user mode.

#include "thread.h"

// Entered by the first switch-in with the stack at the frame's registers;
// leaves through the entry code's return_from_trap.
void Thread::user_start()
{
  Kernel_entry_frame *f = current_thread()->prepare_user_start();
  asm volatile("mov sp, %0\n\t"
               "b return_from_trap"
               : : "r"(f) : "memory");
  __builtin_unreachable();
}

extern "C" [[noreturn]] void thread_kill_entry() { Thread::kill_entry(); }

// Reached by the return path's ERET in HYP mode, interrupts masked, on
// the top of the thread's block: the frame is not needed any more.
asm(".pushsection .text.thread_kill_trampoline, \"ax\", %progbits\n"
    ".arm\n"
    ".global thread_kill_trampoline\n"
    ".type thread_kill_trampoline, %function\n"
    "thread_kill_trampoline:\n"
    "\tbl\tthread_kill_entry\n"
    "\tb\t.\n"
    ".size thread_kill_trampoline, . - thread_kill_trampoline\n"
    ".popsection\n");
