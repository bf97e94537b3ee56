// The 64-bit registers of a GICv3 and its ITS, reached as two 32-bit
// halves as the architecture allows from AArch32. The low half goes first:
// the valid bits of base registers are in the high one.
#pragma once

#include <io_register_block.h>

#include "types.h"

namespace Gic_reg64 {

inline Unsigned64 read(Zv::Io_register_block const *regs, unsigned long r)
{ return regs->read32(r) | Unsigned64(regs->read32(r + 4)) << 32; }

inline void write(Zv::Io_register_block const *regs, unsigned long r, Unsigned64 v)
{
  regs->write32(r, Unsigned32(v));
  regs->write32(r + 4, Unsigned32(v >> 32));
}

}
