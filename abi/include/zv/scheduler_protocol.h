// The scheduler protocol (label -14), spoken by the kernel's scheduler
// and by the root task's scheduler proxies: MR0 is the operation. A set
// of CPUs travels as two words: the first CPU's number (the offset) in
// bits 0-23 and the granularity g in bits 24-31 of the first, and a map
// whose bit i stands for the 2^g CPUs from offset + i * 2^g.
#pragma once

#include <stdint.h>

namespace Zv { namespace Sched {

enum : uint32_t
{
  Op_info = 0,                  // CPU-set word: map, CPU count, a third word
  Op_run_thread = 1,            // CPU-set word, map, priority, quantum; the thread as item
  Op_idle_time = 2,             // CPU-set word, map: the first CPU's idle time (64 bits)
};

enum : uint32_t
{
  Offset_mask = 0xffffff,
  Granularity_shift = 24,
  All_cpus = 0xff000000,        // offset 0, granularity 255; with map 1 every CPU
};

}}
