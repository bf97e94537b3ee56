// Traps of threads. The kernel has no user threads yet, so a trap from
// guest mode is a broken invariant.

#include "entry_frame.h"
#include "panic.h"

extern "C" void hyp_trap_dispatch(Kernel_entry_frame *f)
{
  dump_exception(f);
  panic("trap from guest mode without a thread");
}
