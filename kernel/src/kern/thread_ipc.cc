// The IPC core: the send and receive phases of an invocation, the
// rendezvous on the receiver's CPU, timeouts and cancellation, and the
// invocation of a thread capability: IPC, or a request of the thread
// protocol (thread_object.cc).

#include <zv/cap_selector.h>
#include <zv/ipc_error.h>
#include <zv/ipc_timeout.h>
#include <zv/msg_tag.h>

#include "cpu_lock.h"
#include "kassert.h"
#include "kip.h"
#include "ready_queue.h"
#include "thread.h"
#include "timeout.h"
#include "wait_timeout.h"

using Zv::Ipc_error;
using Zv::Msg_tag;

namespace {

enum : unsigned { Reg_tag = 0, Reg_timeouts = 3, Reg_label = 4 };

Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

// A partner's state change on its home CPU, or posted to it; true when it
// was made here.
bool change_state(Thread *t, Mword clear, Mword set)
{
  if (t->home_cpu() != current_cpu() && t->post_pending_state(clear, set))
    {
      t->queue_on_home_cpu();
      return false;
    }
  t->state_change(~clear, set);
  return true;
}

}

Thread::Ipc_expiry Thread::ipc_timeout_expiry(Mword word, bool receive, Unsigned64 now,
                                              Zv::Utcb const *utcb, Unsigned64 *at)
{
  Zv::Ipc_timeout_word const w(static_cast<Unsigned16>(word));
  switch (w.expiry(now, utcb, at))
    {
    case Zv::Ipc_timeout_word::Never:
      return Ipc_never;
    case Zv::Ipc_timeout_word::At_once:
      return Ipc_expired;
    case Zv::Ipc_timeout_word::Absolute:
      // A past send deadline fires at the next run of the timeout queue.
      return (receive && *at <= now) ? Ipc_expired : Ipc_armed;
    default:
      return Ipc_armed;
    }
}

// Runs the woken partner p (made ready here) at once or by priority.
void Thread::ipc_run_partner(Thread *p, bool at_once)
{
  Ready_queue &rq = rq_of(current_cpu());
  if (!at_once)
    {
      if (!rq.deblock_preempts(p->sched(), sched()))
        {
          rq.ready_enqueue(p->sched());
          return;
        }
      if (rq.current_sched() != p->sched())
        rq.set_current_sched(p->sched());
    }
  if (switch_exec(p, Not_helping) != Switch_done && !rq_of(current_cpu()).schedule_in_progress)
    schedule();
}

void Thread::ipc_wake_partner(Thread *p, bool at_once)
{
  if (change_state(p, Thread_transfer, Thread_ready))
    ipc_run_partner(p, at_once);
}

// The handshake on P's CPU: whether P takes this thread's message now.
bool Thread::ipc_partner_ready(Thread *p, bool *open)
{
  Mword const ps = p->state();
  if ((ps & Thread_ipc_mask) != Thread_rcv_wait)
    return false;
  Sender *self = this;
  if (p->_rcv_partner == self)
    {
      *open = false;
      return true;
    }
  if (!p->_rcv_partner
      && (p->_sender_list.empty() || p->_sender_list.first() == static_cast<Prio_list_elem *>(self)))
    {
      *open = true;
      return true;
    }
  return false;
}

bool Thread::ipc_receiver_ready(Thread *p, bool *open)
{
  if (ipc_partner_ready(p, open))
    return true;
  if (!(p->state() & Thread_ipc_mask) && (p->state() & Thread_vcpu_enabled)
      && vcpu_ipc_upcall(p, this) == 5)
    {
      *open = true;
      return true;
    }
  return false;
}

void Thread::ipc_fail_send(Kernel_entry_frame *regs, Mword error)
{
  access_utcb()->error = error;
  regs->r[Reg_tag] = Msg_tag::Error;
  state_del(Ipc_state_bits);
}

void Thread::ipc_send_receive(Msg_tag tag, Mword label, Thread *partner, bool have_receive,
                              Sender *rcv_partner, Mword timeouts, Kernel_entry_frame *regs,
                              Mword rights)
{
  assert(cpu_lock.test());
  assert(this == current());
  assert(!(state() & Thread_ipc_mask));
  assert(partner || have_receive);

  _rcv_partner = rcv_partner;
  _rcv_regs = have_receive ? regs : nullptr;
  Zv::Utcb *const utcb = access_utcb();
  Wait_timeout to;

  Thread *wake = nullptr;              // the send partner, still to be woken
  bool const s_clear = !(tag.raw() & Msg_tag::Schedule);

  if (partner)
    {
      // Sending to the caller uses up the reply capability to it.
      Mword rp = reply_partner();
      if ((rp & ~Mword(3)) == reinterpret_cast<Mword>(partner))
        __atomic_compare_exchange_n(&_reply_partner, &rp, Mword(0), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED);

      _sender_label = label;
      _sender_rights = rights & 3;

      bool queued = false;
      bool transfer = false, open = false;
      if (partner->home_cpu() != current_cpu())
        {
          switch (send_remote(partner, tag, timeouts, have_receive, regs))
            {
            case Remote_failed:
              regs->r[Reg_tag] = Msg_tag::Error;
              state_del(Ipc_state_bits);
              return;
            case Remote_done:
              // The partner got the message and was woken on its CPU.
              if (!(state() & Thread_rcv_wait))
                {
                  ipc_finish(partner, have_receive, regs, utcb);
                  return;
                }
              break;
            case Remote_queued:
              queued = true;
              break;
            case Remote_transfer_open:
              open = true;
              [[fallthrough]];
            case Remote_transfer:
              transfer = true;
              break;
            }
        }
      else if (partner->state() & Thread_dead)
        {
          ipc_fail_send(regs, Ipc_error::Snd_not_existent);
          return;
        }
      else if (ipc_receiver_ready(partner, &open))
        {
          partner->state_change(~Mword(Thread_ready | Thread_send_wait | Thread_rcv_wait
                                       | Thread_rcv_in_progress),
                                Thread_transfer);
          if (Timeout *pt = partner->timeout())
            {
              pt->reset();
              partner->set_timeout(nullptr);
            }
          transfer = true;
        }
      else if (Zv::Ipc_timeout_word::send(timeouts).raw() == Zv::Ipc_timeout_word::Zero_word)
        {
          ipc_fail_send(regs, Ipc_error::Snd_timeout);
          return;
        }
      else
        {
          set_wait_queue(&partner->_sender_list);
          partner->_sender_list.enqueue(static_cast<Sender *>(this), own_sched()->prio());
          partner->vcpu_update_pending();
          state_add(Thread_send_wait);
          queued = true;
        }

      if (transfer)
        {
          bool const ok = transfer_msg(tag, partner, rights, open);
          state_del(Thread_ipc_mask);
          if (!ok)
            {
              // The receiver got its flagged tag; it must not stay held.
              if (partner != this)
                ipc_wake_partner(partner, false);
              regs->r[Reg_tag] = Msg_tag::Error;
              state_del(Ipc_state_bits);
              return;
            }
          if (partner != this)
            wake = partner;
          if (!have_receive)
            {
              ipc_wake_partner(wake ? wake : partner,
                               s_clear && rq_of(current_cpu()).current_sched() != sched());
              return;
            }
        }

      if (queued)
        {
          // The send wait.
          _snd_regs = regs;
          Unsigned64 at = 0;
          switch (ipc_timeout_expiry(Zv::Ipc_timeout_word::send(timeouts).raw(), false,
                                     Kip::k()->clock_us(), utcb, &at))
            {
            case Ipc_expired:
              state_add(Thread_ready | Thread_timeout);
              break;
            case Ipc_armed:
              to.arm(this, at);
              break;
            default:
              break;
            }

          while ((state() & Ipc_send_wait_bits) == Thread_send_wait)
            {
              state_del(Thread_ready);
              schedule();
            }
          to.disarm(this);

          Mword const st = state();
          if (!(st & Thread_send_wait))
            // Taken by the receiver: a timeout that fired meanwhile no
            // longer concerns this operation.
            state_del(Thread_timeout);
          else if (st & Thread_send_failed)
            {
              Mword const err = utcb->error;
              ipc_fail_send(regs, err);
              return;
            }
          else
            {
              bool const canceled = st & Thread_cancel;
              state_del(Ipc_state_bits);
              switch (dequeue_from_partner(partner, this))
                {
                case 1:
                  set_wait_queue(nullptr);
                  ipc_fail_send(regs, canceled ? Ipc_error::Snd_canceled : Ipc_error::Snd_timeout);
                  return;
                case 2:
                  // The receiver copies the message right now.
                  state_add(Thread_transfer);
                  while (state() & Thread_transfer)
                    {
                      state_del(Thread_ready);
                      schedule();
                    }
                  break;
                default:
                  break;
                }
            }

          if (!(state() & Thread_rcv_wait))
            {
              ipc_finish(partner, have_receive, regs, utcb);
              return;
            }
        }
    }

  // The receive phase.
  state_add(Thread_rcv_wait);
  assert(!in_sender_list());
  assert(!(state() & Thread_send_wait));

  Sender *next = nullptr;
  if (!_rcv_partner)
    {
      if (Prio_list_elem *f = _sender_list.first())
        {
          next = static_cast<Sender *>(f);
          assert(next->in_sender_list());
          _rcv_partner = next;
        }
    }
  else if (_rcv_partner->in_sender_list() && _rcv_partner->wait_queue() == &_sender_list)
    next = _rcv_partner;

  if (next)
    {
      if (wake)
        ipc_wake_partner(wake, false);
      Mword const st = state_change(~Mword(Thread_send_wait | Thread_rcv_wait | Thread_timeout),
                                    Thread_rcv_in_progress);
      next->deliver_to_receiver(this, !rcv_partner);
      // A vCPU's pending bit follows its sender list.
      if (st & Thread_vcpu_enabled)
        vcpu_set_pending(!_sender_list.empty());
      state_del(Thread_ipc_mask);
      ipc_finish(partner, have_receive, regs, utcb);
      return;
    }

  Unsigned64 at = 0;
  Ipc_expiry const rx = ipc_timeout_expiry(Zv::Ipc_timeout_word::receive(timeouts).raw(), true,
                                           Kip::k()->clock_us(), utcb, &at);
  if (rx == Ipc_expired)
    state_add(Thread_ready | Thread_timeout);
  else if (rx == Ipc_armed)
    to.arm(this, at);

  if (wake)
    {
      bool at_once = false;
      if (s_clear && rx != Ipc_expired)
        at_once = rcv_partner ? true : rq_of(current_cpu()).current_sched() != sched();
      ipc_wake_partner(wake, at_once);
    }

  while ((state() & Ipc_state_bits) == Thread_rcv_wait)
    {
      state_del(Thread_ready);
      if (_rcv_partner == static_cast<Sender *>(this))
        // Waiting for itself: only the timeout or a cancel ends it, so
        // the timeslice goes to the others.
        set_sched(sched(), &rq_of(current_cpu()));
      schedule();
      assert(state() & Thread_ready);
    }
  to.disarm(this);
  ipc_finish(partner, have_receive, regs, utcb);
}

void Thread::ipc_finish(Thread *partner, bool have_receive, Kernel_entry_frame *regs,
                        Zv::Utcb *utcb)
{
  // A call that ends here leaves the callee no reply capability to it.
  if (partner && have_receive && _rcv_partner == static_cast<Sender *>(partner))
    {
      Mword rp = partner->reply_partner();
      if ((rp & ~Mword(3)) == reinterpret_cast<Mword>(this))
        __atomic_compare_exchange_n(&partner->_reply_partner, &rp, Mword(0), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }

  if (!(state() & Ipc_state_bits))
    return;

  // A sender elsewhere still writes the message.
  while (state() & Thread_transfer)
    {
      state_del(Thread_ready);
      schedule();
    }
  Mword const st = state();
  if (st & Thread_ipc_mask)
    {
      utcb->error = (st & Thread_cancel) ? Ipc_error::Rcv_canceled : Ipc_error::Rcv_timeout;
      regs->r[Reg_tag] |= Msg_tag::Error;
    }
  state_del(Ipc_state_bits);
}

// ------------------------------------------------------ thread capability

// Inline into invoke: the way of every reply.
[[gnu::always_inline]] inline void
Thread::invoke_ipc(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Thread *const caller = current_thread();
  // Read where used: the fast path needs the label only.
  auto const tag = [f] { return Msg_tag(f->r[Reg_tag]); };
  auto const timeouts = [f] { return f->r[Reg_timeouts]; };
  Mword const label = f->r[Reg_label];
  Sender *const self = this;

  switch (flags & (ZV_SYSF_SEND | ZV_SYSF_RECV))
    {
    case ZV_SYSF_SEND | ZV_SYSF_RECV:
      {
        bool const closed = !(flags & ZV_SYSF_OPEN_WAIT);
        Sender *const rp = closed ? self : nullptr;
        if (!caller->ipc_fast_send_receive(this, closed, label, rights, f))
          caller->ipc_send_receive(tag(), label, this, true, rp, timeouts(), f, rights);
        return;
      }
    case ZV_SYSF_SEND:
      caller->ipc_send_receive(tag(), label, this, false, nullptr, timeouts(), f, rights);
      return;
    case ZV_SYSF_RECV:
      caller->ipc_send_receive(tag(), label, nullptr, true,
                               (flags & ZV_SYSF_OPEN_WAIT) ? nullptr : self, timeouts(), f, rights);
      return;
    default:
      if (flags & (ZV_SYSF_OPEN_WAIT | ZV_SYSF_REPLY))
        {
          utcb->error = Ipc_error::Snd_not_existent;
          f->r[Reg_tag] = Msg_tag::Error;
          return;
        }
      // No operation bits: a call.
      if (!caller->ipc_fast_send_receive(this, true, label, rights, f))
        caller->ipc_send_receive(tag(), label, this, true, self, timeouts(), f, rights);
      return;
    }
}

void Thread::invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb)
{
  Msg_tag const tag(f->r[Reg_tag]);
  Mword const op = flags & 0xf;
  // A plain send or a call with the protocol's label is a request of the
  // thread protocol; the rest is IPC, a reply to the caller most often.
  if (tag.label() == Protocol
      && (op == 0 || ((op & ZV_SYSF_SEND) && !(op & ZV_SYSF_REPLY))))
    {
      invoke_request(flags, rights, f, utcb);
      return;
    }
  invoke_ipc(flags, rights, f, utcb);
}

// The receive-only invocation of an object that is no thread and no gate:
// an open wait, or a closed wait on the invoking thread itself.
void ipc_receive_only(Mword flags, Kernel_entry_frame *f, Mword rights)
{
  Thread *const t = Thread::current_thread();
  Sender *const self = t;
  t->ipc_send_receive(Msg_tag(f->r[Reg_tag]), 0, nullptr, true,
                      (flags & ZV_SYSF_OPEN_WAIT) ? nullptr : self, f->r[Reg_timeouts], f, rights);
}
