// The root task's own environment: the capabilities through which it
// logs, creates kernel objects and schedules.
#pragma once

#include <stdint.h>

#include <zv/cap_selector.h>

namespace Kiv {

struct Own_env
{
  uint32_t log = ZV_BASE_LOG_CAP;
  uint32_t factory = ZV_BASE_FACTORY_CAP;
  uint32_t scheduler = ZV_BASE_SCHEDULER_CAP;
};

extern Own_env const *own_env;
void init_own_env();

}
