// The VFP/Advanced SIMD unit's registers and the HYP coprocessor traps.
// Only the FPU code uses them; they are built in fpu-arm.cc, the one file
// that may touch FPU registers.
#pragma once

#include "types.h"

namespace Fpu_regs {

Mword fpexc();
void fpexc(Mword v);
Mword fpscr();
void fpscr(Mword v);
Mword fpinst();
void fpinst(Mword v);
Mword fpinst2();
void fpinst2(Mword v);
Mword fpsid();
Mword mvfr0();
Mword mvfr1();

Mword hcptr();
void hcptr(Mword v);
Mword cpacr();
void cpacr(Mword v);

// d0-d15, and d16-d31 with d32, to or from 64 words.
void save_d(Mword *d, bool d32);
void load_d(Mword const *d, bool d32);

}
