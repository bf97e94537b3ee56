// Each CPU's armed timeouts in eight buckets of 4096 microseconds, which
// repeat every 32768 microseconds; each bucket list is sorted by expiry
// and may hold timeouts of many rounds.
#pragma once

#include "per_cpu_data.h"
#include "timeout.h"
#include "types.h"

class Timeout_queue
{
public:
  enum : unsigned { Buckets = 8, Bucket_shift = 12 };

  constexpr Timeout_queue() = default;

  static unsigned bucket(Unsigned64 expiry) { return (expiry >> Bucket_shift) & (Buckets - 1); }

  // In expiry order, before every timeout of equal expiry.
  void enqueue(Timeout *t);
  // The expiry run of the tick at now: fires the due timeouts of the
  // buckets that the clock passed since the last run; true asks for a
  // reschedule.
  bool run(Unsigned64 now);

  Timeout *first(unsigned b) const { return static_cast<Timeout *>(_buckets[b]); }
  static Timeout *next(Timeout const *t) { return static_cast<Timeout *>(t->_next); }
  Unsigned64 last_run() const { return _last_run; }

private:
  Timeout_link *_buckets[Buckets] = {};
  Unsigned64 _last_run = 0;
};

extern Per_cpu<Timeout_queue> timeout_queue;
