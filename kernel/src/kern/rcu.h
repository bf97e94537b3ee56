// Read-copy update: a callback queued with Rcu::call runs on the CPU that
// queued it once every CPU taking part has passed a quiescent state (a
// scheduling tick or a request IPI) after the callback's batch began.
//
// Batch numbers are compared as serial numbers, so they may wrap.
#pragma once

#include "per_cpu_data.h"
#include "spin_lock.h"
#include "timeout.h"
#include "types.h"

struct Rcu_item
{
  typedef bool Callback(Rcu_item *);   // true asks for a reschedule

  Rcu_item *_next = nullptr;
  Callback *_call_back = nullptr;
};

// Items linked through their next fields; tail points at the last item's
// next field, or at head when the list is empty.
class Rcu_list
{
public:
  constexpr Rcu_list() : _tail(&_head) {}
  Rcu_list(Rcu_list const &) = delete;

  bool empty() const { return !_head; }
  Rcu_item *first() const { return _head; }
  void clear()
  {
    _head = nullptr;
    _tail = &_head;
  }
  void push(Rcu_item *i)
  {
    i->_next = nullptr;
    *_tail = i;
    _tail = &i->_next;
  }
  // Moves all of o to the end of this list.
  void append(Rcu_list &o)
  {
    if (o.empty())
      return;
    *_tail = o._head;
    _tail = o._tail;
    o.clear();
  }

private:
  Rcu_item *_head = nullptr;
  Rcu_item **_tail;
};

// The global batch record.
class Rcu_glbl
{
  friend class Rcu;

public:
  constexpr Rcu_glbl() = default;
  Signed32 current() const { return __atomic_load_n(&_current, __ATOMIC_RELAXED); }
  Signed32 completed() const { return __atomic_load_n(&_completed, __ATOMIC_RELAXED); }
  Mword cpus_to_go() const { return _cpus; }
  Mword rcu_cpus() const { return _active_cpus; }
  bool next_pending() const { return _next_pending; }

private:
  void start_batch();
  void cpu_quiet(unsigned cpu, Signed32 batch);

  Signed32 _current = -300;
  Signed32 _completed = -300;
  Unsigned8 _next_pending = 0;
  Spin_lock _lock;
  Mword _cpus = 0;                     // still to pass a quiescent state
  Mword _active_cpus = 0;              // taking part
};

// The RCU step of a CPU as an expiry handler; never armed.
class Rcu_timeout : public Timeout
{
public:
  constexpr Rcu_timeout() = default;
  bool on_expiry() override;
};

// One CPU's callbacks and its view of the batches.
class Rcu_data
{
  friend class Rcu;

public:
  explicit constexpr Rcu_data(unsigned cpu) : _cpu(cpu) {}
  Rcu_data(Rcu_data const &) = delete;

  // A quiescent state of this CPU (tick or request IPI).
  void pass_quiescent_state() { _q_passed = 1; }
  bool idle() const { return _idle; }
  unsigned cpu() const { return _cpu; }
  Mword len() const { return _len; }
  // For the debugger's view.
  Signed32 q_batch() const { return _q_batch; }
  bool q_passed() const { return _q_passed; }
  bool q_pending() const { return _pending; }
  Signed32 batch() const { return _batch; }
  Rcu_item *next_list() const { return _n.first(); }
  Rcu_item *current_list() const { return _c.first(); }
  Rcu_item *done_list() const { return _d.first(); }

private:
  Signed32 _q_batch = 0;               // the current batch when last looked
  Unsigned8 _q_passed = 0;
  Unsigned8 _pending = 0;              // a quiescent state is owed for _q_batch
  Unsigned8 _idle = 1;
  Signed32 _batch = 0;                 // whose end the current list waits for
  Rcu_list _n;                         // queued since the current list formed
  Mword _len = 0;
  Rcu_list _c;                         // waiting for the end of _batch
  Rcu_list _d;                         // grace period over
  Mword _cpu;
  Rcu_timeout _timeout;
};

class Rcu
{
public:
  // Serial-number order of batch numbers: a before b.
  static bool batch_before(Signed32 a, Signed32 b)
  { return Signed32(Unsigned32(a) - Unsigned32(b)) < 0; }

  // Queues a callback on the current CPU; any context, any interrupt state.
  static void call(Rcu_item *i, Rcu_item::Callback *cb);
  // Whether the tick or the request IPI should mark a quiescent state
  // and run the RCU step.
  static bool pending(Rcu_data const *d, Rcu_glbl const *g);
  // The RCU step of d's CPU (CPU lock held); true asks for a reschedule.
  static bool process_callbacks(Rcu_data *d, Rcu_glbl *g);
  // Lets a CPU take part.
  static void cpu_online(Rcu_data *d, Rcu_glbl *g);
  static void cpu_online(unsigned cpu) { cpu_online(&_rcu_data.cpu(cpu), &_rcu); }
  // A CPU that leaves: its quiescent state no longer counts and its
  // callbacks go to the executing CPU's data.
  static void cpu_gone(Rcu_data *gone, Rcu_data *here, Rcu_glbl *g);

  // The tick's and the request IPI's step on cpu, the current CPU: when
  // pending, a quiescent state and the RCU step.
  static bool do_pending_work(unsigned cpu);

  // The global record starts constant-initialised (batch -300); this
  // sets it back, or to another first batch number.
  static void init_global(Signed32 first_batch = -300);
  // Builds CPU 0's data and registers the constructor for the other CPUs
  // (a per-CPU registration of start-up).
  static void register_per_cpu();
  static void init_cpu(unsigned cpu);

  static Rcu_glbl _rcu;
  static Per_cpu<Rcu_data> _rcu_data;
};
