// Unit tests of device drivers reach fake registers at their own addresses.

#include "kmem.h"

Address Kmem::map_mmio(Address phys, size_t, Mem_type, bool) { return phys; }
