// A scheduling context: a priority and a time quantum. Every context has
// one embedded in its thread block (so its owner is its address rounded
// down to 4 KB) and runs on its current one, normally its own.
#pragma once

#include "config.h"
#include "per_cpu_data.h"
#include "types.h"

class Context;
class Ready_queue;

// Scheduling parameters as the scheduler object hands them on. Words 0
// and 1 are its own; word 2 says how the rest reads.
struct Sched_params
{
  enum : Smword { Extended = -1 };

  Mword own[2];
  Smword kind;           // 0 or more: the priority, with quantum
  Mword quantum;
  Mword ext_quantum;     // kind Extended: the quantum and, in the low
  Mword ext_prio;        // 16 bits, the priority
};

class Sched_context
{
  friend class Ready_queue;

public:
  enum : unsigned { Max_prio = 255 };

  constexpr Sched_context() = default;

  Context *context() const
  {
    return reinterpret_cast<Context *>(reinterpret_cast<Address>(this)
                                       & ~Address(Config::Thread_block_size - 1));
  }

  unsigned prio() const { return _prio; }
  // Only while in no ready queue.
  void set_prio(unsigned p) { _prio = p > unsigned(Max_prio) ? unsigned(Max_prio) : p; }
  Unsigned64 quantum() const { return _quantum; }
  void set_quantum(Unsigned64 q) { _quantum = q; }
  // Microseconds left of the running timeslice; 0 is none.
  Unsigned64 left() const { return _left; }
  void set_left(Unsigned64 l) { _left = l; }
  void replenish() { _left = _quantum; }

  bool in_ready_list() const { return __atomic_load_n(&_next, __ATOMIC_RELAXED); }

  // Priority and quantum from the scheduler object's record; the time
  // left is the caller's business.
  void set(Sched_params const *p);

  // Each CPU's ready queue.
  static Per_cpu<Ready_queue> rq;

private:
  Sched_context *_next = nullptr;      // 0: in no ready queue
  Sched_context *_prev = nullptr;
  Unsigned16 _prio = 1;
  Unsigned64 _quantum = Config::Default_time_slice;
  Unsigned64 _left = Config::Default_time_slice;
};
