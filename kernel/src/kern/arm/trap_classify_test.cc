/*
 * Feeds tables of syndrome, return address and thread state to Trap::classify and
 * Trap::is_plain_invoke and compares the answers. Both take plain values, so no thread or trap is
 * needed. The second test also ties the two together: what the shortcut accepts, classify must
 * call a system call in slot 2.
 */
#include "trap_dispatch.h"

#include <gtest/gtest.h>

#include "thread_state.h"

namespace {

// The class sits in bits 26-31, so hsr(0x12) is 0x48000000; iss must stay below 2^26.
Mword hsr(Mword ec, Mword iss = 0) { return ec << 26 | iss; }

TEST(Trap_classify, ByExceptionClassAddressAndState)
{
  using namespace Trap;
  // Thread_dealien counts only beside Thread_alien or Thread_vcpu_user, so the second state
  // carries both flags.
  Mword const alien = Thread_alien, dealien = Thread_alien | Thread_dealien;
  // A slot is the distance of the return address from the top of memory in words: 0xfffffff8 gives
  // 8 >> 2 = 2. Class 0 reports the HVC itself, 4 lower, and (0xfffffffc - 0xfffffff4) >> 2 gives
  // 2 again.
  struct { Mword hsr, pc, state; Action action; unsigned slot; } const cases[] = {
    // The invoke entry (HVC at 0xfffffff4) and the memory-operation entry.
    {hsr(0x12), 0xfffffff8, 0, Syscall, 2},
    {hsr(0x12), 0xfffffff4, 0, Syscall, 3},
    {hsr(0x11), 0xfffffff8, 0, Syscall, 2},
    {hsr(0x16), 0xfffffff8, 0, Syscall, 2},
    {hsr(0x12), 0x00008004, 0, Slow_trap, 0},              // an HVC elsewhere
    {hsr(0x12), 0xfffffff8, alien, Slow_trap, 2},          // aliens trap
    {hsr(0x12), 0xfffffff8, dealien, Syscall_dealien, 2},  // once
    {hsr(0x12), 0xfffffff8, Thread_vcpu_user, Slow_trap, 2},
    // HVC executed in user mode: class 0 with the HVC's own address.
    {hsr(0x00), 0xfffffff4, 0, Syscall, 2},
    {hsr(0x00), 0xfffffff0, 0, Syscall, 3},
    {hsr(0x00), 0x00008000, 0, Slow_trap_advance, 0},
    {hsr(0x00), 0xfffffff4, alien, Deliver_advance, 0},
    // FPU accesses: Advanced SIMD, CP10, CP11; other coprocessors deliver.
    {hsr(0x07, 0x20), 0x8000, 0, Fpu, 0},
    {hsr(0x07, 10), 0x8000, 0, Fpu, 0},
    {hsr(0x07, 11), 0x8000, 0, Fpu, 0},
    {hsr(0x07, 14), 0x8000, 0, Deliver, 0},
    {hsr(0x24), 0x8000, 0, Page_fault, 0},
    {hsr(0x20), 0x8000, 0, Page_fault, 0},
    {hsr(0x30, 0x22), 0x8000, 0, Debug_event, 0},          // breakpoint
    {hsr(0x34, 0x62), 0x8000, 0, Debug_event, 0},          // watchpoint, write
    {hsr(0x01), 0x8000, 0, Deliver, 0},                     // WFx
    {hsr(0x03), 0x8000, 0, Deliver, 0},                     // MCR
  };
  for (auto const &c : cases)
    {
      Decision d = classify(c.hsr, c.pc, c.state);
      EXPECT_EQ(d.action, c.action) << std::hex << c.hsr << " " << c.pc << " " << c.state;
      // The dispatcher reads the slot for system calls only, so the 2 in the Slow_trap rows is not
      // compared.
      if (c.action == Syscall || c.action == Syscall_dealien)
        {
          EXPECT_EQ(d.slot, c.slot) << std::hex << c.hsr << " " << c.pc;
        }
    }
}

TEST(Trap_classify, PlainInvokesAreTheInvocationSlotWithNothingToClear)
{
  using namespace Trap;
  struct { Mword hsr, pc, state; bool plain; } const cases[] = {
    {hsr(0x12), Invoke_return, 0, true},
    {hsr(0x12), Invoke_return, Thread_ready | Thread_rcv_wait, true},
    {hsr(0x12), Invoke_return, Thread_cancel, false},       // the cancel is cleared first
    {hsr(0x12), Invoke_return, Thread_alien, false},
    {hsr(0x12), Invoke_return, Thread_alien | Thread_dealien, false},
    {hsr(0x12), Invoke_return, Thread_vcpu_enabled | Thread_vcpu_user, false},
    {hsr(0x12), Invoke_return, Thread_vcpu_enabled, false},  // checked for the warning
    {hsr(0x12), Mem_op_return, 0, false},
    {hsr(0x12), 0x00008004, 0, false},
    {hsr(0x00), Invoke_return - 4, 0, false},               // from user mode
  };
  for (auto const &c : cases)
    {
      EXPECT_EQ(is_plain_invoke(c.hsr, c.pc, c.state), c.plain) << std::hex << c.state;
      if (c.plain)
        {
          // The dispatcher takes a plain trap straight to the invoke entry without asking
          // classify, so the two must agree. The converse need not hold: with Thread_cancel
          // pending, classify still answers Syscall.
          Decision d = classify(c.hsr, c.pc, c.state);
          EXPECT_EQ(d.action, Syscall);
          EXPECT_EQ(d.slot, 2u);
        }
    }
}

}
