/*
 * Backs the timer register accessors with the fields of one shared structure, so tests can preset
 * what is read and inspect what was written.
 */
#include "timer_regs_fake.h"

#include "../../src/kern/arm/timer_regs.h"

using Timer_regs_fake::regs;

namespace Timer_regs {

Unsigned32 cntfrq() { return regs.cntfrq; }
void set_cntfrq(Unsigned32 v)
{
  regs.cntfrq = v;
  ++regs.cntfrq_writes;
}
Unsigned64 cntpct()
{
  // The caller gets the value before the step: from 100 with pct_step 1, two reads give 100 and
  // 101.
  Unsigned64 v = regs.cntpct;
  regs.cntpct += regs.pct_step;
  return v;
}
Unsigned64 cnthp_cval() { return regs.cnthp_cval; }
void set_cnthp_cval(Unsigned64 v) { regs.cnthp_cval = v; }
void set_cnthp_ctl(Mword v) { regs.cnthp_ctl = v; }
Mword cntv_ctl() { return regs.cntv_ctl; }
void set_cntv_ctl(Mword v) { regs.cntv_ctl = v; }
void set_cntkctl(Mword v) { regs.cntkctl = v; }
void set_cnthctl(Mword v) { regs.cnthctl = v; }
Mword id_pfr1() { return regs.id_pfr1; }

}
