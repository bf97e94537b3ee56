// Fixed configuration of the kernel.
#pragma once

#include "types.h"

namespace Config {

enum : unsigned
{
  PAGE_SHIFT = 12,
  PAGE_SIZE = 1U << PAGE_SHIFT,
  SUPERPAGE_SHIFT = 21,
  SUPERPAGE_SIZE = 1U << SUPERPAGE_SHIFT,
  Kernel_heap_size = 16U << 20,
  Thread_block_size = 4096,
  Scheduler_granularity = 1000,        // microseconds per tick
  Default_time_slice = 10000,
};

}
