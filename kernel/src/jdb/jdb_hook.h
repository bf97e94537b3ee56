// What the kernel takes from its debugger: the trap hook that the
// debugger's set-up installs, and the entries through which kernel code
// stops in the debugger. Each entry builds a debugger-entry frame on the
// caller's stack and returns when the user leaves the debugger.
#pragma once

#include "types.h"

struct Kernel_entry_frame;

namespace Jdb_hook {

// Runs the debugger for a trap of the CPU with that number; 0 until the
// debugger installs itself.
typedef Mword Trap_handler(Kernel_entry_frame *frame, unsigned cpu);
extern Trap_handler *trap_handler;

inline bool installed() { return trap_handler != nullptr; }

// Whether the debugger is stopping all CPUs: one parked for good (on the
// kernel's way out) joins the stop through the debug IPI's entry.
bool stop_under_way();

}

extern "C" {

// Code 0xcc000000: a NUL-terminated reason.
void enter_debugger(char const *reason);
// Code 0xcc000001: a text of len bytes.
void enter_debugger_text(char const *text, unsigned len);
// Code 0xcc000002: debugger commands (len characters, NUL-terminated), run
// as if typed; the prompt comes only when one of them needs it.
void run_debugger_commands(char const *cmds, unsigned len);
// Code 0xcc000003: the debug IPI's entry.
void enter_debugger_ipi();

// The stubs' and the debug events' way in: finds the CPU, runs the trap
// hook on the CPU's debugger stack and answers its result.
Mword nested_trap_handler(Kernel_entry_frame *frame);

}
