// What the benchmark programs share: guest instructions per operation,
// read from the generic counter under "-icount shift=0" (one instruction
// per nanosecond of virtual time), and the line that reports them.
#pragma once

#include <stdint.h>

#include "ktest_out.h"

namespace Ktest {

inline uint64_t counter()
{
  uint64_t v;
  asm volatile("isb\n\tmrrc p15, 1, %Q0, %R0, c14" : "=r"(v));
  return v;
}

inline uint32_t frequency()
{
  uint32_t f;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(f));
  return f;
}

// Instructions per operation, in hundredths.
inline uint64_t per_op_x100(uint64_t ticks, uint32_t ops)
{ return ticks * 100000000000ULL / frequency() / ops; }

// A loop of two instructions a step: checks the counter's conversion.
inline uint64_t calibration_loop()
{
  enum : uint32_t { Steps = 1000000 };
  uint32_t n = Steps;
  uint64_t t0 = counter();
  asm volatile("1: subs %0, %0, #1\n\tbne 1b" : "+r"(n) : : "cc");
  return per_op_x100(counter() - t0, Steps);
}

// "BENCH: <name> <n.nn> insns/op".
inline void report(char const *name, uint64_t x100)
{
  out << "BENCH: " << name << " " << (unsigned)(x100 / 100) << "."
      << Zv::formatted(x100 % 100, 10, 2, '0') << " insns/op\n";
}

}
