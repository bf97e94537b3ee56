// The generic-timer registers of the calling CPU that the kernel uses. Unit
// tests link a register file of their own in place of the CP15 accesses.
#pragma once

#include "types.h"

namespace Timer_regs {

Unsigned32 cntfrq();
void set_cntfrq(Unsigned32 v);
// The physical count, read after an instruction barrier.
Unsigned64 cntpct();
// The hypervisor physical timer, which raises the scheduling tick.
Unsigned64 cnthp_cval();
void set_cnthp_cval(Unsigned64 v);
void set_cnthp_ctl(Mword v);
// The virtual timer of the running context.
Mword cntv_ctl();
void set_cntv_ctl(Mword v);
void set_cntkctl(Mword v);
void set_cnthctl(Mword v);
Mword id_pfr1();

}
