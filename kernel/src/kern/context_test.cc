#include "context.h"

#include <vector>

#include <gtest/gtest.h>

#include "ipi.h"
#include "kernel_fakes.h"
#include "ready_queue.h"
#include "sim_cpus.h"
#include "switch_lock.h"

namespace {

using Sim::Sim_context;
using Sim::Switch;

struct Context_test : Sim::Cpus<2>
{
  Sim_context *kernel = nullptr;

  void SetUp() override
  {
    Sim::Cpus<2>::SetUp();
    Sim::make_kernel_context(1);
    kernel = Sim::make_kernel_context(0);
  }

  static Ready_queue &rq(unsigned cpu = 0) { return Sched_context::rq.cpu(cpu); }

  // c starts running on CPU 0 as the current scheduling context.
  void running(Sim_context *c)
  {
    Sim::run(c);
    rq().ready_enqueue(c->sched());
    rq().set_current_sched(c->sched());
  }
};

TEST_F(Context_test, SwitchSetsHelpingCpuAndPutsTheCallerBack)
{
  struct Case { Context::Helping_mode mode; bool helper_is_caller; };
  Case const cases[] = {
    {Context::Helping, true}, {Context::Not_helping, false}, {Context::Ignore_helping, false},
  };
  for (Case const &c : cases)
    {
      Sim_context *a = Sim::make_context(0, 4), *t = Sim::make_context(1, 4);
      Sim::run(a);
      Sim::switches.clear();
      EXPECT_EQ(a->switch_exec(t, c.mode), Context::Switch_done);
      EXPECT_EQ(Sim::switches, (std::vector<Switch>{{a, t}}));
      if (c.helper_is_caller)
        EXPECT_EQ(t->helper(), a);
      else
        EXPECT_EQ(t->helper(), t);
      EXPECT_EQ(t->cpu(), 0u);                       // runs where the caller ran
      EXPECT_EQ(rq().head(4), a->sched());           // the caller stays queued
      rq().dequeue(a->sched());
    }
}

TEST_F(Context_test, SwitchFailsForBlockedContextsAndLockHoldersRunningElsewhere)
{
  Sim_context *a = Sim::make_context(0);
  Sim_context *blocked = Sim::make_context(0, 1, 0);
  Sim::run(a);
  EXPECT_EQ(a->switch_exec(blocked, Context::Not_helping), Context::Switch_failed);
  EXPECT_EQ(current(), a);

  // o takes a lock on CPU 1 and runs there under it.
  Sim_context *o = Sim::make_context(1, 6);
  Switch_lock l;
  Sim::run(o);
  EXPECT_EQ(l.lock(), Switch_lock::Locked);
  EXPECT_EQ(o->running_under_lock(), 2u);

  Sim::run(a);
  EXPECT_EQ(a->switch_exec(o, Context::Not_helping), Context::Switch_failed);
  EXPECT_EQ(rq(0).head(6), o->sched());              // picked again later here
  EXPECT_TRUE(Sim::switches.empty());

  // o is switched out, blocked, still holding the lock: a claim on it
  // must be given back, or no CPU could ever run it again.
  Context::switched_from(o);
  o->state_del(Thread_ready, false);
  EXPECT_EQ(a->switch_exec(o, Context::Not_helping), Context::Switch_failed);
  EXPECT_EQ(o->running_under_lock(), 0u);
  EXPECT_EQ(a->switch_exec_helping(o, &l, l.word()), Context::Switch_failed);
  EXPECT_EQ(o->running_under_lock(), 0u);
}

TEST_F(Context_test, SwitchToAWokenPartnerIsASwitchWithoutHelping)
{
  Sim_context *a = Sim::make_context(0, 4), *t = Sim::make_context(0, 4);
  Sim::run(a);
  Sim::switches.clear();
  EXPECT_EQ(a->switch_to_woken(t), Context::Switch_done);
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{a, t}}));
  EXPECT_EQ(t->helper(), t);
  EXPECT_EQ(rq().head(4), a->sched());               // the caller stays queued
  rq().dequeue(a->sched());

  // A partner that holds a switch lock and runs under it on CPU 1 is
  // claimed like any lock holder: not run here a second time.
  Sim_context *o = Sim::make_context(1, 6);
  Switch_lock l;
  Sim::run(o);
  EXPECT_EQ(l.lock(), Switch_lock::Locked);
  Sim::run(a);
  Sim::switches.clear();
  EXPECT_EQ(a->switch_to_woken(o), Context::Switch_failed);
  EXPECT_TRUE(Sim::switches.empty());
  EXPECT_EQ(o->running_under_lock(), 2u);
}

TEST_F(Context_test, SwitchAwayEndsThePreemptionWindowMark)
{
  Sim_context *a = Sim::make_context(0), *b = Sim::make_context(0);
  Sim::run(a);
  rq().schedule_in_progress = a;
  a->switch_exec(b, Context::Not_helping);
  EXPECT_EQ(rq().schedule_in_progress, nullptr);
}

TEST_F(Context_test, ScheduleRemovesBlockedHeadsAndRunsTheHighest)
{
  Sim_context *a = Sim::make_context(0, 1);
  Sim_context *gone = Sim::make_context(0, 9, 0), *c = Sim::make_context(0, 5);
  running(a);
  rq().ready_enqueue(gone->sched());
  rq().ready_enqueue(c->sched());
  a->state_del(Thread_ready);

  a->schedule();
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{a, c}}));
  EXPECT_FALSE(gone->in_ready_list());
  EXPECT_EQ(rq().current_sched(), c->sched());
  EXPECT_EQ(rq().schedule_in_progress, nullptr);
  EXPECT_EQ(a->helper(), a);

  // The highest one is the caller itself: no switch.
  Sim::switches.clear();
  a->state_add(Thread_ready);
  a->own_sched()->set_left(100);
  rq().dequeue(c->sched());
  a->schedule();
  EXPECT_TRUE(Sim::switches.empty());
  EXPECT_EQ(rq().current_sched(), a->sched());
}

TEST_F(Context_test, ScheduleAwayFromHomeGoesThroughTheKernelContext)
{
  Sim_context *m = Sim::make_context(0, 3);
  running(m);
  m->set_home_cpu(1);                                // migrated meanwhile
  Sim::on_switch = [&](Context *from, Context *to) {
    EXPECT_EQ(to, kernel);
    EXPECT_TRUE(to->state() & Thread_resched);
    from->set_cpu(1);                                // resumes at the new home
  };
  m->schedule();
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{m, kernel}}));
}

TEST_F(Context_test, ActivateRunsEqualOrHigherPriorityAtOnce)
{
  Sim_context *a = Sim::make_context(0, 3);
  running(a);

  Sim_context *lower = Sim::make_context(0, 2, 0), *equal = Sim::make_context(0, 3, 0);
  lower->activate();
  EXPECT_TRUE(Sim::switches.empty());
  EXPECT_EQ(rq().head(2), lower->sched());
  EXPECT_TRUE(lower->state() & Thread_ready);

  equal->activate();
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{a, equal}}));
  EXPECT_EQ(rq().current_sched(), equal->sched());
}

TEST_F(Context_test, ActivateElsewherePostsAndSendsOneIpi)
{
  Sim_context *a = Sim::make_context(0, 3);
  running(a);
  Sim_context *r1 = Sim::make_context(1, 1, 0), *r2 = Sim::make_context(1, 1, 0);
  Sim_context *offline = Sim::make_context(2, 1, 0);

  r1->activate();
  r2->activate();
  r1->activate();
  EXPECT_EQ(Sim::ipis, (std::vector<Sim::Sent_ipi>{{1, Ipi::Request}}));
  EXPECT_EQ(Ipi::counters.cpu(0).sent, 1u);
  EXPECT_EQ(r1->pending_set(), Mword(Thread_ready));
  EXPECT_FALSE(r1->state(false) & Thread_ready);
  EXPECT_TRUE(r2->in_pending_ready());

  // Nobody would look at CPU 2's queue: the change is applied here.
  offline->activate();
  EXPECT_TRUE(offline->state(false) & Thread_ready);
  EXPECT_EQ(offline->pending_set(), 0u);
  EXPECT_EQ(Sim::ipis.size(), 1u);
  EXPECT_TRUE(Sim::switches.empty());
}

TEST_F(Context_test, GracePeriodWakeUp)
{
  Sim_context *a = Sim::make_context(0, 3);
  running(a);
  Sim_context *local = Sim::make_context(0, 4, Thread_lock_wait);
  Sim_context *remote = Sim::make_context(1, 4, Thread_lock_wait);

  EXPECT_TRUE(Context::wake_after_grace_period(local->rcu_item()));
  EXPECT_EQ(local->state(), Mword(Thread_ready));
  EXPECT_EQ(rq().head(4), local->sched());

  EXPECT_FALSE(Context::wake_after_grace_period(remote->rcu_item()));
  EXPECT_EQ(remote->pending_set(), Mword(Thread_ready));
  EXPECT_EQ(remote->pending_clear(), Mword(Thread_lock_wait));
  EXPECT_EQ(Sim::ipis, (std::vector<Sim::Sent_ipi>{{1, Ipi::Request}}));
}

TEST_F(Context_test, SchedulingContextChange)
{
  Sim_context *a = Sim::make_context(0, 3), *b = Sim::make_context(0, 3);
  running(a);
  rq().ready_enqueue(b->sched());
  // a runs on b's scheduling context: its own leaves the queue and the
  // timeslice claim ends.
  a->set_sched(b->sched(), &rq());
  EXPECT_EQ(a->sched(), b->sched());
  EXPECT_FALSE(a->own_sched()->in_ready_list());
  EXPECT_EQ(rq().current_sched(), nullptr);
  // Back to its own, at the tail; the lent one leaves the queue.
  a->set_sched(a->own_sched(), &rq());
  EXPECT_EQ(rq().head(3), a->own_sched());
  EXPECT_FALSE(b->in_ready_list());
}

}
