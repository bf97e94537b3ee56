// The name-space protocol (label 0x4001): MR0 is the operation, names
// travel as a length word and the bytes behind it, without a zero.
#pragma once

#include <stdint.h>

namespace Zv { namespace Ns {

enum : uint32_t
{
  // MR1 name length, MR2.. the name. Answer label 0, or Partly_resolved
  // when only the name's first component was found; MR1 the length of
  // the rest behind that component's "/", MR2.. the rest; one map item
  // with the entry's capability.
  Op_query = 0,
  // MR1 register flags, MR2 name length, MR3.. the name; the capability
  // as the message's typed item (none: a name without an object yet).
  Op_register = 1,
  // MR1 name length, MR2.. the name: the entry of its first component
  // goes.
  Op_unlink = 3,
};

enum : long { Partly_resolved = 0x20 };

// Register flags: the rights a query hands out beside the read right.
enum : uint32_t
{
  Rw = 0x5,                     // the write right: both bits
  Strong = 0x2,                 // the S right
  Overwrite = 0x200,            // replace a live entry of the same name
};

// The longest name a query carries: the message registers behind MR1.
enum : unsigned { Max_name = 61 * 4 };

}}
