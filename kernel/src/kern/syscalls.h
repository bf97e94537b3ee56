// The system-call entry's decoding: which object an invocation names, and
// with which rights.
#pragma once

#include "types.h"

class Kobject_interface;
class Thread;

// The registers of an invocation in the trap frame.
enum : unsigned { Reg_tag = 0, Reg_selector = 2, Reg_timeouts = 3, Reg_label = 4 };

struct Syscall_target
{
  Kobject_interface *obj = nullptr;    // null: the selector names nothing
  Mword rights = 0;
  // Set (obj is its face) for the reply partner and the thread itself:
  // invoked without a virtual call, on the way of every reply.
  Thread *thread = nullptr;

  // The reply partner (used up when consume is set), the thread itself
  // (all rights) or a slot of its task's capability table.
  static Syscall_target find(Thread *t, Mword selector, bool consume);
};
