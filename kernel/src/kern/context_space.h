// The memory-space half of a context switch, provided by the memory-space
// unit: makes next's memory space this CPU's current one. It runs on
// next's stack with interrupts off, after prev has left the CPU.
#pragma once

class Context;

void switch_address_space(Context *next, Context *prev);
