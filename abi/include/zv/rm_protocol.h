// The region-map protocol (label 0x4005): MR0 is the operation. A region
// map is also the pager of its program's threads (page faults, label -2).
#pragma once

#include <stdint.h>

namespace Zv { namespace Rm {

enum : uint32_t
{
  Op_attach = 0,                // address, size, flags, offset (64 bits), alignment,
                                // client word; the dataspace as item
  Op_detach = 1,                // address, size, detach flags
  Op_reserve_area = 3,          // address, size, flags, alignment
  Op_free_area = 4,             // an address inside the area
  Op_list_regions = 5,          // from an address: up to 31 {start, end}
  Op_list_areas = 6,
};

// Attach and reserve flags.
enum : uint32_t
{
  Rights = 0xf,                 // X 1, W 2, R 4, as in a memory flexpage
  Caching = 0x30,
  Detach_clear = 0x200,         // with W: detaching clears the dataspace range
  Refused = 0x400,
  Reserved = 0x800,             // region: no dataspace; area: closed to attaches
  Search = 0x20000,             // find a free address
  In_area = 0x40000,            // inside an open area
};

// Detach flags, and the result bits of a detach.
enum : uint32_t
{
  Detach_whole = 2,             // the whole region, wherever the range lies
  Detach_keep = 4,              // leave the dataspace's contents
  Removed = 0, Shrunk = 1, Split = 2, More = 4,
};

}}
