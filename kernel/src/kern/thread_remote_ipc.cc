// The rendezvous with a receiver homed on another CPU: the sender hands
// the handshake to the receiver's CPU as a DRQ and blocks until the answer
// is back.

#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/msg_tag.h>

#include "cpu_lock.h"
#include "drq.h"
#include "fpu.h"
#include "kassert.h"
#include "ready_queue.h"
#include "thread.h"

using Zv::Ipc_error;
using Zv::Msg_tag;

namespace {

Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

// A change of the sender's state from the receiver's CPU: directly when
// the sender lives here, else posted to its CPU. The sender is blocked in
// its DRQ wait, whose answer applies what was posted.
void change_sender(Thread *s, Mword clear, Mword set)
{
  if (s->home_cpu() != current_cpu() && s->post_pending_state(clear, set))
    s->queue_on_home_cpu();
  else
    s->state_change(~clear, set);
}

}

Mword Thread::remote_handshake(Drq *, Context *, void *arg)
{
  auto *a = static_cast<Remote_handshake *>(arg);
  Thread *const s = a->sender;
  Thread *const p = a->partner;
  assert(cpu_lock.test());

  if (p->state() & Thread_dead)
    {
      s->access_utcb()->error = Ipc_error::Snd_not_existent;
      change_sender(s, Thread_ipc_mask, 0);
      a->result = Remote_failed;
      return 0;
    }

  bool open = false;
  if (!s->ipc_receiver_ready(p, &open))
    {
      if (a->zero_send_timeout)
        {
          s->access_utcb()->error = Ipc_error::Snd_timeout;
          change_sender(s, Thread_ipc_mask, 0);
          a->result = Remote_failed;
          return 0;
        }
      // The sender's Thread_send_wait is set already: a receiver that
      // takes it right away clears it before the sender looks.
      s->set_wait_queue(&p->_sender_list);
      p->_sender_list.enqueue(static_cast<Sender *>(s), s->own_sched()->prio());
      p->vcpu_update_pending();
      a->result = Remote_queued;
      return 0;
    }

  p->state_change(~Mword(Thread_ready | Thread_send_wait | Thread_rcv_wait
                         | Thread_rcv_in_progress),
                  Thread_transfer);
  if (Timeout *pt = p->timeout())
    {
      pt->reset();
      p->set_timeout(nullptr);
    }

  if (a->tag.items())
    {
      // Mapping may block on locks: the sender transfers on its own CPU
      // while the receiver stays in Thread_transfer.
      change_sender(s, Thread_send_wait, Thread_ready);
      a->result = open ? Remote_transfer_open : Remote_transfer;
      return 0;
    }

  bool const ok = s->transfer_msg(a->tag, p, s->_sender_rights, open);
  if (!ok || !a->have_receive)
    change_sender(s, Thread_ipc_mask, 0);
  else
    change_sender(s, Thread_send_wait, Thread_rcv_wait);
  a->result = ok ? Remote_done : Remote_failed;

  p->state_change(~Mword(Thread_ipc_mask | Thread_transfer), Thread_ready);
  Context *const cur = current();
  if (p == cur)
    return 0;
  Ready_queue &rq = rq_of(current_cpu());
  bool const preempt = cur != s && rq.deblock_preempts(p->sched(), cur->sched());
  rq.ready_enqueue(p->sched());
  return preempt ? Mword(Drq::Need_resched) : 0;
}

Thread::Remote_result Thread::send_remote(Thread *partner, Msg_tag tag, Mword timeouts,
                                          bool have_receive, Kernel_entry_frame *regs)
{
  assert(cpu_lock.test());
  assert(this == current());
  _snd_regs = regs;
  state_add(Thread_send_wait);

  // The state may be copied on the other CPU: the registers must be in it.
  if (tag.raw() & Msg_tag::Transfer_fpu)
    Fpu::fpu.cpu(current_cpu()).release(this, true);

  Remote_handshake a{tag, this, partner,
                     Zv::Ipc_timeout_word::send(timeouts).raw() == Zv::Ipc_timeout_word::Zero_word,
                     have_receive, Remote_failed};
  drq(partner, remote_handshake, &a, true);
  return a.result;
}
