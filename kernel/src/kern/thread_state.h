// The bits of a thread's state word, shared by the execution core and the
// thread code.
#pragma once

#include "types.h"

enum Thread_state : Mword
{
  Thread_ready             = 0x1,
  Thread_drq_ready         = 0x2,        // runnable only to work off its DRQs
  Thread_send_wait         = 0x4,
  Thread_rcv_wait          = 0x8,
  Thread_rcv_in_progress   = 0x10,
  Thread_transfer          = 0x20,
  Thread_cancel            = 0x80,
  Thread_timeout           = 0x100,
  Thread_dead              = 0x200,
  Thread_suspended         = 0x400,
  Thread_migrate           = 0x1000,
  Thread_resched           = 0x2000,
  Thread_fpu_owner         = 0x8000,
  Thread_alien             = 0x10000,
  Thread_dealien           = 0x20000,
  Thread_exc_in_progress   = 0x40000,
  Thread_drq_wait          = 0x100000,
  Thread_lock_wait         = 0x200000,
  Thread_vcpu_enabled      = 0x400000,
  Thread_vcpu_user         = 0x800000,
  Thread_vcpu_fpu_disabled = 0x1000000,
  Thread_ext_vcpu_enabled  = 0x2000000,

  Thread_ready_mask        = Thread_ready | Thread_drq_ready,
  Thread_ipc_mask          = Thread_send_wait | Thread_rcv_wait | Thread_rcv_in_progress,
};
