// Unit tests: the debug unit's fields as the board has them, its
// registers as plain words of one CPU that the tests set and read.
#pragma once

#include "../../src/kern/arm/debug_unit.h"

namespace Debug_unit_fake {

struct Regs
{
  Mword didr = 0x3515f021;           // QEMU's cortex-a15
  Mword dscr = 0, vcr = 0, oslar = 0, wfar = 0;
  Mword bvr[16] = {}, bcr[16] = {}, wvr[16] = {}, wcr[16] = {};
};

inline Regs regs;

}
