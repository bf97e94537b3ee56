// The DMA-space protocol (label 0x4008): MR0 is the operation. A DMA
// space tells at which device address a device reaches a dataspace's
// memory; 64-bit offsets and addresses travel as two words, low word
// first, from MR2 on.
#pragma once

#include <stdint.h>

namespace Zv { namespace Dma {

enum : uint32_t
{
  Op_map = 0,                   // offset, size, attributes, direction; the dataspace
                                // as item: size mapped, device address
  Op_unmap = 1,                 // device address, size, attributes, direction
  Op_associate = 2,             // flags; the DMA task as item unless Phys_space
  Op_disassociate = 3,
};

enum : uint32_t
{
  Phys_space = 2,               // device addresses are the physical ones
};

}}
