// The kernel's own HYP translation table (long-descriptor format): a
// 4-entry level-1 table and the four 2 MB-block level-2 tables that the
// physical start code built, plus level-3 tables made later.
#pragma once

#include "types.h"

extern "C" Unsigned64 boot_l1_table[4];
extern "C" Unsigned64 boot_l2_tables[4][512];

namespace Kernel_table {

enum : Unsigned64
{
  Valid = 1, Table = 3, Type_mask = 3,
  Block_normal = 0x709,          // write-back, inner shareable, access flag
  Page_normal = 0x70b,
  Page_normal_ro = 0x74b,        // AP[1] set
  Block_device = 0x701,
  Xn = 0x0040000000000000ULL,    // execute-never
  Addr_mask = 0x000000fffffff000ULL,
};

// The level-2 entry of va: the boot tables cover all 4 GB with 2 MB entries.
inline Unsigned64 *l2_entry(Address va)
{ return &boot_l2_tables[va >> 30][(va >> 21) & 511]; }

inline bool is_table(Unsigned64 e) { return (e & Type_mask) == Table; }
inline bool is_block(Unsigned64 e) { return (e & Type_mask) == Valid; }

// Writes a descriptor and drops stale translations of va on all CPUs.
void write_entry(Unsigned64 *e, Unsigned64 v, Address va);

}
