// Unit tests reach the generic-timer registers of the ARM layer; their
// register file is timer_regs_fake.h.
#include "../../src/kern/arm/timer_regs.h"
