// ARM processor specifics of every ARM board: the kernel's mode and the
// processor identification for the kernel info page.
#pragma once

#include "platform_base.h"

class Platform_arm : public Platform_base
{
public:
  enum class EL_Support { EL2 = 0, EL1 = 1, Unknown = 2 };

  void setup_kernel_config(zv_kernel_info_t *kip) override;
  // Boards that can enter HYP mode from a lower mode say how.
  virtual bool arm_switch_to_hyp() { return false; }

protected:
  void setup_kernel_config_arm_common(zv_kernel_info_t *kip);

  EL_Support kernel_type = EL_Support::Unknown;
};
