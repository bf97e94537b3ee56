#include "ready_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context.h"
#include "kernel_fakes.h"
#include "kip.h"
#include "sim_cpus.h"
#include "timeout_queue.h"

namespace {

using Sim::Sim_context;

struct Ready_queue_test : Sim::Cpus<1>
{
  // Built in SetUp: the per-CPU areas may have moved since.
  Ready_queue &rq() const { return Sched_context::rq.cpu(0); }
  Sim_context *kernel = nullptr;

  void SetUp() override
  {
    Sim::Cpus<1>::SetUp();
    kernel = Sim::make_kernel_context(0);
  }

  // The contexts of priority p from the head, by name.
  std::string list(unsigned p, std::vector<std::pair<Context *, char>> const &names) const
  {
    std::string s;
    Sched_context *h = rq().head(p);
    Sched_context *sc = h;
    while (sc && s.size() < 16)
      {
        for (auto const &n : names)
          if (n.first->sched() == sc)
            s += n.second;
        sc = Ready_queue::next(sc);
        if (sc == h)
          break;
      }
    return s;
  }
};

TEST_F(Ready_queue_test, HighestPriorityAcrossTheTwoLevelMap)
{
  struct Step { char op; unsigned prio; unsigned highest; };
  Step const steps[] = {
    {'+', 5, 5}, {'+', 31, 31}, {'+', 32, 32}, {'+', 255, 255}, {'+', 200, 255},
    {'-', 255, 200}, {'-', 32, 200}, {'-', 200, 31}, {'+', 64, 64}, {'-', 64, 31},
    {'-', 31, 5}, {'-', 5, 0},
  };
  std::vector<Sim_context *> by_prio(256);
  for (Step const &s : steps)
    {
      if (!by_prio[s.prio])
        by_prio[s.prio] = Sim::make_context(0, s.prio);
      Sched_context *sc = by_prio[s.prio]->sched();
      if (s.op == '+')
        rq().enqueue(sc, false);
      else
        rq().dequeue(sc);
      EXPECT_EQ(rq().highest(), s.highest) << s.op << s.prio;
      EXPECT_EQ(rq().prio_queued(s.prio), s.op == '+') << s.op << s.prio;
      EXPECT_EQ(rq().next_to_run(), rq().head(s.highest));
    }
  // Only the kernel context's list is left: it is picked.
  EXPECT_EQ(rq().next_to_run(), kernel->sched());
}

TEST_F(Ready_queue_test, HeadInsertionTailInsertionAndNoDoubleQueueing)
{
  Sim_context *a = Sim::make_context(0, 7), *b = Sim::make_context(0, 7),
              *c = Sim::make_context(0, 7), *d = Sim::make_context(0, 7);
  std::vector<std::pair<Context *, char>> const names = {{a, 'a'}, {b, 'b'}, {c, 'c'}, {d, 'd'}};

  rq().enqueue(a->sched(), false);
  rq().enqueue(b->sched(), false);
  rq().ready_enqueue(c->sched());            // woken: first of its priority
  EXPECT_EQ(list(7, names), "cab");

  rq().ready_enqueue(a->sched());            // queued already: nothing
  rq().enqueue(b->sched(), true);
  rq().dequeue(d->sched());                  // not queued: nothing
  EXPECT_EQ(list(7, names), "cab");
  EXPECT_TRUE(a->in_ready_list());
  EXPECT_FALSE(d->in_ready_list());

  rq().dequeue(c->sched());                  // the head goes: the next leads
  EXPECT_EQ(list(7, names), "ab");
  rq().dequeue(b->sched());
  rq().dequeue(a->sched());
  EXPECT_EQ(rq().head(7), nullptr);
  EXPECT_FALSE(rq().prio_queued(7));
  EXPECT_EQ(rq().highest(), 0u);
}

TEST_F(Ready_queue_test, TimesliceEndRotatesWithAFreshQuantum)
{
  Sim_context *a = Sim::make_context(0, 9), *b = Sim::make_context(0, 9),
              *c = Sim::make_context(0, 9);
  std::vector<std::pair<Context *, char>> const names = {{a, 'a'}, {b, 'b'}, {c, 'c'}};
  rq().enqueue(a->sched(), false);
  rq().enqueue(b->sched(), false);
  rq().enqueue(c->sched(), false);

  // a runs and is put back at the head while it runs: it keeps the CPU.
  rq().set_current_sched(a->sched());
  a->sched()->set_left(1);
  rq().ready_enqueue(a->sched());
  EXPECT_EQ(rq().head(9), a->sched());

  rq().timeslice_end();
  EXPECT_EQ(rq().current_sched(), nullptr);
  EXPECT_EQ(a->sched()->left(), 10000u);
  EXPECT_EQ(list(9, names), "bca");

  // A current context that is not queued goes to the tail.
  rq().dequeue(b->sched());
  rq().set_current_sched(b->sched());
  rq().timeslice_end();
  EXPECT_EQ(list(9, names), "cab");

  // No current scheduling context: nothing changes.
  rq().timeslice_end();
  EXPECT_EQ(list(9, names), "cab");
}

TEST_F(Ready_queue_test, CurrentSchedulingContextKeepsWhatIsLeftOfItsSlice)
{
  Sim_context *a = Sim::make_context(0, 3), *b = Sim::make_context(0, 3);
  Timeout *t = timeslice_timeout.cpu(0);

  fake_kip()->set_clock_us(1000);
  rq().set_current_sched(a->sched());
  EXPECT_TRUE(t->is_set());
  EXPECT_EQ(t->expiry(), 11000u);
  EXPECT_EQ(timeout_queue.cpu(0).first(Timeout_queue::bucket(11000)), t);

  fake_kip()->set_clock_us(4000);
  b->sched()->set_left(2500);
  rq().set_current_sched(b->sched());
  EXPECT_EQ(a->sched()->left(), 7000u);
  EXPECT_EQ(t->expiry(), 6500u);
  EXPECT_EQ(timeout_queue.cpu(0).first(Timeout_queue::bucket(11000)), nullptr);

  // The old slice ran out already (expiry at or before now): full quantum.
  fake_kip()->set_clock_us(6500);
  b->sched()->set_left(1);
  rq().set_current_sched(a->sched());
  EXPECT_EQ(b->sched()->left(), 10000u);
  EXPECT_EQ(rq().current_sched(), a->sched());

  // The expiry run ends the slice and asks for a reschedule.
  EXPECT_TRUE(timeout_queue.cpu(0).run(6500 + 7000));
  EXPECT_EQ(rq().current_sched(), nullptr);
  EXPECT_EQ(a->sched()->left(), 10000u);
  EXPECT_FALSE(t->is_set());
}

TEST(Sched_context, ParametersFromTheSchedulerRecord)
{
  struct Case { Smword kind; Mword quantum, ext_quantum, ext_prio; unsigned prio; Unsigned64 q; };
  Case const cases[] = {
    {20, 5000, 0, 0, 20, 5000},
    {300, 5000, 0, 0, 255, 5000},          // priority capped
    {7, 0, 0, 0, 7, 10000},                // quantum 0: the default
    {-1, 1, 3000, 0x10042, 0x42, 3000},    // extended: low 16 bits
    {-1, 1, 0, 0x1ff, 255, 10000},
  };
  for (Case const &c : cases)
    {
      Sched_context sc;
      sc.set_left(123);
      Sched_params p = {{0xdead, 0xbeef}, c.kind, c.quantum, c.ext_quantum, c.ext_prio};
      sc.set(&p);
      EXPECT_EQ(sc.prio(), c.prio) << c.kind;
      EXPECT_EQ(sc.quantum(), c.q) << c.kind;
      EXPECT_EQ(sc.left(), 123u) << "time left is the caller's";
    }

  Sched_context sc;
  Sched_params p = {{0, 0}, -2, 0, 0, 0};
  EXPECT_THROW(sc.set(&p), Kernel_stop);

  Sched_context fresh;
  EXPECT_EQ(fresh.prio(), 1u);
  EXPECT_EQ(fresh.quantum(), 10000u);
  EXPECT_EQ(fresh.left(), 10000u);
  EXPECT_FALSE(fresh.in_ready_list());
}

}
