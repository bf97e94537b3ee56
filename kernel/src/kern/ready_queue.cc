/*
 * Keeps the ready lists by priority and runs the timeslice of the current context. Under the CPU
 * lock, enqueue and dequeue keep the circular lists, both bitmap levels and _highest in step, and
 * a null _next marks a context as not queued. set_current_sched arms the CPU's one timeout, which
 * init_cpu must have built; its expiry calls timeslice_end, which rotates the list.
 */
#include "ready_queue.h"

#include <new>

#include "context.h"
#include "cpu_lock.h"
#include "exec_trace.h"
#include "kassert.h"
#include "kip.h"
#include "proc.h"

DEFINE_PER_CPU constinit Per_cpu<Ready_queue> Sched_context::rq;
DEFINE_PER_CPU constinit Per_cpu<Timeslice_timeout> timeslice_timeouts;
DEFINE_PER_CPU constinit Per_cpu<Timeout *> timeslice_timeout;

unsigned Ready_queue::prio_of_map() const
{
  if (!_l1)
    return 0;
  // With priorities 5 and 200 queued, _l1 has bits 0 and 6, so w is 6; the top bit of _l2[6] is 8,
  // giving 6 * 32 + 8 = 200.
  unsigned const w = 31 - __builtin_clz(_l1);
  return w * 32 + 31 - __builtin_clz(_l2[w]);
}

void Ready_queue::enqueue(Sched_context *sc, bool at_head)
{
  assert(cpu_lock.test());
  if (sc->_next)
    return;

  unsigned const p = sc->_prio;
  if (p > _highest)
    _highest = p;

  Sched_context *&h = _heads[p];
  if (!h)
    {
      sc->_next = sc->_prev = sc;
      h = sc;
    }
  else
    {
      // Before the head is the tail of a circular list.
      sc->_next = h;
      sc->_prev = h->_prev;
      h->_prev->_next = sc;
      h->_prev = sc;
      // The links are the same for both ends; only the head pointer decides whether sc is first or
      // last.
      if (at_head)
        h = sc;
    }
  _l2[p / 32] |= 1U << (p % 32);
  _l1 |= 1U << (p / 32);
}

void Ready_queue::dequeue(Sched_context *sc)
{
  assert(cpu_lock.test());
  if (!sc->_next)
    return;

  unsigned const p = sc->_prio;
  Sched_context *&h = _heads[p];
  if (sc->_next == sc)
    h = nullptr;
  else
    {
      if (h == sc)
        h = sc->_next;
      sc->_prev->_next = sc->_next;
      sc->_next->_prev = sc->_prev;
    }
  sc->_next = nullptr;

  if (!h)
    {
      _l2[p / 32] &= ~(1U << (p % 32));
      if (!_l2[p / 32])
        _l1 &= ~(1U << (p / 32));
      // With nothing queued this gives 0, whose list is empty too, so next_to_run returns null.
      _highest = prio_of_map();
    }
}

void Ready_queue::set_current_sched(Sched_context *sched)
{
  assert(sched);
  Unsigned64 const now = Kip::k()->clock_us();
  unsigned const cpu = current_cpu();
  Timeout *t = timeslice_timeout.cpu(cpu);

  if (_current)
    {
      // An expiry of 11000 at time 4000 leaves 7000. Read as signed, a past expiry is negative,
      // and the context gets a full quantum.
      Signed64 left = Signed64(t->expiry() - now);
      if (left <= 0)
        left = _current->_quantum;
      _current->_left = left;
      Exec_trace::sched_context(_current, false);
    }

  t->reset();
  Proc::Status s = Proc::cli_save();
  // The old context's time was saved above, so passing the current context again continues its
  // slice.
  t->set(now + sched->_left, cpu);
  Proc::sti_restore(s);

  _current = sched;
  Exec_trace::sched_context(sched, true);
}

void Ready_queue::timeslice_end()
{
  Sched_context *cur = _current;
  if (!cur)
    return;

  cur->_left = cur->_quantum;
  // With a, b, c queued and a current, the order becomes b, c, a without relinking.
  if (cur->_next)
    _heads[cur->_prio] = cur->_next;   // the list turns: cur becomes its last
  else
    enqueue(cur, false);
  // With no current context, the next set_current_sched skips saving time left and keeps the
  // refilled quantum.
  _current = nullptr;
}

bool Timeslice_timeout::on_expiry()
{
  Sched_context::rq.cpu(current_cpu()).timeslice_end();
  return true;
}

void Timeslice_timeout::init_cpu(unsigned cpu)
{
  Timeslice_timeout *t = new (&timeslice_timeouts.cpu(cpu)) Timeslice_timeout();
  timeslice_timeout.cpu(cpu) = t;
}

void Timeslice_timeout::register_per_cpu()
{
  init_cpu(0);
  Per_cpu_data::register_ctor(&Per_cpu_data::_num_ctors,
                              [](void *, unsigned cpu) { init_cpu(cpu); },
                              &timeslice_timeouts.cpu(0));
}
