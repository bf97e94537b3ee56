// A thread as a sender waiting in a receiver's sender list: delivery when
// the receiver picks it, the drop by a dying receiver, label rewrites, and
// the removal from a receiver on another CPU.

#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "cpu_lock.h"
#include "drq.h"
#include "kassert.h"
#include "ready_queue.h"
#include "thread.h"

namespace {

enum : unsigned { Reg_tag = 0 };

Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

struct Dequeue_request
{
  Thread *receiver;
  Sender *sender;
  // 1 when the sender was unlinked here, 2 when the receiver is already receiving from it, 0 when
  // neither holds.
  int result;
};

// Runs on the receiver's home CPU, called directly or as a DRQ, so the sender list is changed
// there.
Mword dequeue_sender_drq(Drq *, Context *, void *arg)
{
  auto *r = static_cast<Dequeue_request *>(arg);
  Thread *const rcv = r->receiver;
  // By the time a DRQ runs, the sender may have left the list or be waiting at another receiver,
  // so both are checked before unlinking.
  if (!r->sender->in_sender_list() || r->sender->wait_queue() != rcv->sender_list())
    {
      r->result = ((rcv->state() & Thread_rcv_in_progress) && rcv->rcv_partner() == r->sender)
                  ? 2 : 0;
      return 0;
    }
  r->result = 1;
  rcv->sender_list()->dequeue(r->sender);
  rcv->vcpu_update_pending();
  return 0;
}

}

void Thread::deliver_to_receiver(Thread *receiver, bool open_wait)
{
  Zv::Msg_tag const tag(_snd_regs->r[Reg_tag]);
  bool const ok = transfer_msg(tag, receiver, _sender_rights, open_wait);
  // Unlinked before the wake-up below: once ready, the sender may run on its home CPU and must no
  // longer be in this list.
  receiver->_sender_list.dequeue(this);
  set_wait_queue(nullptr);

  Mword clear, set;
  if (!ok)
    {
      _snd_regs->r[Reg_tag] |= Zv::Msg_tag::Error;
      clear = 0;
      set = Mword(Thread_ready) | Thread_send_failed;
    }
  else
    {
      _snd_regs->r[Reg_tag] &= ~Mword(Zv::Msg_tag::Error);
      clear = Thread_send_wait | Thread_rcv_wait | Thread_rcv_in_progress | Thread_transfer;
      // With receive registers the sender goes on to wait for a reply: state 0x4 (send wait)
      // becomes 0x9, ready plus receive wait. Without them it becomes 0x1.
      set = Thread_ready | (_rcv_regs ? Mword(Thread_rcv_wait) : 0);
    }

  // A sender homed elsewhere gets its state bits posted and is queued there; if the post returns
  // false, the change is made here.
  if (home_cpu() != current_cpu() && post_pending_state(clear, set))
    {
      queue_on_home_cpu();
      return;
    }
  state_change(~clear, set);
  if (receiver == current())
    receiver->ipc_run_partner(this, false);
  else
    rq_of(current_cpu()).ready_enqueue(sched());
}

// Clears only the sender's queue pointer; the caller must already have unlinked it, as abort_ipc()
// does.
void Thread::drop_sender()
{
  assert(cpu_lock.test());
  assert(wait_queue());
  set_wait_queue(nullptr);
  if (Zv::Utcb *u = access_utcb())
    u->error = Zv::Ipc_error::Snd_canceled;

  Mword const set = Mword(Thread_ready) | Thread_send_failed;
  if (home_cpu() != current_cpu() && post_pending_state(0, set))
    {
      queue_on_home_cpu();
      return;
    }
  state_add(set);
  rq_of(current_cpu()).ready_enqueue(sched());
}

void Thread::apply_label_rules(Label_rule const *rules, int count)
{
  if (count > 0)
    _sender_label = apply_rules(_sender_label, rules, count);
}

long Thread::modify_senders(Mword const *rules, unsigned n)
{
  Cpu_lock_guard guard;
  Prio_list *l = &_sender_list;
  if (l->cursor())
    return -16;
  // The caller's words are read as rules of four words each, so n = 2 needs eight words.
  static_assert(sizeof(Label_rule) == 4 * sizeof(Mword));
  auto const *r = reinterpret_cast<Label_rule const *>(rules);
  for (Prio_list_elem *e = l->first(); e;)
    {
      // The successor is saved before the label is rewritten; a cursor already set on entry means
      // another walk, hence the early return.
      l->set_cursor(Prio_list::next(e));
      static_cast<Sender *>(e)->apply_label_rules(r, int(n));
      e = l->cursor();
    }
  l->set_cursor(nullptr);
  return 0;
}

int Thread::dequeue_from_partner(Thread *receiver, Sender *sender)
{
  Dequeue_request r{receiver, sender, 0};
  if (receiver->home_cpu() == current_cpu())
    dequeue_sender_drq(nullptr, receiver, &r);
  else
    current()->drq(receiver, dequeue_sender_drq, &r, true);
  return r.result;
}

void Thread::abort_ipc()
{
  assert(cpu_lock.test());
  // Starts from the head each round, because the list may change at the preemption point.
  while (Prio_list_elem *e = _sender_list.first())
    {
      Sender *s = static_cast<Sender *>(e);
      _sender_list.dequeue(s);
      s->drop_from_wait_queue();
      cpu_lock.preemption_point();
    }
}
