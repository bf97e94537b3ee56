// Unit tests: what the fake board ends of vCPUs recorded. The register
// switches only count; the trampoline is an address.
#pragma once

#include "thread.h"

struct Thread_vcpu_fake
{
  static unsigned kernel_regs, user_regs, init_ext_regs;
  static void reset() { kernel_regs = user_regs = init_ext_regs = 0; }
};
