#include "thread.h"

#include <deque>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include <zv/ipc_error.h>
#include <zv/msg_tag.h>

#include "cpu.h"
#include "ipc_env.h"

namespace {

using Zv::Ipc_error;
using Zv::Msg_tag;

enum : Mword { Never = 0, Send_zero = 0x04000000, Rcv_zero = 0x400 };

// A sender s on CPU 0 and a receiver r on CPU 1. Each simulated CPU runs
// its kernel context when its thread blocks; the actions queued for that
// switch then play what the other CPU does meanwhile.
struct Remote_ipc_test : Ipc_env::Test
{
  Thread *s = nullptr, *r = nullptr;
  Context *k0 = nullptr, *k1 = nullptr;
  std::map<Context *, std::deque<std::function<void()>>> actions;

  void SetUp() override
  {
    Ipc_env::Test::SetUp();
    Cpu::set_online_mask(3);
    k0 = Context::kernel_context(0);
    k1 = Sim::make_kernel_context(1);
    s = thread(ta, 3);
    r = thread(tb, 3);
    move(r, 1);
    Sim::on_switch = [this](Context *, Context *to) {
      auto &q = actions[to];
      if (q.empty())
        return;
      auto f = q.front();
      q.pop_front();
      f();
    };
  }

  void TearDown() override
  {
    for (Thread *t : threads)
      Sched_context::rq.cpu(1).dequeue(t->sched());
    Ipc_env::Test::TearDown();
  }

  static Ready_queue &rq_of(unsigned cpu) { return Sched_context::rq.cpu(cpu); }

  static void move(Thread *t, unsigned cpu)
  {
    rq_of(t->home_cpu()).dequeue(t->sched());
    t->set_home_cpu(cpu);
    t->set_cpu(cpu);
    rq_of(cpu).ready_enqueue(t->sched());
  }

  static void run_on_home(Thread *t)
  {
    Sim::run(t);
    rq_of(t->home_cpu()).ready_enqueue(t->sched());
    rq_of(t->home_cpu()).set_current_sched(t->sched());
  }

  // c runs f, then the previous context runs again.
  static void as(Context *c, std::function<void()> f)
  {
    Context *prev = current();
    Sim::run(c);
    f();
    Sim::run(prev);
  }

  // The request IPI on cpu: it takes over what other CPUs handed it.
  void take_pending(unsigned cpu)
  {
    as(Context::kernel_context(cpu), [cpu] {
      Context *m = nullptr;
      Context::handle_pending_ready(Context::pending_ready_queue(cpu), &m);
    });
  }

  // CPU 1 switches to r, which works off its DRQs (the handshake).
  void r_takes_drqs()
  {
    take_pending(1);
    as(r, [this] { r->handle_drq_queue(); });
  }

  // CPU 0 gets s's answer; s picks it up when it runs again.
  void cpu0_answers() { take_pending(0); }

  void on(Context *c, std::function<void()> f) { actions[c].push_back(std::move(f)); }

  void r_receives_openly(Kernel_entry_frame *rf, Mword timeouts = Never)
  { r->ipc_send_receive(Msg_tag(), 0, nullptr, true, nullptr, timeouts, rf, 3); }

  static Mword ipc_bits(Thread *t) { return t->state() & Thread::Ipc_state_bits; }
};

TEST_F(Remote_ipc_test, SendToAWaitingReceiverCompletesOnItsCpu)
{
  run_on_home(r);
  Kernel_entry_frame *rf = frame(r, Msg_tag(), Never);
  Kernel_entry_frame *sf = nullptr;
  s->access_utcb()->values[0] = 0x77;
  on(k1, [&] {
    as(s, [&] {
      sf = frame(s, Msg_tag(0x12, 1, 0, 0));
      s->ipc_send_receive(Msg_tag(sf->r[0]), 0x99, r, false, nullptr, Never, sf, 3);
    });
  });
  on(k0, [&] {
    r_takes_drqs();
    // The message is there before the sender hears of it.
    EXPECT_EQ(r->access_utcb()->values[0], 0x77u);
    EXPECT_EQ(ipc_bits(r), 0u);
    EXPECT_TRUE(r->state() & Thread_ready);
    cpu0_answers();
  });
  r_receives_openly(rf);

  EXPECT_TRUE(actions[k0].empty());
  EXPECT_EQ(sf->r[0], Msg_tag(0x12, 1, 0, 0).raw());
  EXPECT_EQ(rf->r[0], Msg_tag(0x12, 1, 0, 0).raw());
  EXPECT_EQ(rf->r[4], 0x99u);
  EXPECT_EQ(ipc_bits(s), 0u);
  EXPECT_EQ(ipc_bits(r), 0u);
  EXPECT_FALSE(s->state() & Thread_drq_wait);
  // The handshake's request went to CPU 1, the answer back to CPU 0.
  ASSERT_GE(Sim::ipis.size(), 2u);
  EXPECT_EQ(Sim::ipis[0].cpu, 1u);
  EXPECT_EQ(Sim::ipis[1].cpu, 0u);
}

// A call across CPUs and its answer, each side's send a handshake on the
// other's CPU.
TEST_F(Remote_ipc_test, CallAcrossCpusGetsTheReply)
{
  run_on_home(r);
  Kernel_entry_frame *rf = frame(r, Msg_tag(), Never);
  Kernel_entry_frame *sf = nullptr;
  s->access_utcb()->values[0] = 1;
  Mword received = 0;
  on(k1, [&] {
    as(s, [&] {
      sf = frame(s, Msg_tag(0, 1, 0, 0));
      s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, true, r, Never, sf, 3);
    });
  });
  on(k0, [&] {
    r_takes_drqs();
    cpu0_answers();
  });
  // s blocks for the answer: r replies from CPU 1.
  on(k0, [&] {
    as(r, [&] {
      // The answer goes out through the same frame.
      received = rf->r[0];
      EXPECT_EQ(r->reply_partner() & ~Mword(3), reinterpret_cast<Mword>(s));
      r->access_utcb()->values[0] = 2;
      Kernel_entry_frame *af = frame(r, Msg_tag(5, 1, 0, 0));
      r->ipc_send_receive(Msg_tag(af->r[0]), 0, s, false, nullptr, Send_zero, af, 3);
      EXPECT_EQ(af->r[0], Msg_tag(5, 1, 0, 0).raw());
    });
  });
  // r waits in its DRQ: CPU 0 runs the handshake as s.
  on(k1, [&] {
    take_pending(0);
    as(s, [&] { s->handle_drq_queue(); });
    take_pending(1);
  });
  r_receives_openly(rf);

  for (auto &a : actions)
    EXPECT_TRUE(a.second.empty());
  EXPECT_EQ(received, Msg_tag(0, 1, 0, 0).raw());
  EXPECT_EQ(sf->r[0], Msg_tag(5, 1, 0, 0).raw());
  EXPECT_EQ(s->access_utcb()->values[0], 2u);
  EXPECT_EQ(r->reply_partner(), 0u);
  EXPECT_EQ(ipc_bits(s), 0u);
  EXPECT_EQ(ipc_bits(r), 0u);
}

struct Refusal_case
{
  Mword receiver_state;                // added to the busy receiver's
  Mword timeouts;
  Mword error;
};

struct Remote_refusal : Remote_ipc_test, testing::WithParamInterface<Refusal_case> {};

// Refused on the receiver's CPU: the sender is never queued and the
// receiver keeps its state.
TEST_P(Remote_refusal, FailsWithoutQueueing)
{
  run_on_home(s);
  as(k1, [&] { r->state_add(GetParam().receiver_state); });
  Mword const r_state = r->state();
  on(k0, [&] {
    r_takes_drqs();
    cpu0_answers();
  });
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0), GetParam().timeouts);
  s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, true, r, GetParam().timeouts, sf, 3);

  EXPECT_TRUE(actions[k0].empty());
  EXPECT_EQ(sf->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(s->access_utcb()->error, GetParam().error);
  EXPECT_FALSE(s->in_sender_list());
  EXPECT_TRUE(r->sender_list()->empty());
  EXPECT_EQ(ipc_bits(s), 0u);
  EXPECT_EQ(r->state() & ~Mword(Thread_drq_ready), r_state);
}

INSTANTIATE_TEST_SUITE_P(Table, Remote_refusal, testing::Values(
  Refusal_case{Thread_dead, Never, Ipc_error::Snd_not_existent},
  Refusal_case{0, Send_zero, Ipc_error::Snd_timeout}));

// A receiver at the lowest priority on a CPU that a busy thread keeps:
// CPU 1 never runs it, yet a send with a zero timeout is refused as soon
// as CPU 1 takes the request IPI. Waiting for the receiver's turn would
// hold the sender in the kernel for as long as the busy thread runs.
TEST_F(Remote_ipc_test, ReceiverThatItsCpuDoesNotRunAnswersAtOnce)
{
  Thread *busy = thread(tb, 5);
  move(busy, 1);
  rq_of(1).set_current_sched(busy->sched());
  rq_of(1).dequeue(r->sched());
  r->own_sched()->set_prio(0);
  rq_of(1).ready_enqueue(r->sched());
  run_on_home(s);
  Mword const r_state = r->state();

  bool answered_late = false;
  on(k0, [&] {
    as(busy, [&] {
      Context *m = nullptr;
      Context::handle_pending_ready(Context::pending_ready_queue(1), &m);
    });
    cpu0_answers();
  });
  // Only if the answer waits for the receiver to run.
  on(k0, [&] {
    answered_late = true;
    r_takes_drqs();
    cpu0_answers();
  });
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0), Send_zero);
  s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, true, r, Send_zero, sf, 3);

  EXPECT_FALSE(answered_late);
  EXPECT_EQ(sf->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(s->access_utcb()->error, Ipc_error::Snd_timeout);
  EXPECT_EQ(r->state(), r_state);
  for (Sim::Switch const &w : Sim::switches)
    EXPECT_NE(w.to, r);
}

// The receiver takes the queued sender before (lost wake-up if the sender
// then blocked) or after the sender has heard that it is queued.
struct Remote_queued : Remote_ipc_test, testing::WithParamInterface<bool> {};

TEST_P(Remote_queued, ReceiverTakesTheSenderItQueued)
{
  bool const before_answer = GetParam();
  run_on_home(s);
  s->access_utcb()->values[0] = 0x31;
  Kernel_entry_frame *rf = frame(r, Msg_tag(), Rcv_zero);
  auto take = [&] {
    as(r, [&] {
      EXPECT_TRUE(s->in_sender_list());
      r_receives_openly(rf, Rcv_zero);
    });
  };
  on(k0, [&] {
    r_takes_drqs();
    if (before_answer)
      take();
    cpu0_answers();
  });
  if (!before_answer)
    on(k0, [&] {
      take();
      cpu0_answers();
    });
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0));
  s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, false, nullptr, Never, sf, 3);

  EXPECT_TRUE(actions[k0].empty());
  EXPECT_EQ(sf->r[0], Msg_tag(0, 1, 0, 0).raw());
  EXPECT_EQ(rf->r[0], Msg_tag(0, 1, 0, 0).raw());
  EXPECT_EQ(r->access_utcb()->values[0], 0x31u);
  EXPECT_FALSE(s->in_sender_list());
  EXPECT_EQ(ipc_bits(s), 0u);
  EXPECT_TRUE(s->state() & Thread_ready);
}

INSTANTIATE_TEST_SUITE_P(Order, Remote_queued, testing::Bool());

struct End_case
{
  char const *name;
  bool by_receiver;                    // r drops its senders, else s gets bits
  Mword bits;
  Mword error;
};

struct Remote_queued_ends : Remote_ipc_test, testing::WithParamInterface<End_case> {};

// A sender queued at a receiver on another CPU gives up: cancel and
// timeout take it out of the remote list through a second DRQ.
TEST_P(Remote_queued_ends, SenderGivesUp)
{
  End_case const &c = GetParam();
  run_on_home(s);
  on(k0, [&] {
    r_takes_drqs();
    cpu0_answers();
  });
  on(k0, [&] {
    EXPECT_TRUE(s->in_sender_list());
    if (c.by_receiver)
      {
        as(r, [&] { r->abort_ipc(); });
        cpu0_answers();
      }
    else
      s->state_add(Thread_ready | c.bits);
  });
  if (!c.by_receiver)
    on(k0, [&] {
      r_takes_drqs();
      cpu0_answers();
    });
  Kernel_entry_frame *sf = frame(s, Msg_tag(0, 1, 0, 0));
  s->ipc_send_receive(Msg_tag(sf->r[0]), 0, r, true, r, Never, sf, 3);

  EXPECT_TRUE(actions[k0].empty());
  EXPECT_EQ(sf->r[0], Mword(Msg_tag::Error));
  EXPECT_EQ(s->access_utcb()->error, c.error);
  EXPECT_FALSE(s->in_sender_list());
  EXPECT_TRUE(r->sender_list()->empty());
  EXPECT_EQ(ipc_bits(s), 0u);
  EXPECT_FALSE(s->state() & Thread_drq_wait);
}

INSTANTIATE_TEST_SUITE_P(Table, Remote_queued_ends, testing::Values(
  End_case{"cancel", false, Thread_cancel, Ipc_error::Snd_canceled},
  End_case{"timeout", false, Thread_timeout, Ipc_error::Snd_timeout},
  End_case{"receiver_dies", true, 0, Ipc_error::Snd_canceled}),
  [](auto const &i) { return std::string(i.param.name); });

// With typed items the receiver waits in Thread_transfer until the sender,
// back on its own CPU, has transferred and posted the wake-up.
TEST_F(Remote_ipc_test, TypedItemsTransferOnTheSendersCpu)
{
  run_on_home(r);
  Kernel_entry_frame *rf = frame(r, Msg_tag(), Never);
  Msg_tag const tag(0, 1, 1, 0);       // one void item
  s->access_utcb()->values[0] = 0x44;
  s->access_utcb()->values[1] = 0;
  on(k1, [&] {
    as(s, [&] {
      Kernel_entry_frame *sf = frame(s, tag);
      s->ipc_send_receive(tag, 0, r, false, nullptr, Never, sf, 3);
      EXPECT_EQ(sf->r[0], tag.raw());
    });
    // Posted, not yet applied on CPU 1.
    EXPECT_TRUE(r->state() & Thread_transfer);
    EXPECT_FALSE(r->state() & Thread_ready);
    EXPECT_EQ(r->access_utcb()->values[0], 0x44u);
    EXPECT_TRUE(r->pending_set() & Thread_ready);
    EXPECT_TRUE(r->pending_clear() & Thread_transfer);
    take_pending(1);
  });
  on(k0, [&] {
    r_takes_drqs();
    EXPECT_TRUE(r->state() & Thread_transfer);
    EXPECT_FALSE(r->state() & Thread_ready);
    cpu0_answers();
  });
  r_receives_openly(rf);

  EXPECT_EQ(rf->r[0], tag.raw());
  EXPECT_EQ(ipc_bits(r), 0u);
  EXPECT_EQ(ipc_bits(s), 0u);
  EXPECT_TRUE(r->state() & Thread_ready);
}

}
