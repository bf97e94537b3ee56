// What the kernel does with a trap of a thread, decided from the exception
// class, the return address and the thread's state.
#pragma once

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

Decision classify(Mword hsr, Mword pc, Mword state);

}
