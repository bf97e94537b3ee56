// An ARM board described by a device tree.
#pragma once

#include <string.h>

#include <zv/kernel_options.h>

#include "platform_arm.h"
#include "platform_dt.h"

class Platform_dt_arm : public Platform_dt<Platform_arm>
{
public:
  void setup_kernel_options(Zv_kernel_options::Options *o) override
  {
    uint64_t addr = dt.have_fdt() ? dt.cpu_release_addr() : ~0ULL;
    memcpy(&o->core_spin_addr, &addr, sizeof(addr));
  }
};
