/*
 * Counts interrupt hits and lets threads sleep until one comes. The hit handlers call up(), which
 * gives the up straight to the first waiter or, with none queued, raises the count; down() takes
 * from the count or queues the current thread by priority. _lock guards the count and the queue,
 * and a waiter's cleared wait-queue pointer tells it that an up or the deletion took it off. up()
 * and down() both need the CPU lock held.
 */
#include "semaphore_object.h"

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>

#include "cpu_lock.h"
#include "kassert.h"
#include "kip.h"
#include "kobject_helper.h"
#include "ready_queue.h"
#include "thread.h"
#include "wait_timeout.h"

using Zv::Ipc_error;
using Zv::Msg_tag;

namespace {

enum : unsigned { Reg_tag = 0, Reg_timeouts = 3 };

Msg_tag error(long code) { return Msg_tag(-code, 0, 0, 0); }

Thread *thread_of(Prio_list_elem *e) { return static_cast<Thread *>(static_cast<Sender *>(e)); }

// t, just taken off the queue, becomes ready on its home CPU: true when
// it should preempt what runs here.
bool wake(Thread *t)
{
  if (t->home_cpu() != current_cpu() && t->post_pending_state(0, Thread_ready))
    {
      t->queue_on_home_cpu();
      return false;
    }
  t->state_add(Thread_ready);
  Ready_queue &rq = Sched_context::rq.cpu(current_cpu());
  bool const preempt = rq.deblock_preempts(t->sched(), current()->sched());
  rq.ready_enqueue(t->sched());
  return preempt;
}

}

constinit Dyn_type_base const Semaphore::Type_bases[1] = {{&Irq_object::Type, 0}};
constinit Kobject_type const Semaphore::Type{"IRQ sem", Type_bases, 1, sizeof(Semaphore)};

// ------------------------------------------------------- creation, deletion

Semaphore::Semaphore(Ram_quota *q) : Irq_object(hit_edge, q)
{ set_enabled(); }

Semaphore::~Semaphore() = default;

void Semaphore::operator delete(Semaphore *s, std::destroying_delete_t)
{
  // A destroying delete has to call the destructor itself. The quota is read first, while the
  // object still exists, because the memory goes back to it afterwards.
  Ram_quota *q = s->quota();
  s->~Semaphore();
  Irq_object::free(s, q);
}

Kobject *Semaphore::create(Ram_quota *q, Mem_space *, Msg_tag, Zv::Utcb *, int *err)
{
  *err = ZV_ENOMEM;
  void *m = alloc(q);
  return m ? new (m) Semaphore(q) : nullptr;
}

// Wakes the waiters one by one, each with its error word set before it is made ready. Both locks
// are taken anew for each waiter, so neither is held across the whole queue, and the loop ends
// when the queue is empty.
void Semaphore::destroy(Reap_list *reap)
{
  Irq_object::destroy(reap);
  for (;;)
    {
      Cpu_lock_guard g;
      _lock.lock();
      Prio_list_elem *f = _queue.first();
      if (!f)
        {
          _lock.unlock();
          return;
        }
      _queue.dequeue(f);
      Thread *t = thread_of(f);
      t->set_wait_queue(nullptr);
      if (Zv::Utcb *u = t->access_utcb())
        u->error = Ipc_error::Snd_not_existent;
      _lock.unlock();
      resched_if(wake(t));
    }
}

void Semaphore::select_hit_handler(bool is_edge)
{ set_hit_handler(is_edge ? hit_edge : hit_level); }

// ------------------------------------------------------------ up and down

Smword Semaphore::up()
{
  assert(cpu_lock.test());
  _lock.lock();
  // hit_edge decides by the count from before the up. The count stays unchanged when a waiter
  // takes the up, and at Max_count a further up is dropped.
  Smword const old = _count;
  Thread *w = nullptr;
  if (Prio_list_elem *f = _queue.first())
    {
      _queue.dequeue(f);
      w = thread_of(f);
      w->set_wait_queue(nullptr);
    }
  else if (old < Max_count)
    __atomic_store_n(&_count, old + 1, __ATOMIC_RELAXED);
  // Unlocked before the wake, so that a switch to the woken thread does not happen with _lock
  // held.
  _lock.unlock();
  if (w)
    resched_if(wake(w));
  return old;
}

void Semaphore::hit_level(Irq_line *line, Mword)
{
  Semaphore *s = static_cast<Semaphore *>(line);
  // A level line stays asserted until its device is served, so it is masked before the up lets a
  // thread run.
  if (s->clear_enabled())
    s->chip()->mask_and_ack(s->pin());
  else
    s->chip()->ack(s->pin());
  s->up();
}

void Semaphore::hit_edge(Irq_line *line, Mword)
{
  Semaphore *s = static_cast<Semaphore *>(line);
  // The first unconsumed edge finds the count 0 and is only acknowledged. The second finds 1,
  // raises it to 2 and masks the pin until down() brings the count back to 1.
  if (s->up() < 1)
    s->chip()->ack(s->pin());
  else if (s->clear_enabled())
    // Two or more ups not consumed: no more edges for now.
    s->chip()->mask_and_ack(s->pin());
  else
    s->chip()->ack(s->pin());
}

Msg_tag Semaphore::down(Mword timeouts, Zv::Utcb *utcb)
{
  Thread *const t = Thread::current_thread();
  assert(t && "c_thread");
  assert(cpu_lock.test());
  // Cleared first, as the final return reads this word to learn whether destroy() ended the wait.
  utcb->error = 0;

  _lock.lock();
  Smword const c = _count;
  if (c > 0)
    {
      __atomic_store_n(&_count, c - 1, __ATOMIC_RELAXED);
      _lock.unlock();
      // Counterpart of the masking in hit_edge: the down that takes the count from 2 to 1 reopens
      // a masked edge pin, and other steps leave the pin as it is.
      if (c - 1 == 1 && hit_handler() == hit_edge && !enabled())
        unmask();
      return Msg_tag(0, 0, 0, 0);
    }

  if (!existence_lock().valid())
    {
      // Going away: the answer its waiters get.
      _lock.unlock();
      utcb->error = Ipc_error::Snd_not_existent;
      return Msg_tag(Msg_tag::Error);
    }

  t->set_rcv_partner(reinterpret_cast<Sender *>(this));
  // The thread is marked as waiting before it enters the queue, so an up that finds it there meets
  // a thread already set to sleep.
  t->state_change(~Mword(Thread_ready), Thread_rcv_wait);
  t->set_wait_queue(&_queue);
  _queue.enqueue(static_cast<Sender *>(t), t->sched()->prio());
  _lock.unlock();

  Wait_timeout to;
  Unsigned64 at = 0;
  switch (Thread::ipc_timeout_expiry(Zv::Ipc_timeout_word::receive(timeouts).raw(), true,
                                     Kip::k()->clock_us(), utcb, &at))
    {
    case Thread::Ipc_expired:
      // A timeout that is already over sets the ready bit itself, so the wait loop below ends at
      // once and the code after it takes the thread off the queue.
      t->state_add(Thread_ready | Thread_timeout);
      break;
    case Thread::Ipc_armed:
      to.arm(t, at);
      break;
    default:
      break;
    }

  for (;;)
    {
      while (!(t->state() & Thread_ready))
        t->schedule();
      // Ups and the deletion take the waiter off the queue before they
      // wake it; a wake-up that finds it queued, without a cancel or a
      // timeout, is a late one of an earlier wait.
      if (t->wait_queue() != &_queue || (t->state() & (Thread_cancel | Thread_timeout)))
        break;
      t->state_del(Thread_ready);
    }
  // The timer is a local object and must not stay armed past this function.
  to.disarm(t);

  Mword const st = t->state();
  if (st & (Thread_rcv_wait | Thread_cancel | Thread_timeout))
    {
      t->state_del(Thread_rcv_wait | Thread_cancel | Thread_timeout);
      t->set_rcv_partner(nullptr);
      if (st & (Thread_cancel | Thread_timeout))
        {
          _lock.lock();
          // The queue decides the race between an up and a timeout or cancel: only a thread still
          // queued reports the error, and cancel wins when both bits are set.
          if (t->in_sender_list() && t->wait_queue() == &_queue)
            {
              _queue.dequeue(static_cast<Sender *>(t));
              t->set_wait_queue(nullptr);
              utcb->error = (st & Thread_cancel) ? Ipc_error::Rcv_canceled
                                                 : Ipc_error::Rcv_timeout;
              _lock.unlock();
              return Msg_tag(Msg_tag::Error);
            }
          // An up took it off the queue meanwhile: the down succeeded.
          _lock.unlock();
        }
    }
  return utcb->error ? Msg_tag(Msg_tag::Error) : Msg_tag(0, 0, 0, 0);
}

// ------------------------------------------------------------- invocation

void Semaphore::invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{ Kobject_helper::invoke(this, flags, rights, f, utcb); }

Msg_tag Semaphore::kinvoke(Mword, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                           Zv::Utcb *)
{
  Msg_tag const tag(f->r[Reg_tag]);
  long const label = tag.label();
  if (label == Irq_object::Protocol)
    {
      Msg_tag r;
      switch (decode_kirq(tag, in, &r))
        {
        case Kirq_trigger:
          trigger();
          break;
        case Kirq_unmask:
          // An unmask request does nothing while ups are still counted.
          if (count() < 1)
            unmask();
          break;
        default:
          return r;
        }
      // No reply: the receive phase follows.
      return Msg_tag(0, 0, 0, Msg_tag::Schedule);
    }

  if (!tag.words())
    return error(ZV_EINVAL);
  if (label != Protocol)
    return error(ZV_EBADPROTO);
  if ((in->values[0] & 0xffff) != Op_down)
    return error(ZV_ENOSYS);
  if (!(rights & ZV_CAP_FPAGE_S))
    return error(ZV_EPERM);
  // The error word goes to the caller's own UTCB also for a send-only
  // invocation.
  return down(f->r[Reg_timeouts], Thread::current_thread()->access_utcb());
}
