// The system-call table: slot 2 the invocation entry, 3 the user cache
// maintenance, 4 the slow path. The trap dispatcher's short way for the
// common invocation branches to the slot-2 entry directly, and its
// page-fault path calls the fault handler directly; switching an entry
// rewrites those branches too, so that neither way pays for a switch that
// is off.
#pragma once

struct Kernel_entry_frame;

extern "C" void (*sys_call_table[5])(Kernel_entry_frame *);

namespace Sys_call_table {

typedef void Entry(Kernel_entry_frame *);

// Start-up: finds the branches to rewrite; a build without them stops.
void init();
// Slot 2 and the short way's branch: slot 2 is written only here, so that
// both keep to one entry.
void set_invoke_entry(Entry *e);
// The page-fault path with (true) or without the page-fault log hook.
void set_page_fault_logging(bool on);

}
