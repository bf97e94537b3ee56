// Unit tests: the CPU sets that the kernel reads, set by the tests.
#pragma once

#include "types.h"

class Cpu
{
public:
  static Mword present_mask() { return __atomic_load_n(&_present, __ATOMIC_RELAXED); }
  static Mword online_mask() { return __atomic_load_n(&_online, __ATOMIC_RELAXED); }
  static void mark_present(unsigned n) { __atomic_fetch_or(&_present, 1U << n, __ATOMIC_SEQ_CST); }
  static void mark_online(unsigned n) { __atomic_fetch_or(&_online, 1U << n, __ATOMIC_SEQ_CST); }
  // Tests only: takes CPUs off again.
  static void set_online_mask(Mword m) { __atomic_store_n(&_online, m, __ATOMIC_SEQ_CST); }

  static inline Mword _present = 1;
  static inline Mword _online = 1;
};
