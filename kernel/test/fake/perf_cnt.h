// Unit tests reach the performance-monitor unit's header of the ARM layer;
// its registers are pmu_regs_fake.h.
#include "../../src/kern/arm/perf_cnt.h"
