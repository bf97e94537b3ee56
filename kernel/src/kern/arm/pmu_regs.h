// The performance-monitor registers of the calling CPU. Unit tests link a
// register file of their own in place of the CP15 accesses.
#pragma once

#include "types.h"

namespace Pmu_regs {

Mword pmcr();
void set_pmcr(Mword v);
void set_pmcntenset(Mword v);
void set_pmuserenr(Mword v);
void set_pmselr(Mword v);
Mword pmxevcntr();
Mword pmxevtyper();
void set_pmxevtyper(Mword v);
Mword pmccntr();
// The boot CPU's ID_DFR0 as its identification record holds it.
Mword id_dfr0();

}
