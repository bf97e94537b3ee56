/*
 * Carries a request to the home CPU of its target context, runs it there and brings the answer
 * back on the same record. enqueue_drq() runs a request at once for a local target; otherwise it
 * queues it on the context and puts the context on its home CPU's pending-ready queue. There
 * handle_pending_ready() takes the contexts off one by one and run_drq_queue() runs their
 * requests. An answer takes the same path to the requester, where it clears Thread_drq_wait. The
 * CPU lock must be held for sending and handling, and a context's own queue lock is dropped before
 * a handler runs.
 */
#include "drq.h"

#include "context.h"
#include "cpu_lock.h"
#include "exec_trace.h"
#include "kassert.h"
#include "proc.h"
#include "ready_queue.h"

namespace {

Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

}

// True means that the caller must deliver an answer. The record's own context tells the two
// directions apart: run for its requester it is an answer, run for another context a request, so
// the record needs no direction flag.
bool Drq::run(Context *t, bool *resched)
{
  Context *r = context();
  if (r == t)
    {
      // t's own request back with the answer.
      Exec_trace::drq(this, t, Exec_trace::Drq_do_reply);
      t->state_change(~Mword(Thread_drq_wait), Thread_ready);
      t->apply_pending_state();
      *resched = !(t->state() & Thread_ready_mask);
      return false;
    }

  Exec_trace::drq(this, t, Exec_trace::Drq_do_request);
  *resched = false;
  // Without a function the request still gets its answer, which makes it a plain round trip to the
  // target's CPU.
  if (_func)
    {
      t->apply_pending_state();
      Mword const a = _func(this, t, _arg);
      *resched = a & Need_resched;
      if (a & No_answer)
        return false;
    }
  return true;
}

bool Drq::execute(Queue *q, bool local)
{
  bool resched;
  if (!run(Context::of(q), &resched))
    return resched;
  Context *r = context();
  if (!local)
    resched |= r->enqueue_drq(this);
  else
    r->state_change(~Mword(Thread_drq_wait), Thread_ready);
  return resched;
}

bool Context::enqueue_drq_local(Drq *rq)
{
  bool const r = rq->execute(&_drq_q, true);
  // The handler may have made this context ready. It then needs a ready-queue entry, and the true
  // asks for a reschedule whatever the handler answered.
  if (home_cpu() == current_cpu() && !_sched->in_ready_list()
      && (state() & Thread_ready_mask))
    {
      rq_of(home_cpu()).ready_enqueue(_sched);
      return true;
    }
  return r;
}

// False means that the request is already off this queue, so the caller must not run it a second
// time.
bool Context::take_back_drq(Drq *rq)
{
  _drq_q.lock();
  bool const found = rq->queue() == &_drq_q && _drq_q.dequeue(rq);
  if (found && _drq_q.empty() && (state(false) & Thread_drq_ready))
    state_del(Thread_drq_ready, false);
  _drq_q.unlock();
  return found;
}

bool Context::enqueue_drq(Drq *rq)
{
  assert(cpu_lock.test());
  Exec_trace::drq(rq, this, rq->context() == this ? Exec_trace::Drq_send_reply
                                                  : Exec_trace::Drq_do_send);
  unsigned const cpu = current_cpu();
  if (home_cpu() == cpu)
    return enqueue_drq_local(rq);

  _drq_q.lock();
  _drq_q.enqueue(rq);
  _drq_q.unlock();

  // The context may have come here meanwhile.
  if (home_cpu() == cpu)
    return take_back_drq(rq) && enqueue_drq_local(rq);

  // h is read once and checked again under the queue lock, so that the context is not put on the
  // queue of a CPU it has left.
  unsigned const h = home_cpu();
  Queue *q = pending_ready_queue(h);
  q->lock();
  if (home_cpu() != h)
    {
      // Moved on: the new home CPU finds the request in the queue.
      q->unlock();
      return false;
    }

  if (!cpu_online(h))
    {
      // Nobody would run it there: this CPU does.
      bool r = false;
      if (take_back_drq(rq))
        {
          r = rq->execute(&_drq_q, true);
          if ((state(false) & Thread_ready_mask) && !_sched->in_ready_list())
            {
              rq_of(h).ready_enqueue(_sched);
              r = true;
            }
        }
      q->unlock();
      return r;
    }

  append_pending_ready(h, q);
  return false;
}

bool Context::run_drq_queue(bool *had_requests, Queue *answers)
{
  bool resched = false;
  for (;;)
    {
      _drq_q.lock();
      Queue_item *qi = _drq_q.first();
      if (!qi)
        {
          _drq_q.unlock();
          return resched;
        }
      // Off the queue and unlocked before it runs, so that the handler or another CPU can queue
      // further requests, which the loop then finds.
      bool const dequeued = _drq_q.dequeue(qi);
      assert(dequeued && "Queue::dequeue(qi)");
      _drq_q.unlock();

      *had_requests = true;
      Drq *const d = static_cast<Drq *>(qi);
      if (!answers)
        resched |= d->execute(&_drq_q, false);
      else
        {
          bool r;
          if (d->run(this, &r))
            answers->enqueue(d);
          resched |= r;
        }
    }
}

bool Context::handle_drq_queue()
{
  assert(check_for_current_cpu());
  assert(cpu_lock.test());

  bool resched = false;
  if (state() & (Thread_migrate | Thread_resched))
    {
      Mword const old = state_change(~Mword(Thread_migrate | Thread_resched), 0);
      if (old & Thread_migrate)
        rearm_timeout();
      resched = old & Thread_resched;
    }

  bool had_requests = false;
  resched |= run_drq_queue(&had_requests);
  if (had_requests)
    {
      // The context may have run for its requests alone: Thread_drq_ready is deleted next and so
      // does not count as ready here.
      if (!resched)
        resched = !(state() & Thread_ready);
      state_del(Thread_drq_ready);
    }
  return resched;
}

// Runs the requests of a context whose CPU is offline. The caller passes q locked and gets it back
// unlocked. Answers are gathered first and sent after the release, because enqueue_drq() takes
// queue locks itself.
bool Context::run_parked_drqs(Queue *q)
{
  assert(cpu_lock.test());
  assert(q->test() && !cpu_online(home_cpu()));
  Queue answers;
  answers.lock();
  bool had_requests = false;
  bool resched = run_drq_queue(&had_requests, &answers);
  if (had_requests)
    state_del(Thread_drq_ready, false);
  q->unlock();

  while (Queue_item *qi = answers.first())
    {
      answers.dequeue(qi);
      Drq *d = static_cast<Drq *>(qi);
      resched |= d->context()->enqueue_drq(d);
    }
  answers.unlock();
  return resched;
}

bool Context::handle_drq_queue_not_running()
{
  assert(check_for_current_cpu());
  assert(cpu_lock.test());
  assert(this != current());

  // Claimed as a CPU that switches to a lock holder claims it, so that no
  // other CPU runs it meanwhile; a helper's claim (1) lasts a few
  // instructions. One that runs under its locks elsewhere takes its
  // requests itself: they come home with it (switched_from).
  for (;;)
    {
      // Reset for each try, as a failed exchange leaves the value it found in w.
      Mword w = 0;
      if (__atomic_compare_exchange_n(&_running_under_lock, &w, 2, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_RELAXED))
        break;
      if (w != 1)
        {
          state_add(Thread_drq_ready);
          return false;
        }
      Proc::pause();
    }

  bool had_requests = false;
  bool const resched = run_drq_queue(&had_requests);
  state_del(Thread_drq_ready);
  __atomic_store_n(&_running_under_lock, 0, __ATOMIC_RELEASE);
  return resched;
}

void Context::drq(Context *target, Drq::Func *f, void *arg, bool wait)
{
  assert(!(state() & Thread_drq_ready) || target->home_cpu() == current_cpu());
  assert(!wait || !(state() & Thread_drq_wait));
  assert(!_drq.queued());

  // On one CPU no record travels: the function is called directly, with neither answer nor wait.
  if (target->home_cpu() == current_cpu())
    {
      if (f(&_drq, target, arg) & Drq::Need_resched)
        schedule();
      return;
    }

  _drq.set(f, arg);
  // Set before the request goes out: the answer may arrive at once, and a bit set after it would
  // stay for good.
  if (wait)
    state_add(Thread_drq_wait);
  if (target->enqueue_drq(&_drq) && !wait)
    schedule();
  while (state() & Thread_drq_wait)
    {
      state_del(Thread_ready_mask);
      schedule();
    }
}

// Step of the pending-ready processing for c on its home CPU (this CPU):
// timeout, DRQs and the ready queue.
bool Context::take_over_pending(bool migrating)
{
  bool resched = false;
  if (!migrating && (state() & Thread_migrate))
    {
      state_del(Thread_migrate);
      rearm_timeout();
    }

  Context *cur = current();
  if (drq_pending())
    resched |= this == cur ? handle_drq_queue() : handle_drq_queue_not_running();

  if (this != cur && (state() & Thread_ready_mask))
    {
      Ready_queue &rq = rq_of(home_cpu());
      // The current context's priority counts only while it is at home.
      Sched_context const *own = cur->on_home_cpu() ? cur->sched() : nullptr;
      if (rq.deblock_preempts(_sched, own))
        resched = true;
      rq.ready_enqueue(_sched);
    }
  return resched;
}

bool Context::handle_pending_ready(Queue *q, Context **migrate)
{
  bool resched = false;
  q->lock();
  while (Queue_item *qi = q->first())
    {
      bool const dequeued = q->dequeue(qi);
      assert(dequeued && "dequeue(qi)");
      q->unlock();

      Context *c = of(qi);
      assert(c->check_for_current_cpu());
      c->apply_pending_state();

      if (!c->pending_migration())
        resched |= c->take_over_pending(false);
      else if (c == current())
        {
          *migrate = c;
          // The caller must migrate the current context itself; its requests are still handled
          // here.
          if (c->drq_pending())
            resched |= c->handle_drq_queue();
        }
      else
        {
          resched |= c->handle_migration();
          // The migration may have moved c to another CPU, whose ready queue is not this CPU's to
          // fill.
          if (c->home_cpu() == current_cpu())
            resched |= c->take_over_pending(true);
        }

      q->lock();
    }
  q->unlock();
  return resched;
}
