// What the debugger has switched on of the IPC and page-fault traces. The
// kernel's logged invocation entry and its page-fault log point read these
// words on every CPU without a lock; only the debugger writes them, while
// the other CPUs wait in it.
#pragma once

#include "types.h"

class String_buffer;

struct Log_settings
{
  Mword ipc_thread_negate;
  Mword ipc_thread;                    // debug ID; 0 no restriction
  Mword ipc_task_negate;
  Mword ipc_task;                      // debug ID; 0 no restriction
  Mword ipc_send_only;                 // skip invocations without capability
  Mword ipc_enabled;
  Mword ipc_results;
  Mword ipc_to_buffer;                 // 0: printed at once
  Mword ipc_slow_path;                 // shown in the status only
  Mword pf_enabled;
  Mword pf_to_buffer;
  Mword pf_thread;
  Mword pf_thread_negate;
  Mword pf_low, pf_high;               // both 0: no range

  // Whether an invocation of thread t (of task task) with selector is
  // logged; label -23, the debugger's protocol, never is.
  bool ipc_logged(Mword thread, Mword task, Mword selector, Mword tag) const;
  // Whether a page fault at pfa of thread is logged.
  bool pf_logged(Mword thread, Address pfa) const;
};

extern Log_settings log_settings;

// IPC logging: 0 off; 1 to the console and 2 into the buffer, with the
// logged invocation entry; 3 the normal entry, marked as the slow path.
void set_ipc_logging(unsigned mode);
// Page-fault logging: 0 off, 1 to the console, 2 into the buffer.
void set_pf_logging(unsigned mode);

// The status lines of the two traces, each ended by a newline.
void show_ipc_log_status(String_buffer *b);
void show_pf_log_status(String_buffer *b);
