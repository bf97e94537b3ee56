// Kernel-user memory: kernel heap blocks that a task also maps at a user
// address, for its threads' UTCBs and vCPU state areas. The kernel reaches
// them at their kernel address, the task's threads at the user address.
// A task's regions form a list, newest first, that only grows while the
// task lives (look-ups walk it without a lock) and goes with the task.
#pragma once

#include "types.h"

struct Ku_mem_region
{
  Ku_mem_region *next;
  Address u_addr;                      // a multiple of 4 KB
  Address k_addr;                      // the block, aligned to its size
  Mword size;                          // a power of two, 4 KB to 128 KB

  // Whether [u, u + sz) lies inside the region; sz not above 2^32 - u.
  bool contains(Address u, Mword sz) const
  { return u - u_addr < size && sz <= size - (u - u_addr); }
  // The kernel's address of the user address u inside the region.
  Address kernel_addr(Address u) const { return k_addr + (u - u_addr); }
};

static_assert(sizeof(Ku_mem_region) == 16);
