/*
 * Runs callbacks after a grace period by moving each CPU's items through three lists: _n for new
 * ones, _c for those waiting on _batch, _d for those ready to run. Rcu::call fills _n;
 * process_callbacks moves the lists on, requests batches, reports this CPU's quiescent state and
 * runs _d. The global record keeps a bit for each CPU still to report, and the last report
 * completes the batch; start_batch and cpu_quiet run under its lock. The per-CPU lists have no
 * lock of their own.
 */
#include "rcu.h"

#include <new>

#include "context.h"
#include "cpu_lock.h"
#include "exec_trace.h"
#include "kassert.h"
#include "proc.h"

constinit Rcu_glbl Rcu::_rcu;
DEFINE_PER_CPU constinit Per_cpu<Rcu_data> Rcu::_rcu_data(0U);

void Rcu_glbl::start_batch()
{
  // The request is cleared before the new number shows: a CPU that saw the new number with the old
  // request still set would wait for a batch nobody asked for.
  _next_pending = 0;
  Proc::dmb();
  // Added as unsigned, so the step from the largest number to the smallest is no signed overflow.
  __atomic_store_n(&_current, Signed32(Unsigned32(_current) + 1), __ATOMIC_RELAXED);
  Proc::dmb();
  _cpus = _active_cpus;
}

// Under the lock: cpu passed a quiescent state in batch.
void Rcu_glbl::cpu_quiet(unsigned cpu, Signed32 batch)
{
  _cpus &= ~(Mword(1) << cpu);
  if (_cpus)
    return;
  __atomic_store_n(&_completed, batch, __ATOMIC_RELAXED);
  if (_next_pending)
    start_batch();
}

bool Rcu_timeout::on_expiry()
{
  unsigned const cpu = current_cpu();
  return Rcu::process_callbacks(&Rcu::_rcu_data.cpu(cpu), &Rcu::_rcu);
}

void Rcu::call(Rcu_item *i, Rcu_item::Callback *cb)
{
  i->_call_back = cb;
  Exec_trace::rcu_call(i, reinterpret_cast<void const *>(cb));
  // Keeps an interrupt on this CPU from changing _n halfway through the push.
  Proc::Status s = Proc::cli_save();
  Rcu_data *d = &_rcu_data.cpu(current_cpu());
  d->_n.push(i);
  ++d->_len;
  Proc::sti_restore(s);
}

bool Rcu::pending(Rcu_data const *d, Rcu_glbl const *g)
{
  if (!d->_c.empty() && !batch_before(g->completed(), d->_batch))
    return true;
  if (d->_c.empty() && !d->_n.empty())
    return true;
  return !d->_d.empty() || d->_q_batch != g->current() || d->_pending;
}

bool Rcu::process_callbacks(Rcu_data *d, Rcu_glbl *g)
{
  Exec_trace::rcu_process(d->_cpu);

  bool move_next = true;
  if (!d->_c.empty())
    {
      // _batch can name only one batch, so new items stay in _n until the current list is done.
      if (batch_before(g->completed(), d->_batch))
        move_next = false;
      else
        d->_d.append(d->_c);
    }

  if (move_next && !d->_n.empty())
    {
      // The running batch may have begun before these items were queued, so they wait for the one
      // after it: with current at -300, _batch is -299.
      d->_batch = Signed32(Unsigned32(g->current()) + 1);
      d->_c.append(d->_n);
      if (!g->_next_pending)
        {
          g->_lock.lock();
          g->_next_pending = 1;
          // If a batch is still running, cpu_quiet starts the requested one when it completes.
          if (g->_completed == g->_current)
            g->start_batch();
          g->_lock.unlock();
        }
    }

  // The quiescent-state check.
  if (d->_q_batch != g->current())
    {
      d->_q_batch = g->current();
      // A quiescent state from before this CPU noticed the batch does not count, even one marked
      // just before this step; a later step reports.
      d->_q_passed = 0;
      d->_pending = 1;
    }
  else if (d->_pending && d->_q_passed)
    {
      d->_pending = 0;
      g->_lock.lock();
      // Compared again under the lock, so a report for an old batch cannot clear this CPU's bit in
      // a newer one.
      if (d->_q_batch == g->_current)
        g->cpu_quiet(d->_cpu, d->_q_batch);
      g->_lock.unlock();
    }

  bool resched = false;
  if (!d->_d.empty())
    {
      assert(cpu_lock.test());
      Mword done = 0;
      for (Rcu_item *i = d->_d.first(); i;)
        {
          // The callback may free the item.
          Rcu_item *n = i->_next;
          resched |= i->_call_back(i);
          ++done;
          i = n;
        }
      // A callback that queues another item puts it on _n, so nothing is lost here.
      d->_d.clear();
      d->_len -= done;
    }
  return resched;
}

bool Rcu::do_pending_work(unsigned cpu)
{
  Rcu_data *d = &_rcu_data.cpu(cpu);
  if (!pending(d, &_rcu))
    return false;
  d->pass_quiescent_state();
  return process_callbacks(d, &_rcu);
}

void Rcu::cpu_online(Rcu_data *d, Rcu_glbl *g)
{
  if (!d->_idle)
    return;
  d->_idle = 0;
  Proc::Status s = g->_lock.lock_save();
  // The running batch does not wait for this CPU, so it counts as seen and no report is owed.
  d->_q_batch = g->_current;
  g->_active_cpus |= Mword(1) << d->_cpu;
  g->_lock.unlock_restore(s);
}

void Rcu::cpu_gone(Rcu_data *gone, Rcu_data *here, Rcu_glbl *g)
{
  if (gone == here)
    return;

  Proc::Status s = g->_lock.lock_save();
  // Cleared first, because cpu_quiet below may start the next batch, which copies _active_cpus and
  // would then wait for a CPU that has left.
  g->_active_cpus &= ~(Mword(1) << gone->_cpu);
  if (g->_completed != g->_current && (g->_cpus & (Mword(1) << gone->_cpu)))
    g->cpu_quiet(gone->_cpu, g->_current);
  g->_lock.unlock_restore(s);

  s = Proc::cli_save();
  Mword const moved = gone->_len;
  // All three lists join _n and wait for a new batch, as here's _batch says nothing about gone's
  // items.
  here->_n.append(gone->_c);
  here->_n.append(gone->_n);
  here->_n.append(gone->_d);
  here->_len += moved;
  gone->_len = 0;
  Proc::sti_restore(s);
}

void Rcu::init_global(Signed32 first_batch)
{
  // Equal numbers mean no batch is running, so the first request starts one at once.
  _rcu._current = _rcu._completed = first_batch;
  _rcu._next_pending = 0;
  _rcu._cpus = 0;
  _rcu._active_cpus = 0;
}

void Rcu::init_cpu(unsigned cpu)
{ new (&_rcu_data.cpu(cpu)) Rcu_data(cpu); }

void Rcu::register_per_cpu()
{
  init_cpu(0);
  Per_cpu_data::register_ctor(&Per_cpu_data::_num_ctors,
                              [](void *, unsigned cpu) { init_cpu(cpu); },
                              &_rcu_data.cpu(0));
}
