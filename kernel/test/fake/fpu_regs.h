// Unit tests: the FPU's registers and the HYP coprocessor traps as
// variables, with counts of the trap-register writes.
#pragma once

#include <cstring>

#include "types.h"

namespace Fpu_regs {

// Assigning a fresh Fake{} puts registers and write counters back to their initial values
// together.
struct Fake
{
  Mword fpexc = 0, fpscr = 0, fpinst = 0, fpinst2 = 0;
  Mword fpsid = 0x41023090, mvfr0 = 0x10110222, mvfr1 = 0x11111111;
  Mword hcptr = 0, cpacr = 0;
  // Two words for each 64-bit register, so 64 words hold 32 of them.
  Mword d[64] = {};
  unsigned hcptr_writes = 0, fpexc_writes = 0;
};
inline Fake fake;

inline Mword fpexc() { return fake.fpexc; }
// Counts a write even if the value stays the same, which lets a test notice redundant ones;
// setting the field directly is not counted.
inline void fpexc(Mword v) { fake.fpexc = v; ++fake.fpexc_writes; }
inline Mword fpscr() { return fake.fpscr; }
inline void fpscr(Mword v) { fake.fpscr = v; }
inline Mword fpinst() { return fake.fpinst; }
inline void fpinst(Mword v) { fake.fpinst = v; }
inline Mword fpinst2() { return fake.fpinst2; }
inline void fpinst2(Mword v) { fake.fpinst2 = v; }
inline Mword fpsid() { return fake.fpsid; }
inline Mword mvfr0() { return fake.mvfr0; }
inline Mword mvfr1() { return fake.mvfr1; }

inline Mword hcptr() { return fake.hcptr; }
inline void hcptr(Mword v) { fake.hcptr = v; ++fake.hcptr_writes; }
inline Mword cpacr() { return fake.cpacr; }
inline void cpacr(Mword v) { fake.cpacr = v; }

// 32 registers of 8 bytes make 256 bytes, 16 make 128. Without d32 the upper half of the
// destination keeps its old contents.
inline void save_d(Mword *d, bool d32) { std::memcpy(d, fake.d, d32 ? 256 : 128); }
inline void load_d(Mword const *d, bool d32) { std::memcpy(fake.d, d, d32 ? 256 : 128); }

}
