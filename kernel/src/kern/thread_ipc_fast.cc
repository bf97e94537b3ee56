// The short path of the IPC core: a call, or a reply-and-wait, to a
// partner that already waits for this thread on this CPU, with a message
// of untyped words only - the common round trip of a client and its
// server. It does what ipc_send_receive does for these inputs, in the same
// order as far as anyone can see, with the branches that cannot apply
// left out. It applies when
//  - the partner is another thread, homed here as the caller is, alive,
//    in a receive wait that takes this sender (closed on it, or open with
//    nobody queued before it);
//  - the message has no typed items, no FPU transfer and no exception
//    state, so the transfer cannot fail, and no Schedule flag;
//  - the receive phase waits without a timeout and finds no sender for
//    it, so that the slow path, too, would switch to the partner at once:
//    for a call always, for an open wait when the running timeslice is not
//    this thread's own.
// Otherwise it changes nothing and the slow path runs.

#include <zv/ipc_timeout.h>
#include <zv/msg_tag.h>

#include "exec_trace.h"
#include "kassert.h"
#include "ready_queue.h"
#include "thread.h"
#include "timeout.h"

using Zv::Msg_tag;

namespace {

enum : unsigned { Reg_tag = 0, Reg_timeouts = 3, Reg_label = 4 };

}

[[gnu::always_inline]] inline bool
Thread::ipc_fast_check(Msg_tag tag, Thread *partner, bool call, Mword timeouts, bool *open)
{
  if (partner == this)
    return false;
  if (tag.items() || (tag.raw() & (Msg_tag::Transfer_fpu | Msg_tag::Schedule)))
    return false;
  if (Zv::Ipc_timeout_word::receive(timeouts).raw() != Zv::Ipc_timeout_word::Never_word)
    return false;
  unsigned const cpu = current_cpu();
  if (home_cpu() != cpu || partner->home_cpu() != cpu
      || Exec_trace::gate_invoke_gate(reinterpret_cast<Mword>(_utcb_handler)
                                      | reinterpret_cast<Mword>(partner->_utcb_handler)))
    return false;
  if ((partner->state() & (Thread_ipc_mask | Thread_dead)) != Thread_rcv_wait)
    return false;

  // The partner takes this sender, as ipc_partner_ready decides.
  Sender *const self = this;
  if (partner->_rcv_partner == self)
    *open = false;
  else if (!partner->_rcv_partner
           && (partner->_sender_list.empty()
               || partner->_sender_list.first() == static_cast<Prio_list_elem *>(self)))
    *open = true;
  else
    return false;

  // The receive phase must find nobody to take and then block.
  if (call)
    return !static_cast<Sender *>(partner)->in_sender_list();
  return _sender_list.empty() && Sched_context::rq.cpu(cpu).current_sched() != sched();
}

bool Thread::ipc_fast_eligible(Msg_tag tag, Thread *partner, bool call, Mword timeouts,
                               bool *open)
{ return ipc_fast_check(tag, partner, call, timeouts, open); }

bool Thread::ipc_fast_send_receive(Thread *partner, bool call, Mword label, Mword rights,
                                   Kernel_entry_frame *regs)
{
  // The slow path asserts the callers' other preconditions (CPU lock held,
  // this the current thread).
  assert(!(state() & Thread_ipc_mask));

  Msg_tag const tag(regs->r[Reg_tag]);
  bool open;
  if (!ipc_fast_check(tag, partner, call, regs->r[Reg_timeouts], &open))
    return false;
  // A caller waits for the answer: an open receiver gets the reply
  // capability.
  bool const give_reply = open && call;

  _rcv_partner = call ? static_cast<Sender *>(partner) : nullptr;
  _rcv_regs = regs;

  // Sending to the caller uses up the reply capability to it.
  Mword rp = reply_partner();
  if ((rp & ~Mword(3)) == reinterpret_cast<Mword>(partner))
    __atomic_compare_exchange_n(&_reply_partner, &rp, Mword(0), false, __ATOMIC_ACQ_REL,
                                __ATOMIC_RELAXED);
  _sender_label = label;
  _sender_rights = rights & 3;

  if (Timeout *pt = partner->timeout())
    {
      pt->reset();
      partner->set_timeout(nullptr);
    }

  // The transfer of untyped words.
  Zv::Utcb *const ru = partner->access_utcb();
  Zv::Utcb const *const su = access_utcb();
  for (unsigned i = 0, n = tag.words(); i < n; ++i)
    ru->values[i] = su->values[i];
  if (Kernel_entry_frame *rr = partner->_rcv_regs)
    {
      rr->r[Reg_tag] = tag.raw() & ~Mword(Msg_tag::Error);
      rr->r[Reg_label] = label;
    }
  if (give_reply)
    __atomic_store_n(&partner->_reply_partner, reinterpret_cast<Mword>(this) | (rights & 3),
                     __ATOMIC_RELEASE);

  // Both state changes of the partner (taken, then woken) in one; it is
  // homed here, as checked.
  partner->state_change(~Mword(Thread_ready | Thread_ipc_mask | Thread_transfer), Thread_ready,
                        false);
  state_add(Thread_rcv_wait, false);  // homed here, as checked
  if (switch_to_woken(partner) != Switch_done
      && !Sched_context::rq.cpu(current_cpu()).schedule_in_progress)
    schedule();

  while ((state() & Ipc_state_bits) == Thread_rcv_wait)
    {
      state_del(Thread_ready);
      schedule();
      assert(state() & Thread_ready);
    }
  // ipc_finish's first step; its rest is for a wait that ended otherwise.
  if (_rcv_partner == static_cast<Sender *>(partner))
    {
      Mword prp = partner->reply_partner();
      if ((prp & ~Mword(3)) == reinterpret_cast<Mword>(this))
        __atomic_compare_exchange_n(&partner->_reply_partner, &prp, Mword(0), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
  if (state() & Ipc_state_bits)
    ipc_finish(partner, true, regs, access_utcb());
  return true;
}
