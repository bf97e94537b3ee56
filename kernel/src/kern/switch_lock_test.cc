/*
 * Checks the helping lock on two simulated CPUs, where contexts are made current by hand and each
 * switch is recorded. Contention is staged in one host thread: the owner takes the lock, is marked
 * as switched out, and a hook unlocks on its behalf when the waiter switches to it. The recorded
 * switches then prove the path from waiter to owner and back.
 */
#include "switch_lock.h"

#include <vector>

#include <gtest/gtest.h>

#include "context.h"
#include "ready_queue.h"
#include "sim_cpus.h"

namespace {

using Sim::Sim_context;
using Sim::Switch;

struct Switch_lock_test : Sim::Cpus<2>
{
  Switch_lock l;

  void SetUp() override
  {
    Sim::Cpus<2>::SetUp();
    Sim::make_kernel_context(0);
  }
};

TEST_F(Switch_lock_test, LockCountsAndRunningMark)
{
  Sim_context *c = Sim::make_context(0);
  Switch_lock m;
  Sim::run(c);
  EXPECT_EQ(l.lock(), Switch_lock::Locked);
  EXPECT_EQ(l.lock_owner(), c);
  EXPECT_EQ(c->lock_cnt(), 1);
  EXPECT_EQ(c->running_under_lock(), 2u);

  EXPECT_EQ(l.lock(), Switch_lock::Already_owned);
  EXPECT_EQ(c->lock_cnt(), 1);
  // A second lock raises the count to 2, so the first unlock must leave the running mark alone.
  EXPECT_EQ(m.lock(), Switch_lock::Locked);
  EXPECT_EQ(c->lock_cnt(), 2);

  m.unlock();
  EXPECT_EQ(c->running_under_lock(), 2u);            // still holds l
  l.unlock();
  EXPECT_EQ(c->lock_cnt(), 0);
  EXPECT_EQ(c->running_under_lock(), 0u);            // the last one, at home
  EXPECT_FALSE(l.test());
  EXPECT_TRUE(Sim::switches.empty());
}

TEST_F(Switch_lock_test, InvalidLockIsNotAcquired)
{
  Sim_context *c = Sim::make_context(0);
  Sim::run(c);
  l.invalidate();
  EXPECT_EQ(l.lock(), Switch_lock::Invalid);
  EXPECT_EQ(c->lock_cnt(), 0);
  EXPECT_EQ(c->running_under_lock(), 0u);
  EXPECT_TRUE(Sim::switches.empty());
}

TEST_F(Switch_lock_test, WaiterRunsTheOwnerWhoseUnlockSwitchesBack)
{
  Sim_context *o = Sim::make_context(0, 2), *w = Sim::make_context(0, 5);
  Sim::run(o);
  ASSERT_EQ(l.lock(), Switch_lock::Locked);
  // Clears the owner's running mark; with it set, the waiter's helping switch would fail.
  Context::switched_from(o);                         // o was preempted

  Sim::on_switch = [&](Context *from, Context *to) {
    // The unlock below causes a switch of its own, which enters this hook again and must not
    // unlock twice.
    if (to != o)
      return;                                        // back to the waiter
    EXPECT_EQ(from, w);
    EXPECT_EQ(o->helper(), w);
    EXPECT_EQ(o->running_under_lock(), 2u);
    l.unlock();
  };
  Sim::run(w);
  // One call covers the whole exchange: it helps the owner, gets the CPU back from the unlock and
  // takes the lock in its next round.
  EXPECT_EQ(l.lock(), Switch_lock::Locked);
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{w, o}, {o, w}}));
  EXPECT_EQ(l.lock_owner(), w);
  EXPECT_EQ(o->lock_cnt(), 0);
  EXPECT_EQ(o->running_under_lock(), 0u);
  l.unlock();
}

TEST_F(Switch_lock_test, HelpingNeedsAnIdleOwnerThatStillHoldsTheLock)
{
  Sim_context *o = Sim::make_context(1), *w = Sim::make_context(0);
  Sim::run(o);
  ASSERT_EQ(l.lock(), Switch_lock::Locked);
  // Kept as the word a waiter saw before it decided to help.
  Mword const word = l.word();

  Sim::run(w);
  // o runs under the lock on CPU 1.
  EXPECT_EQ(w->switch_exec_helping(o, &l, word), Context::Switch_failed);
  Context::switched_from(o);
  // The lock changed hands meanwhile.
  EXPECT_EQ(w->switch_exec_helping(o, &l, word | 1), Context::Switch_failed);
  // A refused attempt must leave the owner's mark at 0, or nobody could help it later.
  EXPECT_EQ(o->running_under_lock(), 0u);
  EXPECT_TRUE(Sim::switches.empty());

  EXPECT_EQ(w->switch_exec_helping(o, &l, word), Context::Switch_done);
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{w, o}}));
  EXPECT_EQ(o->helper(), w);
  // The owner has its home on CPU 1 but now runs on the helper's CPU.
  EXPECT_EQ(o->cpu(), 0u);
}

TEST_F(Switch_lock_test, WaitUntilFree)
{
  // Held by the caller: released at once.
  Sim_context *c = Sim::make_context(0);
  Sim::run(c);
  ASSERT_EQ(l.lock(), Switch_lock::Locked);
  l.invalidate();
  l.wait_until_free();
  // The word 1 is the invalid bit with no owner.
  EXPECT_EQ(l.word(), 1u);
  EXPECT_EQ(c->lock_cnt(), 0);

  // Held by another: the waiter helps it out.
  Switch_lock m;
  Sim_context *o = Sim::make_context(0, 2);
  Sim::run(o);
  ASSERT_EQ(m.lock(), Switch_lock::Locked);
  Context::switched_from(o);
  m.invalidate();
  // The waiter's switch to the owner triggers the unlock, which ends the wait by switching back.
  Sim::on_switch = [&](Context *, Context *to) {
    if (to == o)
      m.unlock();
  };
  Sim::run(c);
  m.wait_until_free();
  EXPECT_EQ(m.word(), 1u);
  EXPECT_EQ(Sim::switches, (std::vector<Switch>{{c, o}, {o, c}}));
  EXPECT_EQ(m.lock(), Switch_lock::Invalid);
}

}
