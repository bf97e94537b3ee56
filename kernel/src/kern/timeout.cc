/*
 * Arms a timeout in the current CPU's queue, unlinks it in constant time through the word that
 * points at it, and on expiry of an IPC wait makes the owner ready and answers whether it should
 * preempt the running thread.
 */
#include "timeout.h"

#include "context.h"
#include "cpu_lock.h"
#include "jdb_hook.h"
#include "kassert.h"
#include "ready_queue.h"
#include "thread_state.h"
#include "timeout_queue.h"

bool Timeout::on_expiry()
{
  enter_debugger("Wakeup List Terminator reached");
  return false;
}

void Timeout::set(Unsigned64 expiry, unsigned cpu)
{
  assert(cpu == current_cpu());
  assert(!is_set());
  _expiry = expiry;
  timeout_queue.cpu(cpu).enqueue(this);
}

void Timeout::reset()
{
  if (!_pprev)
    return;
  assert(cpu_lock.test());
  *_pprev = _next;
  if (_next)
    _next->_pprev = _pprev;
  // is_set() tests this word: cleared, it lets set() arm the timeout again and makes a second
  // reset() do nothing.
  _pprev = nullptr;
}

Ipc_timeout::~Ipc_timeout()
{
  owner()->set_timeout(nullptr);
  reset();
}

bool Ipc_timeout::on_expiry()
{
  Context *c = owner();
  Mword const st = c->state(false);
  if (!(st & Thread_ipc_mask) || (st & Thread_rcv_in_progress))
    return false;

  c->state_add(Thread_ready | Thread_timeout);
  Sched_context *s = c->sched();
  Ready_queue &rq = Sched_context::rq.cpu(current_cpu());
  bool const preempt = rq.deblock_preempts(s, current()->sched());
  rq.ready_enqueue(s);
  return preempt;
}
