/*
 * Each function is one CP15 access on the calling CPU; a 64-bit register moves as two words, low
 * half first.
 */
#include "timer_regs.h"

#include "cp15.h"

namespace Timer_regs {

Unsigned32 cntfrq() { return MRC(0, c14, c0, 0); }
void set_cntfrq(Unsigned32 v) { MCR(0, c14, c0, 0, v); }

Unsigned64 cntpct()
{
  Mword lo, hi;
  // Without the isb the core could sample the count ahead of earlier instructions.
  asm volatile("isb; mrrc p15, 0, %0, %1, c14" : "=r"(lo), "=r"(hi) : : "memory");
  return Unsigned64(hi) << 32 | lo;
}

Unsigned64 cnthp_cval()
{
  Mword lo, hi;
  asm volatile("mrrc p15, 6, %0, %1, c14" : "=r"(lo), "=r"(hi));
  return Unsigned64(hi) << 32 | lo;
}

void set_cnthp_cval(Unsigned64 v)
{
  // The isb makes the new compare value take effect before the code that follows.
  asm volatile("mcrr p15, 6, %0, %1, c14; isb"
               : : "r"(Mword(v)), "r"(Mword(v >> 32)) : "memory");
}

void set_cnthp_ctl(Mword v) { MCR(4, c14, c2, 1, v); asm volatile("isb" ::: "memory"); }
Mword cntv_ctl() { return MRC(0, c14, c3, 1); }
void set_cntv_ctl(Mword v) { MCR(0, c14, c3, 1, v); }
void set_cntkctl(Mword v) { MCR(0, c14, c1, 0, v); }
void set_cnthctl(Mword v) { MCR(4, c14, c1, 0, v); }
Mword id_pfr1() { return MRC(0, c0, c1, 1); }

}
