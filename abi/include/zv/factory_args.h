// The typed arguments of a factory request: behind MR0 (the kind of
// object to make) each argument is a header word, {type in bits 0-7,
// length of the value in bytes in bits 16-31}, followed by its value
// padded to whole words. A header without bits but bit 15 ends the list,
// as does the end of the message.
#pragma once

#include <stdint.h>

namespace Zv { namespace Factory_arg {

enum : uint32_t
{
  Uint = 1,                     // integers: bits 0-6 equal Uint
  Int = 0x81,
  String = 2,                   // its bytes with the terminating zero
  Fpage = 3,
  Type_mask = 0xff,
  Int_mask = 0x7f,
  Len_shift = 16,
  End_ignored = 0x8000,         // the bit an end header may carry
};

constexpr uint32_t header(uint32_t type, uint32_t len) { return len << Len_shift | type; }

}}
