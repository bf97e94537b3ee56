// The hostile programs' random numbers: xorshift32, so that a whole run
// follows from its seed. One generator per thread, or the program's.
#pragma once

#include <stdint.h>

namespace Ktest {

class Rng
{
public:
  explicit Rng(uint32_t seed) : _state(seed ? seed : 1) {}

  uint32_t rnd()
  {
    uint32_t x = _state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return _state = x;
  }
  uint32_t below(uint32_t n) { return n ? rnd() % n : 0; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  void seed(uint32_t s) { _state = s ? s : 1; }

private:
  uint32_t _state;
};

inline Rng rng{1};

inline uint32_t rnd() { return rng.rnd(); }
inline uint32_t below(uint32_t n) { return rng.below(n); }
inline bool chance(uint32_t percent) { return rng.chance(percent); }

}
