// Unit tests use the kernel table's real layout; the tables themselves are
// arrays of the test process (kmem_test.cc defines them).
#include "../../src/kern/arm/kernel_table.h"
