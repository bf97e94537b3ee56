/*
 * Turns interrupt hits into an empty IPC message for one bound thread. The hit that raises
 * _pending from 0 calls deliver(), which runs send() on the receiver's CPU, directly or through
 * the object's DRQ. send() completes a waiting receive or leaves the object in the receiver's
 * sender list, from where deliver_to_receiver() hands the message over later. Both ways end in
 * take_pending(), which sets the count back to 0 so that the next hit delivers again.
 * bind_thread() and detach_thread() change _target by compare-and-exchange, and invoke() maps user
 * requests to these functions.
 */
#include "irq_sender.h"

#include <zv/cap_selector.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/ipc_error.h>

#include "cpu_lock.h"
#include "kassert.h"
#include "obj_space.h"
#include "panic.h"
#include "proc.h"
#include "ready_queue.h"
#include "reap_list.h"
#include "task.h"
#include "thread.h"
#include "timeout.h"

using Zv::Msg_tag;

namespace {

enum : unsigned { Reg_tag = 0, Reg_timeouts = 3, Reg_label = 4 };
Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

// Takes the positive code and negates it for the label: error(ZV_EINVAL) carries -ZV_EINVAL.
Msg_tag error(long code) { return Msg_tag(-code, 0, 0, 0); }

}

constinit Dyn_type_base const Irq_sender::Type_bases[1] = {{&Irq_object::Type, 0}};
constinit Kobject_type const Irq_sender::Type{"IRQ ipc", Type_bases, 1, sizeof(Irq_sender)};

// ------------------------------------------------------- creation, deletion

Irq_sender::Irq_sender(Ram_quota *q) : Irq_object(hit_level, q) {}

Irq_sender::~Irq_sender()
{
  Cpu_lock_guard g;
  // The list belongs to the receiver and links to this object, so the element must be out of it
  // before the memory is freed.
  if (Prio_list *q = wait_queue(); q && in_sender_list())
    q->dequeue(this);
  set_wait_queue(nullptr);
}

void Irq_sender::operator delete(Irq_sender *s, std::destroying_delete_t)
{
  // A destroying delete gets the object still alive and has to run the destructor itself. The
  // quota is read first because free() needs it after the object has ended.
  Ram_quota *q = s->quota();
  s->~Irq_sender();
  Irq_object::free(s, q);
}

// Sets *err before the allocation and leaves it so on success: the value means something only when
// null is returned.
Kobject *Irq_sender::create(Ram_quota *q, Mem_space *, Msg_tag, Zv::Utcb *, int *err)
{
  *err = ZV_ENOMEM;
  void *m = alloc(q);
  return m ? new (m) Irq_sender(q) : nullptr;
}

void Irq_sender::destroy(Reap_list *reap)
{
  // The pin goes first, so that the line stops hitting before the thread is let go. The S right is
  // passed to get through the rights check, and the error for an object that was not bound is
  // ignored.
  Irq_object::destroy(reap);
  detach_thread(ZV_CAP_FPAGE_S, reap);
}

// The choice also steers take_pending(), which compares hit_handler() with hit_edge to decide
// about unmasking.
void Irq_sender::select_hit_handler(bool is_edge)
{ set_hit_handler(is_edge ? hit_edge : hit_level); }

// ------------------------------------------------------------------- hits

void Irq_sender::hit_level(Irq_line *line, Mword)
{
  assert(cpu_lock.test());
  Irq_sender *s = static_cast<Irq_sender *>(line);
  // The pin stays masked until user level unmasks it.
  if (s->clear_enabled())
    s->chip()->mask_and_ack(s->pin());
  else
    s->chip()->ack(s->pin());

  Mword const t = __atomic_load_n(&s->_target, __ATOMIC_ACQUIRE);
  // A count above 0 means that a message is on its way and this hit joins it: two hits leave 2
  // after one deliver(). Without a bound thread the hit is not counted, since the leftover count
  // would keep hits after a later bind from delivering.
  if (t > Detaching && __atomic_fetch_add(&s->_pending, 1, __ATOMIC_ACQ_REL) == 0)
    s->deliver(reinterpret_cast<Thread *>(t));
}

void Irq_sender::hit_edge(Irq_line *line, Mword)
{
  assert(cpu_lock.test());
  Irq_sender *s = static_cast<Irq_sender *>(line);
  Mword const t = __atomic_load_n(&s->_target, __ATOMIC_ACQUIRE);
  // The edge that raises the count from 0 leaves the pin open. A second one makes the count 2 and
  // masks the pin below, and take_pending() opens it again. An unbound edge is not counted, so
  // there no delivery unmasks the pin and user level has to.
  if (t > Detaching && __atomic_fetch_add(&s->_pending, 1, __ATOMIC_ACQ_REL) == 0)
    {
      s->chip()->ack(s->pin());
      s->deliver(reinterpret_cast<Thread *>(t));
      return;
    }
  // Unbound, or a message is on its way: no more edges until it is taken.
  if (s->clear_enabled())
    s->chip()->mask_and_ack(s->pin());
  else
    s->chip()->ack(s->pin());
}

void Irq_sender::deliver(Thread *t)
{
  // send() changes the receiver's state, its sender list and the local ready queue, so it has to
  // run on the receiver's home CPU. From another CPU the DRQ carries the work there.
  if (t->home_cpu() == current_cpu())
    {
      resched_if(send(t, false));
      return;
    }
  assert(!_drq.queued());
  // No requester: the handler never answers.
  _drq.set(drq_handler, this);
  t->enqueue_drq(&_drq);
}

Mword Irq_sender::drq_handler(Drq *, Context *target, void *arg)
{
  Irq_sender *s = static_cast<Irq_sender *>(arg);
  unsigned const cpu = current_cpu();
  {
    Proc::Status st = s->lock().lock_save();
    // Routes the pin to the CPU that runs this handler, so that later hits can take the direct
    // path in deliver().
    s->chip()->set_cpu(s->pin(), cpu);
    s->lock().unlock_restore(st);
  }

  // Read anew, because a bind or detach may have run since the DRQ was queued.
  Thread *t = s->target();
  bool resched = false;
  if (t && t == target)
    resched = s->send(t, true);
  else if (t)
    {
      // Bound to another thread meanwhile: the message follows it.
      if (t->home_cpu() == cpu)
        resched = s->send(t, true);
      else
        {
          s->_drq.set(drq_handler, s);
          t->enqueue_drq(&s->_drq);
        }
    }
  else
    // Detached: the message has nobody to go to.
    __atomic_store_n(&s->_pending, 0, __ATOMIC_RELEASE);
  return Drq::No_answer | (resched ? Mword(Drq::Need_resched) : 0);
}

// --------------------------------------------------------------- delivery

void Irq_sender::take_pending()
{
  // Reads and clears in one step: a hit on another CPU is either part of n or finds 0 and starts
  // its own delivery. For an edge pin, n == 1 means that no second edge came to mask it.
  Smword const n = __atomic_exchange_n(&_pending, 0, __ATOMIC_ACQ_REL);
  if (n > 1 && hit_handler() == hit_edge)
    unmask();
}

void Irq_sender::write_message(Thread *receiver)
{
  if (Kernel_entry_frame *r = receiver->rcv_regs())
    {
      r->r[Reg_tag] = 0;
      r->r[Reg_label] = _label;
    }
}

bool Irq_sender::send(Thread *receiver, bool)
{
  assert(cpu_lock.test());
  Mword const rs = receiver->state();
  if (rs & Thread_dead)
    {
      // The receiver is gone: nobody takes this message.
      __atomic_store_n(&_pending, 0, __ATOMIC_RELEASE);
      return false;
    }

  set_wait_queue(receiver->sender_list());
  Sender *const self = this;
  Prio_list *const l = receiver->sender_list();
  // A receiver waiting for exactly this object is served at once. In an open wait the sender list
  // decides: with another sender at its head, this object queues up instead of overtaking it.
  bool const accepts
    = ((rs & Thread_ipc_mask) == Thread_rcv_wait
       && (receiver->rcv_partner() == self
           || (!receiver->rcv_partner()
               && (l->empty() || l->first() == static_cast<Prio_list_elem *>(self)))))
      // A vCPU with its interrupts on takes the message in an upcall.
      || (!(rs & Thread_ipc_mask) && (rs & Thread_vcpu_enabled)
          && Thread::vcpu_ipc_upcall(receiver, self) == 5);
  // The count stays above 0 while the object is queued, so further hits add to it without calling
  // deliver() again.
  if (!accepts)
    {
      if (!in_sender_list())
        l->enqueue(self, 255);
      receiver->vcpu_update_pending();
      return false;
    }

  if (in_sender_list())
    l->dequeue(self);
  set_wait_queue(nullptr);
  write_message(receiver);
  take_pending();
  // The receive is complete from here on. Its timeout is cancelled below, as it would otherwise
  // still be armed for a wait that has ended.
  receiver->state_change(~Mword(Thread::Ipc_state_bits), Thread_ready);
  if (Timeout *to = receiver->timeout())
    {
      to->reset();
      receiver->set_timeout(nullptr);
    }

  Ready_queue &rq = rq_of(current_cpu());
  bool const preempt = rq.deblock_preempts(receiver->sched(), current()->sched());
  rq.ready_enqueue(receiver->sched());
  return preempt;
}

void Irq_sender::deliver_to_receiver(Thread *receiver, bool)
{
  write_message(receiver);
  take_pending();
  receiver->sender_list()->dequeue(this);
  set_wait_queue(nullptr);
}

void Irq_sender::drop_from_wait_queue()
{
  // The receiver dies: the message goes with it, so that hits reach a
  // thread bound later.
  set_wait_queue(nullptr);
  __atomic_store_n(&_pending, 0, __ATOMIC_RELEASE);
}

void Irq_sender::apply_label_rules(Label_rule const *rules, int count)
{
  if (count > 0)
    _label = apply_rules(_label, rules, count);
}

int Irq_sender::dequeue_from(Thread *t)
{
  int const r = Thread::dequeue_from_partner(t, this);
  // A DRQ for t still queued (t homed here, its queue not yet worked
  // off): taken back, it must not run for a detached object.
  if (_drq.queued())
    if (Queue *q = _drq.queue())
      {
        q->lock();
        q->dequeue(&_drq);
        q->unlock();
      }
  return r;
}

// ------------------------------------------------------- binding, detach

Msg_tag Irq_sender::bind_thread(Msg_tag tag, Mword rights, Zv::Utcb *utcb)
{
  if (!(rights & ZV_CAP_FPAGE_S))
    return error(ZV_EPERM);

  // The item and its flexpage must both lie in MR0-MR62.
  unsigned const w = tag.words();
  Zv_fpage fp;
  // With w untyped words the item takes MR w and w + 1. For w = 61 the sum is 63 and the item just
  // fits; for w = 62 it is 64 and the flexpage would lie past the message registers, so it is not
  // read.
  if (tag.items() && w + 2 <= Zv::Utcb::Max_words)
    fp = Zv_fpage(utcb->values[w + 1]);
  if (!tag.items() || w + 2 > Zv::Utcb::Max_words || !utcb->values[w]
      || fp.type() != Zv_fpage::Obj)
    {
      utcb->error = Zv::Ipc_error::Snd_overflow;
      return Msg_tag(Msg_tag::Error);
    }

  Mem_space *const sp = Thread::current_thread()->space();
  if (!sp || sp == Thread::kernel_space())
    return error(ZV_EINVAL);
  // The flexpage names a slot in the caller's own object space, and the capability found there
  // needs the S right as well as the one used for this object.
  Obj_space::Cap const c = Task::of(sp)->obj_space()->lookup(fp.address() >> ZV_CAP_SHIFT);
  Thread *t = dyn_cast<Thread>(c.obj);
  if (!t)
    return error(ZV_EINVAL);
  if (!(c.rights & ZV_CAP_FPAGE_S))
    return error(ZV_EPERM);
  Mword const label = utcb->values[1];

  bool held = false;
  if (kernel_running)
    {
      Switch_lock::Status const s = existence_lock().lock();
      if (s == Switch_lock::Invalid)
        return error(ZV_EBUSY);
      // Only a lock that this call took is released again on the way out.
      held = s == Switch_lock::Locked;
    }

  // The target's reference is taken before the target is seen: a detach
  // on another CPU drops it as soon as it is.
  t->inc_ref();
  Reap_list reap;
  // Common exit for a bind that does not install t: gives back the reference taken above. The list
  // is drained after the CPU lock and the existence lock are released.
  auto unbound = [&](Msg_tag answer) {
    {
      Cpu_lock_guard g;
      t->put_and_reap(&reap);
    }
    if (held)
      existence_lock().unlock();
    reap.drain();
    return answer;
  };
  Mword old = __atomic_load_n(&_target, __ATOMIC_ACQUIRE);
  // A failed exchange loads the current value into old, so the checks run again on it. Binding the
  // same thread again changes just the label; a queued message stays where it is.
  for (;;)
    {
      if (old == reinterpret_cast<Mword>(t))
        {
          _label = label;
          return unbound(Msg_tag(0, 0, 0, 0));
        }
      if (old == Detaching)
        return unbound(error(ZV_EBUSY));
      if (__atomic_compare_exchange_n(&_target, &old, reinterpret_cast<Mword>(t), false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        break;
    }
  // Before any hit can deliver to the new thread.
  _label = label;

  {
    Cpu_lock_guard g;
    bool moved = false;
    if (old > Detaching)
      {
        Thread *o = reinterpret_cast<Thread *>(old);
        // With 1, a message was waiting at the old thread. Its count is still above 0, so no new
        // hit would send it, and the deliver() below has to.
        switch (dequeue_from(o))
          {
          case 1:
            moved = true;
            set_wait_queue(nullptr);
            break;
          case 2:
            panic("IRQ IPC flagged as in progress");
          default:
            break;
          }
        o->put_and_reap(&reap);
      }
    if (Context::cpu_online(t->home_cpu()))
      {
        lock().lock();
        chip()->set_cpu(pin(), t->home_cpu());
        lock().unlock();
      }
    if (moved)
      deliver(t);
  }

  if (held)
    existence_lock().unlock();
  reap.drain();
  return Msg_tag(0, 0, 0, 0);
}

Msg_tag Irq_sender::detach_thread(Mword rights, Reap_list *reap)
{
  // An error leaves the label as it is.
  if (!(rights & ZV_CAP_FPAGE_S))
    return error(ZV_EPERM);

  // Detaching claims the object: a second detach or a bind gets ZV_EBUSY, and hits that read it
  // are not counted. The old value stays in old for the clean-up.
  Mword old = __atomic_load_n(&_target, __ATOMIC_ACQUIRE);
  do
    {
      if (old == Detaching)
        return error(ZV_EBUSY);
      if (old == No_target)
        return error(ZV_ENOENT);
    }
  while (!__atomic_compare_exchange_n(&_target, &old, Mword(Detaching), false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE));

  {
    Cpu_lock_guard g;
    // False when a hit has already masked the pin; then there is nothing to mask.
    if (clear_enabled())
      chip()->mask(pin());
    Thread *o = reinterpret_cast<Thread *>(old);
    dequeue_from(o);
    set_wait_queue(nullptr);
    // What was not delivered has nobody to go to now.
    __atomic_store_n(&_pending, 0, __ATOMIC_RELEASE);
    // Comes after the wait queue and the count are cleared: until this store a bind is refused, so
    // the clean-up cannot wipe out those of a new binding.
    __atomic_store_n(&_target, Mword(No_target), __ATOMIC_RELEASE);
    o->put_and_reap(reap);
  }
  _label = ~Mword(0);
  return Msg_tag(0, 0, 0, 0);
}

// ------------------------------------------------------------- invocation

void Irq_sender::invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Thread *const ct = Thread::current_thread();
  Msg_tag const tag(f->r[Reg_tag]);
  bool const rcv = flags & ZV_SYSF_RECV;
  Sender *const self = this;

  // Waits for this object alone unless the caller asked for an open wait, where a null partner
  // admits other senders too.
  auto receive = [&] {
    if (rcv)
      ct->ipc_send_receive(tag, 0, nullptr, true, (flags & ZV_SYSF_OPEN_WAIT) ? nullptr : self,
                           f->r[Reg_timeouts], f, rights);
  };
  auto reply = [&](Msg_tag r) {
    if (rcv)
      f->r[Reg_tag] = r.raw();
  };

  if (!(flags & ZV_SYSF_SEND))
    {
      receive();
      return;
    }

  long const label = tag.label();
  if (label == Irq_object::Protocol)
    {
      Msg_tag r;
      switch (decode_kirq(tag, utcb, &r))
        {
        case Kirq_trigger:
          trigger();
          break;
        case Kirq_unmask:
          // With a message outstanding the request has no effect and the pin stays as it is. A
          // driver for a level pin therefore unmasks after it has received.
          if (pending() <= 0)
            unmask();
          break;
        default:
          reply(r);
          return;
        }
      receive();
      return;
    }

  // The operation is read from MR0, so a message without words cannot name one.
  if (!tag.words())
    {
      reply(error(ZV_EINVAL));
      return;
    }

  Mword const op = utcb->values[0] & 0xffff;
  Msg_tag r;
  if (label == Kobject::Protocol && op == Op_bind)
    r = bind_thread(tag, rights, utcb);
  else if (label == Protocol && op == Op_detach)
    {
      Reap_list reap;
      r = detach_thread(rights, &reap);
      reap.drain();
    }
  else if (label == Kobject::Protocol || label == Protocol)
    r = error(ZV_ENOSYS);
  else
    {
      reply(error(ZV_EBADPROTO));
      return;
    }

  // A send-only call keeps its tag register unless has_error() holds for the result.
  if (rcv || r.has_error())
    f->r[Reg_tag] = r.raw();
}
