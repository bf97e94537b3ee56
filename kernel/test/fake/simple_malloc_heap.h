// Unit tests: the kernel's simple_malloc heap, taken once per test program
// from the simulated CPUs' kernel heap, as start-up takes it from the
// kernel's.
#pragma once

#include "kmem_alloc.h"
#include "sim_cpus.h"
#include "simple_malloc.h"

inline void simple_malloc_ready()
{
  static bool const ready = [] {
    Kmem_alloc *const saved = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    simple_malloc_init();
    Kmem_alloc::_alloc = saved;
    return true;
  }();
  (void)ready;
}
