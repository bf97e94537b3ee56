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

  // A debug event of the breakpoint unit: a prefetch or data abort
  // (classes 0x20, 0x21, 0x24, 0x25) with fault status 0x22.
  bool debug_event() const
  { return (error >> 29) == 4 && !(error & (1U << 27)) && (error & 0x3f) == 0x22; }

  static Jdb_entry_frame *of(Kernel_entry_frame *f) { return static_cast<Jdb_entry_frame *>(f); }
};

static_assert(sizeof(Jdb_entry_frame) == 80);
