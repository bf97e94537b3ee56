// Each CPU's ready queue: 256 priority lists of scheduling contexts with
// round robin inside a priority, found through a two-level bitmap, and the
// CPU's current scheduling context, whose timeslice is running.
//
// A context stays in its list while it runs; blocked ones are removed
// lazily when the scheduler meets them at the head.
#pragma once

#include "per_cpu_data.h"
#include "sched_context.h"
#include "timeout.h"
#include "types.h"

class Context;

class Ready_queue
{
public:
  enum : unsigned { Prios = Sched_context::Max_prio + 1, Map_words = Prios / 32 };

  constexpr Ready_queue() = default;

  // Nothing when sc is queued already.
  void enqueue(Sched_context *sc, bool at_head);
  // Nothing when sc is not queued.
  void dequeue(Sched_context *sc);
  // A context that becomes ready, or is put back while it runs, goes to the
  // head of its list.
  void ready_enqueue(Sched_context *sc) { enqueue(sc, true); }

  // The head of the highest non-empty list; 0 when all are empty.
  Sched_context *next_to_run() const { return _heads[_highest]; }
  unsigned highest() const { return _highest; }
  Sched_context *head(unsigned prio) const { return _heads[prio]; }
  // The successor in its circular list (for walking a list, e.g. by the
  // debugger).
  static Sched_context *next(Sched_context const *sc) { return sc->_next; }
  static Sched_context *prev(Sched_context const *sc) { return sc->_prev; }
  bool prio_queued(unsigned prio) const { return _l2[prio / 32] & (1U << (prio % 32)); }

  Sched_context *current_sched() const { return _current; }
  void clear_current_sched() { _current = nullptr; }
  // Makes sc the CPU's current scheduling context: the old one keeps the
  // time left of its slice, sc's slice starts on the timeslice timeout.
  void set_current_sched(Sched_context *sc);
  // The end of the current timeslice: its context becomes the last of its
  // priority with a full quantum, and no slice runs until the next
  // set_current_sched.
  void timeslice_end();

  // Whether a context on s that becomes ready should run before the
  // current one (running on own): ties go to the woken context.
  bool deblock_preempts(Sched_context const *s, Sched_context const *own) const
  {
    return (s == _current || !_current || _current->prio() <= s->prio())
           && (!own || own->prio() <= s->prio());
  }

  // The context inside the preemption window of the scheduler, 0 if none:
  // an interrupt taken there must not schedule.
  Context *schedule_in_progress = nullptr;

private:
  unsigned prio_of_map() const;

  Unsigned32 _highest = 0;
  Unsigned32 _l1 = 0;
  Unsigned32 _l2[Map_words] = {};
  Sched_context *_heads[Prios] = {};
  Sched_context *_current = nullptr;
};

// The end-of-timeslice event of one CPU.
class Timeslice_timeout : public Timeout
{
public:
  constexpr Timeslice_timeout() = default;
  bool on_expiry() override;

  // Builds CPU 0's timeout and registers the constructor for the other
  // CPUs (a per-CPU registration of start-up).
  static void register_per_cpu();
  // Builds the timeout of cpu and points the CPU's pointer at it.
  static void init_cpu(unsigned cpu);
};

extern Per_cpu<Timeslice_timeout> timeslice_timeouts;
extern Per_cpu<Timeout *> timeslice_timeout;
