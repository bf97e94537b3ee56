// The frame with which a CPU enters the debugger: the kernel's trap frame.
// Its error word tells the kind of entry: one of the codes below, or the
// hypervisor syndrome of the trap that led here.
#pragma once

#include "entry_frame.h"

struct Jdb_entry_frame : Kernel_entry_frame
{
  enum : Mword
  {
    Kernel_call = 0xcc000000,      // r0: a NUL-terminated reason
    User_call   = 0xcc000001,      // r0: a text of r1 bytes
    Command_string = 0xcc000002,   // r0: r1 bytes of debugger commands
    Debug_ipi   = 0xcc000003,
  };

  // A debug event of the breakpoint unit, fault status 0x22: a prefetch
  // or data abort (classes 0x20, 0x21, 0x24, 0x25) as ARMv7 reports it, or
  // a breakpoint or watchpoint (0x30, 0x31, 0x34, 0x35) as QEMU does.
  static bool is_debug_event(Mword hsr)
  { return ((hsr >> 26) & 0x2a) == 0x20 && (hsr & 0x3f) == 0x22; }
  // Of those, a watchpoint's (data access; bit 6 set for a write).
  static bool is_watchpoint(Mword hsr) { return is_debug_event(hsr) && (hsr & (1U << 28)); }
  bool debug_event() const { return is_debug_event(error); }

  static Jdb_entry_frame *of(Kernel_entry_frame *f) { return static_cast<Jdb_entry_frame *>(f); }
};

static_assert(sizeof(Jdb_entry_frame) == 80);
