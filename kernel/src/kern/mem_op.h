// Cache maintenance on behalf of user programs, over their own memory.
#pragma once

#include "types.h"

class Mem_space;
class Thread;
struct Kernel_entry_frame;

namespace Mem_op {

enum Op : Mword
{
  Clean_data = 0,
  Flush_data = 1,
  Inv_data = 2,
  Coherent = 3,            // data cleaned, instructions invalidated
  Dma_coherent = 4,
  Flush_all = 5,           // the whole data cache, whatever the range
};

// The range [start, end) as the space maps it; unmapped parts, and
// frames that are not RAM (which the kernel reaches through its identity
// mapping of RAM only), are skipped.
void cache_maint(Mem_space *space, Mword op, Address start, Address end);
void clean_inv_dcache_all();

// The same for thread t in its own space, with t marked as inside a
// memory operation meanwhile; 0 when done.
Mword user_cache_maint(Thread *t, Mword op, Address start, Address end);
// The trap code's step for a data abort of the kernel: when t was inside a
// memory operation, the operation ends with -ZV_EFAULT in the user's r0
// (frame f) and the caller resumes t from f: true.
bool end_on_fault(Thread *t, Kernel_entry_frame *f);

}
