// The interrupt-controller protocol (label -1): MR0 is the operation, MR1
// the interrupt's number where it names one.
#pragma once

#include <stdint.h>

namespace Zv { namespace Icu_ops {

enum : uint32_t
{
  Op_bind = 0,                  // the IRQ object as item
  Op_unbind = 1,
  Op_info = 2,                  // features, number of interrupts, MSIs
  Op_msi_info = 3,
  Op_unmask = 4,                // no reply
  Op_mask = 5,                  // no reply
  Op_set_mode = 6,
};

}}
