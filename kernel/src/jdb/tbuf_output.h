// One line of text per trace entry: the CPU and the thread, then what the
// entry's type prints. The viewer, its filter and search, the dumps and
// the console log all print entries through format_entry_header.
#pragma once

#include "types.h"

class String_buffer;
struct Tbuf_entry;

// Prints the type-specific part of a fixed type's line, given the thread
// text and the width it is printed in.
typedef void Format_entry_fn(String_buffer *buf, Tbuf_entry const *e, char const *tid,
                             int tid_width);

// Debugger set-up, once: the defaults, the print functions of the fixed
// types and the formatters of the IPC entries; the console log as the
// kernel's print hook.
void init_tbuf_output();

// A type above 8 is an assertion failure, a second function for a type a
// panic.
void register_format_function(unsigned type, Format_entry_fn *f);

// The whole line, padded with blanks to the buffer's end.
void format_entry_header(String_buffer *buf, Tbuf_entry const *e);
// The visible entry idx; nothing when there is none.
void format_visible_entry(String_buffer *buf, Mword idx);
void toggle_thread_names();

// Prints the entry on the console at once and waits for a key: "i" enters
// the debugger, "^" ends the kernel, any other key goes on.
void log_entry_to_console(Tbuf_entry const *e, char const *name);

// The kernel's word for printing an entry at once instead of keeping it,
// which the traces call; null until set-up makes it the console log.
typedef void Print_entry_fn(Tbuf_entry const *e, char const *name);
extern Print_entry_fn *print_entry_now;

void format_duration(String_buffer *buf, Mword us);

Format_entry_fn format_pf_entry, format_ipc_entry, format_ipc_result_entry, format_text_entry,
                format_text_regs_entry, format_bp_entry, format_bindata_entry;
