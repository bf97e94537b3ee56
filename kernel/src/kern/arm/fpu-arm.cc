// The only code of the kernel that touches FPU registers; everything else
// is built without them.

#include "fpu_regs.h"

// The .fpu directive lets the assembler take VFP instructions even if the compiler was told of no
// FPU.
#define VMRS(reg) \
  ({ Mword v_; asm volatile(".fpu vfpv3-d16\n\tvmrs %0, " #reg : "=r"(v_)); v_; })
#define VMSR(reg, v) \
  asm volatile(".fpu vfpv3-d16\n\tvmsr " #reg ", %0" : : "r"(Mword(v)) : "memory")

namespace Fpu_regs {

Mword fpexc() { return VMRS(fpexc); }
void fpexc(Mword v) { VMSR(fpexc, v); }
Mword fpscr() { return VMRS(fpscr); }
void fpscr(Mword v) { VMSR(fpscr, v); }
Mword fpinst() { return VMRS(fpinst); }
void fpinst(Mword v) { VMSR(fpinst, v); }
Mword fpinst2() { return VMRS(fpinst2); }
void fpinst2(Mword v) { VMSR(fpinst2, v); }
Mword fpsid() { return VMRS(fpsid); }
Mword mvfr0() { return VMRS(mvfr0); }
Mword mvfr1() { return VMRS(mvfr1); }

Mword hcptr()
{
  Mword v;
  asm volatile("mrc p15, 4, %0, c1, c1, 2" : "=r"(v));
  return v;
}

// The isb makes the new trap setting hold for the very next instruction, which may already be an
// FPU access.
void hcptr(Mword v)
{ asm volatile("mcr p15, 4, %0, c1, c1, 2; isb" : : "r"(v) : "memory"); }

Mword cpacr()
{
  Mword v;
  asm volatile("mrc p15, 0, %0, c1, c0, 2" : "=r"(v));
  return v;
}

void cpacr(Mword v)
{ asm volatile("mcr p15, 0, %0, c1, c0, 2; isb" : : "r"(v) : "memory"); }

void save_d(Mword *d, bool d32)
{
  // The write-back moves d on by 128 bytes, so d16 lands in word 32. Without d32 the upper 32
  // words stay untouched.
  asm volatile(".fpu vfpv3-d16\n\tvstmia %0!, {d0-d15}" : "+r"(d) : : "memory");
  if (d32)
    asm volatile(".fpu vfpv3\n\tvstmia %0, {d16-d31}" : : "r"(d) : "memory");
}

void load_d(Mword const *d, bool d32)
{
  asm volatile(".fpu vfpv3-d16\n\tvldmia %0!, {d0-d15}" : "+r"(d) : : "memory");
  // Needs the d32 that was used for saving; otherwise it loads whatever the upper 32 words hold.
  if (d32)
    asm volatile(".fpu vfpv3\n\tvldmia %0, {d16-d31}" : : "r"(d) : "memory");
}

}
