// The parameters of a run-thread request, four words in this order.
#pragma once

#include <stdint.h>

#include "cpu_set.h"

namespace Kiv {

struct Sched_params
{
  Cpu_set cpus;
  uint32_t prio;
  uint32_t quantum;             // 0: the kernel's default

  static constexpr Sched_params everywhere(uint32_t prio) { return {Cpu_set::all(), prio, 0}; }
};

static_assert(sizeof(Sched_params) == 16);

}
