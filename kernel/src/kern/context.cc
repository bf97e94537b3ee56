#include "context.h"

#include "cpu.h"
#include "cpu_lock.h"
#include "exec_trace.h"
#include "fpu.h"
#include "ipi.h"
#include "kassert.h"
#include "rcu.h"
#include "ready_queue.h"
#include "switch_lock.h"

DEFINE_PER_CPU constinit Per_cpu<Queue> Context::_pending_rqs;
DEFINE_PER_CPU constinit Per_cpu<Context *> Context::_kernel_ctxt;
DEFINE_PER_CPU constinit Per_cpu<Drq> Context::_kernel_drq;
DEFINE_PER_CPU constinit Per_cpu<Ipi::Counters> Ipi::counters;

namespace {

Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

}

Context::Context()
: _cpu(Cpu_number::nil()), _home_cpu(Cpu_number::nil()), _helper(this),
  _sched(&_sched_context)
{}

bool Context::cpu_online(unsigned cpu)
{ return cpu < Cpu_number::Max_cpus && (Cpu::online_mask() & (Mword(1) << cpu)); }

bool Context::post_pending_state(Mword clear, Mword set)
{
  assert(cpu_lock.test());
  _remote_lock.lock();
  if (home_cpu() == current_cpu())
    {
      _remote_lock.unlock();
      return false;
    }
  _pending_set = (_pending_set & ~clear) | set;
  _pending_clear = (_pending_clear & ~set) | clear;
  _remote_lock.unlock();
  return true;
}

void Context::apply_pending_state()
{
  if (!(__atomic_load_n(&_pending_set, __ATOMIC_RELAXED)
        | __atomic_load_n(&_pending_clear, __ATOMIC_RELAXED)))
    return;
  _remote_lock.lock();
  state_change(~_pending_clear, _pending_set, false);
  _pending_set = _pending_clear = 0;
  _remote_lock.unlock();
}

void Context::set_sched(Sched_context *s, Ready_queue *rq)
{
  Sched_context *old = _sched;
  if (old == rq->current_sched())
    rq->clear_current_sched();
  rq->dequeue(old);
  rq->enqueue(s, false);
  _sched = s;
}

// Inline: every switch passes here, and mostly finds the context queued.
inline void Context::update_ready_list()
{
  assert(this == current());
  if (on_home_cpu() && (state() & Thread_ready_mask) && _sched->left()
      && !_sched->in_ready_list())
    rq_of(cpu()).ready_enqueue(_sched);
}

// ------------------------------------------------------------ switching

// Inline into both switches: the IPC round trip passes here twice.
[[gnu::always_inline]] inline Context::Switch_result
Context::switch_claimed(Context *t, Helping_mode mode, bool claimed, bool ready)
{
  // ready: the caller knows t is ready.
  if (!ready && !(t->state() & Thread_ready_mask))
    {
      // Nobody runs t now: let go of the claim, or no CPU could ever run it.
      if (claimed)
        __atomic_store_n(&t->_running_under_lock, 0, __ATOMIC_RELEASE);
      assert(state(false) & Thread_ready_mask);
      return Switch_failed;
    }

  assert(t->_kernel_sp);

  if (mode == Helping)
    t->_helper = this;
  else if (mode == Not_helping)
    t->_helper = t;

  unsigned const c = cpu();
  Ready_queue &rq = rq_of(c);
  Fpu &fpu = Fpu::fpu.cpu(c);
  update_ready_list();

  // Leaving the CPU ends this context's preemption window there.
  if (rq.schedule_in_progress == this)
    rq.schedule_in_progress = nullptr;

  t->set_cpu(c);
  // Only the FPU's owner, leaving or coming, has a part in it.
  if (fpu.owner() == this || fpu.owner() == t)
    fpu.switch_step(this, t);
  switch_cpu(t);

  // Some CPU switched back to this context. The queue is looked at without
  // its lock first, as the pending-ready step does: mostly it is empty.
  if (on_home_cpu() && (drq_pending() || (state() & (Thread_migrate | Thread_resched))))
    return handle_drq_queue() ? Switch_resched : Switch_done;
  return Switch_done;
}

Context::Switch_result Context::switch_exec(Context *t, Helping_mode mode)
{
  assert(t);
  assert(cpu_lock.test());
  assert(current() != t);
  assert(current() == this);

  // A tail call: the long way's return address is this one's.
  if (Exec_trace::context_switch_gate(Mword(t->lock_cnt()) | t->running_under_lock()))
    [[unlikely]] return switch_exec_long(t, mode);
  return switch_claimed(t, mode, false);
}

Context::Switch_result Context::switch_exec_long(Context *t, Helping_mode mode)
{
  bool claimed = false;
  // A context that holds switch locks runs on one CPU at a time.
  if (t->lock_cnt() || t->running_under_lock())
    {
      Mword expected = 0;
      if (!__atomic_compare_exchange_n(&t->_running_under_lock, &expected, 2, false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        {
          rq_of(cpu()).ready_enqueue(t->sched());
          return Switch_failed;
        }
      if (t->lock_cnt())
        claimed = true;
      else
        __atomic_store_n(&t->_running_under_lock, 0, __ATOMIC_RELEASE);
    }
  Exec_trace::context_switch(this, t, t, __builtin_return_address(0));
  return switch_claimed(t, mode, claimed);
}

Context::Switch_result Context::switch_to_woken(Context *t)
{
  assert(t->state() & Thread_ready);
  // The long way also when the switch is logged.
  if (Exec_trace::context_switch_gate(Mword(t->lock_cnt()) | t->running_under_lock()))
    return switch_exec(t, Not_helping);
  return switch_claimed(t, Not_helping, false, true);
}

Context::Switch_result
Context::switch_exec_helping(Context *t, Switch_lock const *lock, Mword expected)
{
  assert(t);
  assert(cpu_lock.test());
  assert(current() != t);
  assert(current() == this);

  if (t->running_under_lock())
    return Switch_failed;
  Mword free = 0;
  if (!__atomic_compare_exchange_n(&t->_running_under_lock, &free, 1, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return Switch_failed;

  Proc::dmb();
  if (!t->lock_cnt() || lock->word() != expected)
    {
      __atomic_store_n(&t->_running_under_lock, 0, __ATOMIC_RELEASE);
      return Switch_failed;
    }
  __atomic_store_n(&t->_running_under_lock, 2, __ATOMIC_RELAXED);
  Exec_trace::context_switch(this, t, t, __builtin_return_address(0));
  return switch_claimed(t, Helping, true);
}

// ----------------------------------------------------------- scheduling

void Context::schedule()
{
  Cpu_lock_guard guard;
  unsigned c = cpu();
  Ready_queue *rq = &rq_of(c);
  assert(!rq->schedule_in_progress);

  _helper = this;

  // Moved to another CPU: the kernel context here runs until this context
  // resumes on its new home.
  while (home_cpu() != c)
    {
      Context *kc = kernel_context(c);
      assert(this != kc);
      kc->state_add(Thread_resched, false);
      switch (switch_exec(kc, Ignore_helping))
        {
        case Switch_resched:
          c = cpu();
          rq = &rq_of(c);
          continue;
        case Switch_done:
          return;
        default:
          assert(false);
        }
    }

  assert(this == current());
  update_ready_list();

  for (;;)
    {
      Sched_context *head = rq->next_to_run();
      Context *next_to_run = head ? head->context() : nullptr;
      assert(next_to_run);

      if (!(next_to_run->state() & Thread_ready_mask))
        // Blocked contexts leave the queue when they are met.
        rq->dequeue(head);
      else
        {
          if (rq->current_sched() != next_to_run->sched())
            rq->set_current_sched(next_to_run->sched());

          if (next_to_run == this)
            {
              if (on_home_cpu() && handle_drq_queue())
                continue;
              break;
            }

          Switch_result r = switch_exec(next_to_run, Not_helping);
          if (r == Switch_done)
            break;
          if (r == Switch_resched)
            {
              // This context may have resumed on another CPU.
              c = cpu();
              rq = &rq_of(c);
              continue;
            }
        }

      // Let interrupts in before picking again; one taken here sees the
      // mark and does not schedule.
      rq->schedule_in_progress = this;
      cpu_lock.preemption_point();
      if (cpu() != c)
        break;
      rq->schedule_in_progress = nullptr;
    }
}

void Context::activate()
{
  Cpu_lock_guard guard;
  unsigned const c = current_cpu();
  if (home_cpu() != c && post_pending_state(0, Thread_ready))
    {
      queue_on_home_cpu();
      return;
    }

  state_add(Thread_ready);
  Ready_queue &rq = rq_of(c);
  Context *cur = current();
  if (rq.deblock_preempts(_sched, cur->sched()))
    {
      if (rq.current_sched() != _sched)
        rq.set_current_sched(_sched);
      bool again;
      if (cur == this)
        again = on_home_cpu() && handle_drq_queue();
      else
        again = cur->switch_exec(this, Not_helping) != Switch_done;
      if (again)
        cur->schedule();
    }
  else
    rq.ready_enqueue(_sched);
}

void Context::queue_on_home_cpu()
{
  unsigned const h = home_cpu();
  Queue *q = pending_ready_queue(h);
  Proc::Status s = Proc::cli_save();
  q->lock();
  if (home_cpu() != h)
    {
      q->unlock();
      Proc::sti_restore(s);
      return;
    }

  if (cpu_online(h))
    {
      append_pending_ready(h, q);
      Proc::sti_restore(s);
      return;
    }

  // Nobody would look: the poster applies the changes.
  if (_pending_set | _pending_clear)
    apply_pending_state();
  q->unlock();
  Proc::sti_restore(s);
}

void Context::append_pending_ready(unsigned h, Queue *q)
{
  bool const was_empty = q->empty();
  if (!_pending_ready.queued())
    q->enqueue(&_pending_ready);
  q->unlock();
  if (was_empty)
    Ipi::send_request(h, current_cpu());
}

void Context::left_cpu_under_lock()
{
  Proc::dmb();
  __atomic_store_n(&_running_under_lock, 0, __ATOMIC_RELEASE);
  // Helped here: the requests that its home CPU left to it meanwhile go
  // home with it.
  Proc::dmb();
  if (home_cpu() != cpu() && drq_pending())
    queue_on_home_cpu();
}

bool Context::kernel_context_drq(Drq::Func *f, void *arg)
{
  unsigned const c = cpu();
  Context *kc = kernel_context(c);
  if (current() == kc)
    return f(nullptr, kc, arg) & Drq::Need_resched;

  if (on_home_cpu())
    update_ready_list();

  Drq *d = kernel_drq(c);
  d->clear_links();
  d->set(f, arg, this);
  kc->_drq_q.lock();
  kc->_drq_q.enqueue(d);
  kc->_drq_q.unlock();

  Ready_queue &rq = rq_of(c);
  if (rq.current_sched() != kc->sched())
    rq.set_current_sched(kc->sched());
  return switch_exec(kc, Not_helping) != Switch_done;
}

void Context::wait_for_grace_period()
{
  assert(cpu_lock.test());
  assert(this == current());
  state_change(~Mword(Thread_ready), Thread_lock_wait);
  Rcu::call(rcu_item(), wake_after_grace_period);
  for (;;)
    {
      // A late wake-up left standing would spin this loop with no
      // interrupt let in, and the grace period never end without this
      // CPU's quiescent state.
      if (!(drop_late_wakeup(Thread_lock_wait) & Thread_lock_wait))
        return;
      schedule();
    }
}

Mword Context::drop_late_wakeup(Mword waiting, Mword ends)
{
  Mword st = state();
  while ((st & (waiting | ends | Thread_ready)) == (waiting | Thread_ready)
         && !__atomic_compare_exchange_n(&_state, &st, st & ~Mword(Thread_ready), true,
                                         __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    ;
  return st;
}

bool Context::wake_after_grace_period(Rcu_item *i)
{
  Context *c = of(i);
  assert(cpu_lock.test());
  unsigned const cpu = current_cpu();
  if (c->home_cpu() != cpu && c->post_pending_state(Thread_lock_wait, Thread_ready))
    {
      c->queue_on_home_cpu();
      return false;
    }

  c->state_change(~Mword(Thread_lock_wait), Thread_ready);
  Ready_queue &rq = rq_of(cpu);
  bool const preempt = rq.deblock_preempts(c->sched(), current()->sched());
  rq.ready_enqueue(c->sched());
  return preempt;
}
