// A memory quota: a limit and the bytes charged against it. A limit of 0
// imposes no bound, but the bytes are still counted.
#pragma once

#include <assert.h>
#include <stdint.h>

namespace Kiv {

class Quota
{
public:
  enum : uint32_t { No_limit = 0xffffffff };   // reported as "no limit"

  constexpr explicit Quota(uint32_t limit = 0) : _limit(limit) {}

  // Charges s bytes; false (and nothing charged) when they would pass the
  // limit.
  bool alloc(uint32_t s)
  {
    if (_limit && (s > _limit || _used > _limit - s))
      return false;
    _used += s;
    return true;
  }

  void free(uint32_t s)
  {
    assert(s <= _used);
    _used -= s;
  }

  uint32_t limit() const { return _limit; }
  uint32_t used() const { return _used; }

private:
  uint32_t _limit;
  uint32_t _used = 0;
};

}
