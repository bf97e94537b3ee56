// What the kernel does with a trap of a thread, decided from the exception
// class, the return address and the thread's state.
#pragma once

#include "thread_state.h"
#include "types.h"

namespace Trap {

enum Action
{
  Fpu,                   // the lazy FPU switch may resolve it
  Syscall,               // run sys_call_table[slot]
  Syscall_dealien,       // the one system call an alien may make; clear the flag
  Slow_trap,
  Slow_trap_advance,     // step over the HVC first
  Page_fault,
  Debug_event,           // a hardware breakpoint or watchpoint: the debugger's
  Deliver,               // to the exception handler or vCPU
  Deliver_advance,       // the same, past the HVC
};

struct Decision
{
  Action action;
  unsigned slot;         // for system calls
};

// Return addresses of the system-call page's entries.
enum : Mword { Invoke_return = 0xfffffff8, Mem_op_return = 0xfffffff4 };

// Exception classes in HSR bits 26-31.
enum : Mword
{
  Ec_unknown = 0x00, Ec_coproc = 0x07, Ec_svc = 0x11, Ec_hvc = 0x12,
  Ec_svc_64 = 0x15, Ec_hvc_64 = 0x16, Ec_pabt = 0x20, Ec_dabt = 0x24,
  // How QEMU reports breakpoints and watchpoints of a guest (ARMv7 cores
  // report them as aborts with a debug fault status).
  Ec_breakpoint = 0x30, Ec_watchpoint = 0x34,
};

Decision classify(Mword hsr, Mword pc, Mword state);

// The fault address of a guest whose MMU is on, at the virtual address va
// with the syndrome hsr: the intermediate physical address, which is what
// the vCPU's task maps; ~0 when it does not translate.
Address guest_fault_address(Mword hsr, Address va);

// Most traps: the invoke entry's HVC by a thread that is neither alien nor
// a vCPU (in any mode) and has no cancel pending to clear. classify
// answers the invocation's slot for it; the dispatcher goes to the entry
// at once.
inline bool is_plain_invoke(Mword hsr, Mword pc, Mword state)
{
  return (hsr >> 26) == Ec_hvc && pc == Invoke_return
         && !(state & (Thread_cancel | Thread_alien | Thread_vcpu_enabled));
}

}
