// The kernel's own mappings: device registers and single kernel pages.
#pragma once

#include "types.h"

namespace Kmem {

enum Mem_type { Device = 0, Normal = 1 };

// The kernel virtual address of phys, mapped into the register window.
Address map_mmio(Address phys, size_t size, Mem_type type = Device, bool exec = false);
// A fresh 4 KB page at a fixed kernel address; 0 when no memory.
Address map_kernel_page(Address va, bool zero, unsigned flags);

}
