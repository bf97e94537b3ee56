// The hostile programs' random numbers: xorshift32, so that a whole run
// follows from its seed.
#pragma once

#include <stdint.h>

namespace Ktest {

inline uint32_t rng_state = 1;

inline uint32_t rnd()
{
  uint32_t x = rng_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return rng_state = x;
}

inline uint32_t below(uint32_t n) { return n ? rnd() % n : 0; }
inline bool chance(uint32_t percent) { return below(100) < percent; }

}
