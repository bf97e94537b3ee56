// The kernel options record that the boot loader filled from the kernel's
// command line. Read in place, never written.
#pragma once

#include <zv/kernel_options.h>

namespace Koptions {

Zv_kernel_options::Options const *o();

inline bool flag(Zv_kernel_options::Flags f) { return o()->flags & f; }

}
