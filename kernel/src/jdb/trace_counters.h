// The two trace counters that stamp every new trace entry (pmc1, pmc2):
// each bound to one of the kernel's event counters in the trace buffer's
// status page, or to an event of the performance-monitor unit, or to
// nothing. No kernel code counts these events yet.
#pragma once

#include "types.h"

namespace Trace_counters {

enum : Mword { Kernel_event = 0x80000000, Count = 12 };

// The counter's name; null for the unused indices 2 and 3 and past the end.
char const *name(unsigned i);
// The indices that exist in this kernel, in the order of the viewer's list.
extern unsigned char const existing[7];

}

// 1 and "on", the counter's name and its event (index | bit 31) when the
// slot reads a kernel event counter; else 0, "off" and "".
int describe_trace_counter(unsigned slot, char const **state, char const **name, Mword *event);
// An event with bit 31 binds the slot to that kernel counter: 1, or 0 for
// an index of 12 or more (nothing changes). Any other event drops the
// slot's kernel counter and answers 0, so that the caller binds a
// performance-monitor event. Slots other than 0 and 1 answer 0.
int bind_trace_counter(unsigned slot, Mword event);
