// The dataspace protocol (label 0x4000): MR0 is the operation, 64-bit
// offsets and sizes travel as two words, low word first, from MR2 on.
#pragma once

#include <stdint.h>

namespace Zv { namespace Ds {

enum : uint32_t
{
  Op_map = 0,                   // offset, hot spot, map flags: one map item
  Op_clear = 1,                 // offset, size
  Op_info = 2,                  // size (64 bits), flags
  Op_copy_in = 3,               // dst offset, src offset, size; the source as item
  Op_allocate = 4,              // offset, size
};

// Flags of a dataspace made by an allocator (its argument 1).
enum : uint32_t
{
  Continuous = 1,               // bit 0 or bit 1: physically contiguous
  Pinned = 2,
  Super_pages = 4,              // contiguous at 2 MB granularity
};

}}
