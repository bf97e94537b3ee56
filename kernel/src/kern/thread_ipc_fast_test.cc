#include "thread.h"

#include <gtest/gtest.h>

#include <zv/msg_tag.h>

#include "ipc_env.h"

namespace {

using Zv::Msg_tag;

enum : Mword { Never = 0, Rcv_zero = 0x400, Send_zero = 0x04000000 };

// ------------------------------------------------------------ eligibility

struct Eligible_case
{
  char const *name;
  Msg_tag tag;
  Mword timeouts;
  enum Wait { Closed_on_caller, Open, Closed_on_other, Not_waiting, Dead } wait;
  bool call;                   // else a reply-and-wait (open receive)
  bool other_sender_queued;    // at the partner
  bool caller_has_sender;      // queued at the caller
  bool caller_owns_slice;      // the running timeslice is the caller's
  bool partner_remote;
  bool exception_ipc;          // the caller sends exception state
  bool eligible, open;
};

std::ostream &operator<<(std::ostream &o, Eligible_case const &c) { return o << c.name; }

struct Ipc_fast_eligible : Ipc_env::Test, testing::WithParamInterface<Eligible_case> {};

TEST_P(Ipc_fast_eligible, Decision)
{
  Eligible_case const &c = GetParam();
  Thread *caller = thread(ta, 3), *partner = thread(tb, 3), *other = thread(tb, 3);
  run(caller);
  if (!c.caller_owns_slice)
    rq().set_current_sched(partner->sched());

  Mword ps = Thread_rcv_wait;
  Sender *rp = nullptr;
  switch (c.wait)
    {
    case Eligible_case::Closed_on_caller: rp = caller; break;
    case Eligible_case::Closed_on_other: rp = other; break;
    case Eligible_case::Not_waiting: ps = Thread_ready; break;
    case Eligible_case::Dead: ps |= Thread_dead; break;
    default: break;
    }
  partner->state_change(0, ps, false);
  partner->set_rcv_partner(rp);
  if (c.other_sender_queued)
    partner->sender_list()->enqueue(other, 3);
  if (c.caller_has_sender)
    caller->sender_list()->enqueue(other, 3);
  if (c.partner_remote)
    partner->set_home_cpu(1);
  Kernel_entry_frame ef{};
  if (c.exception_ipc)
    caller->set_utcb_handler(&ef);

  bool open = !c.open;
  EXPECT_EQ(caller->ipc_fast_eligible(c.tag, partner, c.call, c.timeouts, &open), c.eligible);
  if (c.eligible)
    {
      EXPECT_EQ(open, c.open);
    }

  caller->set_utcb_handler(nullptr);
  partner->set_home_cpu(0);
  partner->sender_list()->dequeue(other);
  caller->sender_list()->dequeue(other);
}

using E = Eligible_case;
constexpr bool T = true, F = false;
Msg_tag const Plain(0x11, 2, 0, 0), Items(0, 2, 1, 0);
Msg_tag const With_fpu(Plain.raw() | Msg_tag::Transfer_fpu);
Msg_tag const With_s(Plain.raw() | Msg_tag::Schedule);

INSTANTIATE_TEST_SUITE_P(Table, Ipc_fast_eligible, testing::Values(
  // name, tag, timeouts, wait, call, other sender queued, caller has a sender,
  // caller owns the slice, partner remote, exception IPC, eligible, open
  E{"CallToClosedWait", Plain, Never, E::Closed_on_caller, T, F, F, T, F, F, T, F},
  E{"CallToOpenWait", Plain, Never, E::Open, T, F, F, T, F, F, T, T},
  E{"ReplyAndWaitDonated", Plain, Never, E::Closed_on_caller, F, F, F, F, F, F, T, F},
  E{"ReplyAndWaitOwnSlice", Plain, Never, E::Closed_on_caller, F, F, F, T, F, F, F, F},
  E{"ReplyAndWaitSenderQueued", Plain, Never, E::Closed_on_caller, F, F, T, F, F, F, F, F},
  E{"OpenWaitOtherSenderFirst", Plain, Never, E::Open, T, T, F, T, F, F, F, F},
  E{"WaitsForAnother", Plain, Never, E::Closed_on_other, T, F, F, T, F, F, F, F},
  E{"PartnerNotWaiting", Plain, Never, E::Not_waiting, T, F, F, T, F, F, F, F},
  E{"PartnerDead", Plain, Never, E::Dead, T, F, F, T, F, F, F, F},
  E{"TypedItems", Items, Never, E::Open, T, F, F, T, F, F, F, F},
  E{"FpuTransfer", With_fpu, Never, E::Open, T, F, F, T, F, F, F, F},
  E{"ScheduleFlag", With_s, Never, E::Open, T, F, F, T, F, F, F, F},
  E{"ReceiveTimeout", Plain, Rcv_zero, E::Open, T, F, F, T, F, F, F, F},
  E{"SendTimeoutOnly", Plain, Send_zero, E::Open, T, F, F, T, F, F, T, T},
  E{"PartnerOnOtherCpu", Plain, Never, E::Open, T, F, F, T, T, F, F, F},
  E{"ExceptionState", Plain, Never, E::Open, T, F, F, T, F, T, F, F}),
  [](auto const &i) { return std::string(i.param.name); });

struct Ipc_fast_self : Ipc_env::Test {};

TEST_F(Ipc_fast_self, RefusesTheCallerItself)
{
  Thread *t = thread(ta, 3);
  run(t);
  bool open;
  EXPECT_FALSE(t->ipc_fast_eligible(Plain, t, true, Never, &open));
}

// --------------------------------------------------- same as the slow path

// What one operation leaves behind, with threads named by their role.
struct Outcome
{
  Mword partner_state, caller_state_at_switch, caller_state;
  Mword partner_tag, partner_label, partner_mr0, partner_mr1;
  int partner_reply;           // 0 none, else 1 + rights of a capability to the caller
  int caller_reply;            // the same for the caller's capability to the partner
  Mword caller_tag, caller_error;
  bool caller_in_rq, partner_in_rq, caller_owns_slice, partner_timeout;
  unsigned switches;
  bool operator==(Outcome const &) const = default;
};

std::ostream &operator<<(std::ostream &o, Outcome const &x)
{
  return o << std::hex << "ps=" << x.partner_state << " cs@=" << x.caller_state_at_switch
           << " cs=" << x.caller_state << " ptag=" << x.partner_tag << " plabel="
           << x.partner_label << " mr=" << x.partner_mr0 << "," << x.partner_mr1
           << " preply=" << x.partner_reply << " creply=" << x.caller_reply << " ctag="
           << x.caller_tag << " cerr=" << x.caller_error << " rq=" << x.caller_in_rq
           << x.partner_in_rq << " slice=" << x.caller_owns_slice << " pto=" << x.partner_timeout
           << " sw=" << std::dec << x.switches;
}

struct Same_case
{
  char const *name;
  bool call;                   // a call to a waiting server, else the server's reply-and-wait
  bool open;                   // the server's wait (for a call)
  Msg_tag tag;
  Mword label, rights;
};

std::ostream &operator<<(std::ostream &o, Same_case const &c) { return o << c.name; }

struct Ipc_fast_same : Ipc_env::Test, testing::WithParamInterface<Same_case>
{
  // The partner's part while an operation runs.
  std::function<void(Context *to)> inner;

  int reply_of(Thread *holder, Thread *target)
  {
    Mword const w = holder->reply_partner();
    if (w < 4)
      return 0;
    return (w & ~Mword(3)) == reinterpret_cast<Mword>(target) ? 1 + int(w & 3) : -1;
  }

  // The operation of the case by the caller c to the partner p, the short
  // way or the slow one; when p runs, it answers at once.
  Outcome operate(Thread *c, Thread *p, bool fast)
  {
    Same_case const &k = GetParam();
    Outcome o{};
    unsigned const sw0 = Sim::switches.size();
    Kernel_entry_frame *cf = frame(c, k.tag, Never, k.label);
    c->access_utcb()->values[0] = 0x1234;
    c->access_utcb()->values[1] = 0x5678;
    Sender *const rp = k.call ? static_cast<Sender *>(p) : nullptr;

    inner = [&](Context *to) {
      if (to != p || o.switches)
        return;
      o.switches = Sim::switches.size() - sw0;
      o.caller_state_at_switch = c->state();
      o.partner_state = p->state();
      o.partner_tag = p->rcv_regs() ? p->rcv_regs()->r[0] : ~0UL;
      o.partner_label = p->rcv_regs() ? p->rcv_regs()->r[4] : ~0UL;
      o.partner_mr0 = p->access_utcb()->values[0];
      o.partner_mr1 = p->access_utcb()->values[1];
      o.partner_reply = reply_of(p, c);
      o.partner_timeout = p->timeout();
      o.caller_in_rq = c->in_ready_list();
      o.partner_in_rq = p->in_ready_list();
      o.caller_owns_slice = rq().current_sched() == c->sched();
      // The partner's answer ends the caller's wait.
      c->rcv_regs()->r[0] = Msg_tag(0x22, 0, 0, 0).raw();
      c->state_change(~Mword(Thread_ready | Thread_ipc_mask | Thread_transfer), Thread_ready);
    };
    if (fast)
      EXPECT_TRUE(c->ipc_fast_send_receive(p, k.call, k.label, k.rights, cf));
    else
      c->ipc_send_receive(k.tag, k.label, p, true, rp, Never, cf, k.rights);
    inner = nullptr;

    o.caller_state = c->state();
    o.caller_tag = cf->r[0];
    o.caller_error = c->access_utcb()->error;
    o.caller_reply = reply_of(c, p);
    return o;
  }

  // A call: p waits (openly or for c) while c runs.
  Outcome call(bool fast)
  {
    Thread *c = thread(ta, 3), *p = thread(tb, 3);
    Outcome o{};
    run(p);
    bool done = false;
    Sim::on_switch = [&](Context *, Context *to) {
      if (to == c && !done)
        {
          done = true;
          o = operate(c, p, fast);
        }
      else if (inner)
        inner(to);
    };
    Kernel_entry_frame *pf = frame(p, Msg_tag(), Never);
    p->ipc_send_receive(Msg_tag(), 0, nullptr, true, GetParam().open ? nullptr : c, Never, pf, 3);
    Sim::on_switch = nullptr;
    return o;
  }

  // A reply-and-wait: c, the server, waits openly; p calls it the slow way
  // and c answers while p runs on c's timeslice.
  Outcome reply_and_wait(bool fast)
  {
    Thread *c = thread(tb, 3), *p = thread(ta, 3);
    Outcome o{};
    run(c);
    unsigned step = 0;
    // Hooks are not replaced while they run: one hook, in steps.
    Sim::on_switch = [&](Context *, Context *to) {
      if (step == 0 && to == p)
        {
          step = 1;
          Kernel_entry_frame *pf = frame(p, Msg_tag(0x33, 1, 0, 0), Never);
          p->ipc_send_receive(Msg_tag(pf->r[0]), 0x40, c, true, c, Never, pf, 3);
        }
      else if (step == 1 && to == c)
        {
          step = 2;
          o = operate(c, p, fast);
        }
      else if (inner)
        inner(to);
    };
    Kernel_entry_frame *cf = frame(c, Msg_tag(), Never);
    c->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, Never, cf, 3);
    Sim::on_switch = nullptr;
    return o;
  }

  Outcome outcome(bool fast) { return GetParam().call ? call(fast) : reply_and_wait(fast); }
};

TEST_P(Ipc_fast_same, AsTheSlowPath)
{
  Outcome const slow = outcome(false);
  Outcome const fast = outcome(true);
  EXPECT_EQ(fast, slow);
  // The rendezvous happened: the partner got the words and ran at once.
  if (GetParam().tag.words())
    {
      EXPECT_EQ(slow.partner_mr0, 0x1234u);
    }
  EXPECT_EQ(slow.switches, 1u);
  EXPECT_EQ(slow.caller_state & Thread::Ipc_state_bits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Ipc_fast_same, testing::Values(
  Same_case{"CallToOpenWait", true, true, Msg_tag(0x11, 2, 0, 0), 0x40 | 3, 3},
  Same_case{"CallToOpenWaitReadOnly", true, true, Msg_tag(0x11, 1, 0, 0), 0x80 | 1, 1},
  Same_case{"CallToClosedWait", true, false, Msg_tag(0x11, 2, 0, 0), 0x40, 3},
  Same_case{"CallWithErrorBitAndNoWords", true, true, Msg_tag(0x8011), 0x40, 3},
  Same_case{"ReplyAndWait", false, false, Msg_tag(0x11, 2, 0, 0), 0, 3}),
  [](auto const &i) { return std::string(i.param.name); });

}
