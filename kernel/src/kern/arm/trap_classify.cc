#include "trap_dispatch.h"

namespace {

bool advanced_simd_or_vfp(Mword hsr)
{
  unsigned cp = hsr & 0xf;
  return (hsr & 0x20) || cp == 10 || cp == 11;
}

}

Trap::Decision Trap::classify(Mword hsr, Mword pc, Mword state)
{
  Mword const foreign = Thread_vcpu_user | Thread_alien;
  switch (hsr >> 26)
    {
    case Ec_coproc:
      return {advanced_simd_or_vfp(hsr) ? Fpu : Deliver, 0};

    case Ec_svc:
    case Ec_hvc:
    case Ec_svc_64:
    case Ec_hvc_64:
      // The return address lies behind the HVC of the entry.
      if (pc != Invoke_return && pc != Mem_op_return)
        return {Slow_trap, 0};
      if (state & foreign)
        return {(state & Thread_dealien) ? Syscall_dealien : Slow_trap, (0 - pc) >> 2};
      return {Syscall, (0 - pc) >> 2};

    case Ec_unknown:
      // An HVC in user mode arrives here, with the address of the HVC.
      if (state & foreign)
        return {Deliver_advance, 0};
      if (pc == Mem_op_return - 4 || pc == Invoke_return - 4)
        return {Syscall, (0xfffffffc - pc) >> 2};
      return {Slow_trap_advance, 0};

    case Ec_pabt:
    case Ec_dabt:
      return {Page_fault, 0};

    case Ec_breakpoint:
    case Ec_watchpoint:
      return {Debug_event, 0};

    default:
      return {Deliver, 0};
    }
}
