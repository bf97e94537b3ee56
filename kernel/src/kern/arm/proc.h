// The processor's interrupt mask, barriers and hints.
#pragma once

#include "types.h"

namespace Proc {

// Holds the whole CPSR, not just the mask bits; sti_restore looks at Psr_i and Psr_f alone.
typedef Mword Status;

enum : Mword { Psr_i = 0x80, Psr_f = 0x40, Psr_if = Psr_i | Psr_f };

inline Status status()
{
  Mword v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

// Disables IRQs and FIQs; answers the previous mask.
inline Status cli_save()
{
  Status s = status();
  asm volatile("cpsid if" : : : "memory");
  return s;
}

// Only ever unmasks. A bit that was set in s stays masked, so nested save and restore pairs work:
// an inner pair that saved 0xc0 in these bits enables nothing, and the outer one does.
inline void sti_restore(Status s)
{
  if (!(s & Psr_i))
    asm volatile("cpsie i" : : : "memory");
  if (!(s & Psr_f))
    asm volatile("cpsie f" : : : "memory");
}

inline void cli() { asm volatile("cpsid if" : : : "memory"); }
inline void sti() { asm volatile("cpsie if" : : : "memory"); }
// Tests the IRQ bit alone; masked FIQs do not count.
inline bool irqs_disabled() { return status() & Psr_i; }

inline void pause() { asm volatile("yield" : : : "memory"); }
inline void wfe() { asm volatile("wfe" : : : "memory"); }
inline void sev() { asm volatile("sev" : : : "memory"); }
// The barrier completes outstanding memory accesses before the CPU goes to sleep.
inline void wfi() { asm volatile("dsb sy; wfi" : : : "memory"); }
inline void dmb() { asm volatile("dmb ish" : : : "memory"); }
inline void dmb_st() { asm volatile("dmb ishst" : : : "memory"); }
inline void dsb() { asm volatile("dsb ish" : : : "memory"); }
inline void dsb_st() { asm volatile("dsb ishst" : : : "memory"); }
inline void isb() { asm volatile("isb" : : : "memory"); }

// The MPIDR affinity fields that identify this CPU.
inline Mword cpu_affinity()
{
  Mword v;
  asm volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(v));
  // Drops the top byte, which holds flags and no affinity: 0x80000001 becomes 1.
  return v & 0x00ffffff;
}

[[noreturn]] inline void halt()
{
  for (;;)
    {
      // A pending interrupt ends WFI even while masked, hence the loop.
      cli();
      wfi();
    }
}

}
