// The ARM ends of a thread's traps and of its way to user mode: the first
// run, which leaves through the entry code's return path, the kill
// trampoline, page faults and the delivery of exceptions.

#include "thread.h"

#include <stdio.h>

#include "cpu_lock.h"
#include "entry_frame.h"
#include "kassert.h"
#include "mem_space.h"
#include "panic.h"
#include "tessel0_task.h"
#include "trap_dispatch.h"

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

// ------------------------------------------------------------ page faults

bool Thread::handle_page_fault(Address pfa, Mword error, Mword pc, Kernel_entry_frame *f)
{
  enum : Mword { Fsc_mask = 0x3f, Fsc_alignment = 0x21, Fsc_debug = 0x22, Wnr = 1UL << 6 };

  bool const data = (error >> 26) == 0x24;
  if (data && (error & Fsc_mask) == Fsc_alignment)
    {
      printf("\n\e[31mKERNEL\e[m: Warning: KERNEL%d: alignment error at %08lx (PC: %08lx, SP: "
             "%08lx, FSR: %lx, PSR: %lx)\n", current_cpu(), (unsigned long)pfa,
             (unsigned long)pc, (unsigned long)f->usp, (unsigned long)error,
             (unsigned long)f->psr);
      f->pfa = pfa;
      return false;
    }
  if ((error & Fsc_mask) == Fsc_debug)
    {
      f->pfa = pfa;
      return false;
    }

  // The kernel's user pages make every access look like a write.
  if (pc >= 0xffffe000)
    error |= Wnr;

  // The state as it was comes with clearing the cancel flag; a vCPU that
  // takes the fault as an upcall keeps the flag.
  assert(check_for_current_cpu());
  Mword const old = __atomic_fetch_and(&_state, ~Mword(Thread_cancel), __ATOMIC_RELAXED);
  if (old & Thread_vcpu_enabled) [[unlikely]]
    {
      // An extended vCPU's guest with its MMU on faults at an address of
      // the task: the frame carries that one.
      if (old & Thread_ext_vcpu_enabled)
        {
          Mword sctlr;
          asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
          if (sctlr & 1)
            pfa = Trap::guest_fault_address(error, pfa);
          f->pfa = pfa;
        }
      if (old & Thread_cancel)
        state_add(Thread_cancel);
      if (vcpu_page_fault_upcall(pfa, error, f))
        return true;
      state_del(Thread_cancel);
    }
  cpu_lock.clear();

  // The root pager sees memory 1:1 without asking anybody.
  Mem_space *s = space();
  if (s->is_identity_space())
    return static_cast<Tessel0_task *>(Task::of(s))->resolve_fault(pfa);
  return send_page_fault_ipc(pager(), pfa, error);
}

bool Thread::handle_page_fault_logged(Address pfa, Mword error, Mword pc, Kernel_entry_frame *f)
{
  log_page_fault(this, pfa, error, pc);
  return handle_page_fault(pfa, error, pc, f);
}

// -------------------------------------------------------------- exceptions

bool Thread::deliver_exception(Thread *t, Kernel_entry_frame *f)
{
  assert(cpu_lock.test() && "thread-ipc");
  if (t->vcpu_exception_upcall(f) || t->send_exception(f))
    return true;

  // The root pager has nobody to tell.
  dump_exception(f);
  printf("\n\e[31mKERNEL\e[m: Warning: Tessel0 raised an exception --> HALT");
  panic("...");
}
