// A context is the execution half of every thread: what the scheduler
// queues, a kernel stack with the saved processor state, and the requests
// through which other CPUs reach it. It is the first part of the thread
// record at the start of a 4 KB thread block, so the current context is
// the stack pointer rounded down and every object embedded in the block
// (scheduling context, own DRQ, pending-ready link) leads back to it.
//
// Only the home CPU changes a context: other CPUs post state changes in
// its pending masks and hand it to the home CPU's pending-ready queue
// with one request IPI when that queue becomes non-empty.
#pragma once

#include "config.h"
#include "current_context.h"
#include "drq.h"
#include "kassert.h"
#include "per_cpu_data.h"
#include "queue.h"
#include "rcu.h"
#include "sched_context.h"
#include "spin_lock.h"
#include "thread_state.h"
#include "types.h"

class Ready_queue;
class Switch_lock;
class Timeout;
struct Migration_request;

class Context
{
  friend class Switch_lock;

public:
  enum Switch_result
  {
    Switch_done = 0,                   // nothing more is due
    Switch_resched = 1,                // switched (or running) and a reschedule is due
    Switch_failed = 2,
  };

  // What the target's helping context becomes in a switch.
  enum Helping_mode
  {
    Helping = 0,                       // the caller: the target runs on its behalf
    Not_helping = 1,                   // the target itself
    Ignore_helping = 2,                // unchanged
  };

  enum : Mword { Hcr_default = 0x678103f };

  // The processor state that a switch saves and loads per context.
  struct Hyp_regs
  {
    Unsigned64 par = 0;
    Unsigned64 hcr = Hcr_default;
    Unsigned64 cntvoff = 0;            // loaded, never saved
    Unsigned64 cntv_cval = 0;
    Mword cntkctl = 3;
    Mword cntv_ctl = 0;
    Mword tpidrprw = 0;
    Mword contextidr = 0;
    // r8-r12, sp, lr and spsr of fiq, then sp, lr and spsr of irq, svc,
    // abt and und.
    Mword banked[20] = {};
  };

  Context();
  virtual ~Context() = 0;
  // Re-inserts the armed timeout after a move to a new CPU.
  virtual void rearm_timeout() = 0;
  // Carries out a posted migration for a context that is not current;
  // true asks for a reschedule.
  virtual bool handle_migration() = 0;

  // ------------------------------------------------------------- state
  Mword state(bool check = true) const
  {
    (void)check;
    return __atomic_load_n(&_state, __ATOMIC_RELAXED);
  }
  // Atomic, since requests of other CPUs change the state too. Inline:
  // the IPC and switch paths make several of them per operation.
  void state_add(Mword bits, bool check = true);
  void state_del(Mword bits, bool check = true);
  // state := (state & keep) | add; answers the old state.
  Mword state_change(Mword keep, Mword add, bool check = true);

  // The context is changed only on its home CPU, or anywhere while that
  // CPU is offline (a new context's home is no CPU).
  bool check_for_current_cpu() const;

  unsigned cpu() const { return __atomic_load_n(&_cpu, __ATOMIC_RELAXED); }
  void set_cpu(unsigned c) { __atomic_store_n(&_cpu, c, __ATOMIC_RELAXED); }
  unsigned home_cpu() const { return __atomic_load_n(&_home_cpu, __ATOMIC_RELAXED); }
  // Under the remote-change lock once other CPUs can see the context.
  void set_home_cpu(unsigned c) { __atomic_store_n(&_home_cpu, c, __ATOMIC_RELAXED); }
  bool on_home_cpu() const { return cpu() == home_cpu(); }

  // Guards the home CPU and the pending masks; taken with interrupts off,
  // after a pending-ready queue lock when both are held.
  Spin_lock &remote_lock() { return _remote_lock; }
  // Posts a state change for the home CPU; false, with nothing posted,
  // when the context is homed on this CPU by now.
  bool post_pending_state(Mword clear, Mword set);
  Mword pending_set() const { return _pending_set; }
  Mword pending_clear() const { return _pending_clear; }
  // Applies the posted changes on the home CPU.
  void apply_pending_state();

  Mword kernel_sp() const { return _kernel_sp; }
  void set_kernel_sp(Mword sp) { _kernel_sp = sp; }
  Context *helper() const { return _helper; }
  void set_helper(Context *h) { _helper = h; }
  Smword lock_cnt() const { return __atomic_load_n(&_lock_cnt, __ATOMIC_RELAXED); }
  Mword running_under_lock() const { return __atomic_load_n(&_running_under_lock, __ATOMIC_RELAXED); }

  Sched_context *own_sched() { return &_sched_context; }
  Sched_context *sched() const { return _sched; }
  void set_sched_context(Sched_context *s) { _sched = s; }
  bool in_ready_list() const { return _sched->in_ready_list(); }
  // Moves the context onto s, at the tail of its priority, ending the old
  // scheduling context's claim on the running timeslice.
  void set_sched(Sched_context *s, Ready_queue *rq);

  // Other CPUs read the counter (a CPU's idle time): single-copy atomic
  // 64-bit accesses keep its halves together. Only the context's CPU adds.
  Unsigned64 consumed_time() const { return __atomic_load_n(&_consumed_time, __ATOMIC_RELAXED); }
  void consume_time(Unsigned64 us)
  { __atomic_store_n(&_consumed_time, consumed_time() + us, __ATOMIC_RELAXED); }

  Drq *own_drq() { return &_drq; }
  Queue *drq_q() { return &_drq_q; }
  bool drq_pending() const { return !_drq_q.empty(); }

  Migration_request *pending_migration() const
  { return __atomic_load_n(&_migration, __ATOMIC_RELAXED); }
  // Both answer the request that was there.
  Migration_request *exchange_migration(Migration_request *m)
  { return __atomic_exchange_n(&_migration, m, __ATOMIC_ACQ_REL); }
  Migration_request *take_migration() { return exchange_migration(nullptr); }

  Timeout *timeout() const { return _timeout; }
  void set_timeout(Timeout *t) { _timeout = t; }

  Rcu_item *rcu_item() { return &_rcu_item; }
  Queue_item *pending_ready_link() { return &_pending_ready; }
  bool in_pending_ready() const { return _pending_ready.queued(); }

  Mword tpidrurw() const { return _tpidrurw; }
  Mword tpidruro() const { return _tpidruro; }
  void set_user_tp(Mword rw, Mword ro)
  {
    _tpidrurw = rw;
    _tpidruro = ro;
  }
  Address vcpu_state() const { return _vcpu_state; }
  void set_vcpu_state(Address kernel_addr) { _vcpu_state = kernel_addr; }
  Hyp_regs &hyp() { return _hyp; }

  // ---------------------------------------------------------- switching
  // Switches from this, the current context, to t; returns when some CPU
  // switches back. CPU lock held.
  Switch_result switch_exec(Context *t, Helping_mode mode);
  // switch_exec (t, Not_helping) for a context that this one, the current
  // context, has just made ready on this CPU: the IPC fast path's switch
  // to its partner, without the checks that its caller has made.
  Switch_result switch_to_woken(Context *t);
  // Runs t, the owner of lock, on this CPU so that it can release it;
  // fails while t runs under a lock elsewhere or no longer owns it.
  Switch_result switch_exec_helping(Context *t, Switch_lock const *lock, Mword expected);
  // The register part of a switch.
  static void switch_hyp_state(Context *o, Context *t);
  // Turns off the extended vCPU mode of this, the current context.
  void leave_ext_vcpu_mode(bool check = true);
  // On next's stack, right after the switch from prev: prev has left this
  // CPU and may now be claimed by others.
  static void switched_from(Context *prev);
  // switched_from's step for a context that ran under its locks.
  [[gnu::noinline, gnu::cold]] void left_cpu_under_lock();

  // Puts this context's scheduling context back at the head of its list
  // while it runs on its home CPU, ready, with time left.
  void update_ready_list();

  // --------------------------------------------------------- scheduling
  // Picks and switches until this, the current context, runs again.
  void schedule();
  // Makes this context ready on its home CPU and runs it at once when its
  // priority is at least that of what runs now.
  void activate();
  // Hands this context, whose pending masks changed, to its home CPU.
  void queue_on_home_cpu();
  // Runs f(0, kernel context, arg) on this CPU's kernel context.
  bool kernel_context_drq(Drq::Func *f, void *arg);
  // Blocks this, the current context, in Thread_lock_wait until a grace
  // period has passed. CPU lock held.
  void wait_for_grace_period();
  // A wake-up that comes late, from an earlier wait (a posted Thread_ready
  // applied only now), ends no wait: while all of `waiting` and none of
  // `ends` are set, Thread_ready is cleared. Answers the state seen.
  Mword drop_late_wakeup(Mword waiting, Mword ends = 0);
  // The RCU callback that ends a Thread_lock_wait wait.
  static bool wake_after_grace_period(Rcu_item *i);

  // --------------------------------------------------------------- DRQs
  // Sends rq to this context; true asks for a reschedule.
  bool enqueue_drq(Drq *rq);
  // Runs this context's queued requests on its home CPU.
  bool handle_drq_queue();
  // The same for a context homed on this CPU that does not run now, on
  // its behalf, as a request sent from this CPU runs at once: a requester
  // elsewhere must not wait for the target's turn, which a busy context
  // of higher priority may never give it.
  bool handle_drq_queue_not_running();
  // The requests of this context (if any), homed on no running CPU, run
  // here with q, its home's pending-ready queue, held and then unlocked:
  // a kill or move that takes the context over takes that lock too. Their
  // answers go out after the unlock, so that a requester homed there as
  // well cannot stop this CPU. True asks for a reschedule here.
  bool run_parked_drqs(Queue *q);
  // Runs f on target's home CPU with this context's own DRQ; with wait,
  // blocks in Thread_drq_wait until the answer is back.
  void drq(Context *target, Drq::Func *f, void *arg, bool wait = true);
  // The request IPI's step: takes over the contexts that other CPUs
  // handed to this CPU. A current context with a pending migration is
  // reported in *migrate for the caller to move.
  static bool handle_pending_ready(Queue *q, Context **migrate);

  // ------------------------------------------------------ per-CPU data
  static Context *kernel_context(unsigned cpu) { return _kernel_ctxt.cpu(cpu); }
  static void set_kernel_context(unsigned cpu, Context *c) { _kernel_ctxt.cpu(cpu) = c; }
  static Queue *pending_ready_queue(unsigned cpu) { return &_pending_rqs.cpu(cpu); }
  static Drq *kernel_drq(unsigned cpu) { return &_kernel_drq.cpu(cpu); }
  // Whether cpu takes part in the system (the number of no CPU never does).
  static bool cpu_online(unsigned cpu);

  static Context *of(void const *p)
  {
    return reinterpret_cast<Context *>(reinterpret_cast<Address>(p)
                                       & ~Address(Config::Thread_block_size - 1));
  }

protected:
  Mword _state = 0;
  unsigned _cpu;
  Rcu_item _rcu_item;
  Spin_lock _remote_lock;
  Mword _pending_set = 0;
  Mword _pending_clear = 0;
  unsigned _home_cpu;
  Mword _kernel_sp = 0;
  Context *_helper;
  Smword _lock_cnt = 0;
  Sched_context _sched_context;
  Sched_context *_sched;
  Unsigned64 _consumed_time = 0;
  Drq _drq;
  Queue _drq_q;
  Migration_request *_migration = nullptr;
  Timeout *_timeout = nullptr;
  // 0: not running under a lock; 1: claimed by a CPU about to help it;
  // 2: running somewhere while it holds switch locks.
  Mword _running_under_lock = 0;
  Queue_item _pending_ready;
  Mword _tpidrurw = 0;
  Mword _tpidruro = 0;
  Address _vcpu_state = 0;
  Hyp_regs _hyp;

private:
  Switch_result switch_claimed(Context *t, Helping_mode mode, bool claimed, bool ready = false);
  // switch_exec's long way: a target under switch locks, or a logged
  // switch. Only tail-called, so that its return address is switch_exec's.
  [[gnu::noinline]] Switch_result switch_exec_long(Context *t, Helping_mode mode);
  // Saves this context's processor state, loads t's and continues on t's
  // stack; returns when some CPU switches back.
  void switch_cpu(Context *t);
  bool enqueue_drq_local(Drq *rq);
  // Runs the queued requests; *had_requests is set when there were any.
  // With answers, those due are collected there instead of sent.
  bool run_drq_queue(bool *had_requests, Queue *answers = nullptr);
  bool take_back_drq(Drq *rq);
  // Under h's pending-ready lock, h online: queues this context there.
  void append_pending_ready(unsigned h, Queue *q);
  bool take_over_pending(bool migrating);

  static Per_cpu<Queue> _pending_rqs;
  static Per_cpu<Context *> _kernel_ctxt;
  static Per_cpu<Drq> _kernel_drq;
};

inline Context::~Context() {}

inline unsigned current_cpu() { return current()->cpu(); }

inline bool Context::check_for_current_cpu() const
{
  unsigned const h = home_cpu();
  return h == current_cpu() || !cpu_online(h);
}

// Inline: on every switch, and mostly a single look.
inline void Context::switched_from(Context *prev)
{
  if (__atomic_load_n(&prev->_running_under_lock, __ATOMIC_RELAXED) == 2)
    prev->left_cpu_under_lock();
}

inline void Context::state_add(Mword bits, bool check)
{
  assert(!check || check_for_current_cpu());
  __atomic_fetch_or(&_state, bits, __ATOMIC_RELAXED);
}

inline void Context::state_del(Mword bits, bool check)
{
  assert(!check || check_for_current_cpu());
  __atomic_fetch_and(&_state, ~bits, __ATOMIC_RELAXED);
}

inline Mword Context::state_change(Mword keep, Mword add, bool check)
{
  assert(!check || check_for_current_cpu());
  Mword old = __atomic_load_n(&_state, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&_state, &old, (old & keep) | add, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    ;
  return old;
}
