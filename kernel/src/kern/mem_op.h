// Cache maintenance on behalf of user programs, over their own memory.
#pragma once

#include "types.h"

class Mem_space;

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

// The range [start, end) as the space maps it; unmapped parts are skipped.
void cache_maint(Mem_space *space, Mword op, Address start, Address end);
void clean_inv_dcache_all();

}
