/*
 * Checks the timeout queue of CPU 0 on simulated CPUs: the order within buckets, the buckets that
 * a run visits, the combined reschedule answer, the checks on arming, and what an IPC timeout does
 * to its waiter. Most tests arm named timeouts, call run with a chosen time and compare the string
 * of names that the handlers appended. The queue links to the timeout objects themselves, so a
 * test takes whatever is still armed out again before it ends.
 */
#include "timeout_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context.h"
#include "kernel_fakes.h"
#include "ready_queue.h"
#include "sim_cpus.h"

namespace {

using Sim::Sim_context;

std::string fired;

// Leaves its name in the shared string when it fires, so the string shows both which timeouts
// fired and in what order. The handler's answer is set per object through resched.
struct Named_timeout : Timeout
{
  char name;
  bool resched = false;
  explicit Named_timeout(char n) : name(n) {}
  bool on_expiry() override
  {
    fired += name;
    return resched;
  }
};

struct Timeout_test : Sim::Cpus<2>
{
  Timeout_queue &q() const { return timeout_queue.cpu(0); }

  void SetUp() override
  {
    Sim::Cpus<2>::SetUp();
    Sim::make_kernel_context(0);
    timeslice_timeout.cpu(0)->reset();     // keep the queue to the test's own
    fired.clear();
  }

  // Spells a bucket's list from head to end. The cast holds only while every timeout in that
  // bucket is a Named_timeout.
  std::string bucket(unsigned b) const
  {
    std::string s;
    for (Timeout *t = q().first(b); t; t = Timeout_queue::next(t))
      s += static_cast<Named_timeout *>(t)->name;
    return s;
  }
};

TEST_F(Timeout_test, BucketsAreSortedAndEqualExpiriesGoFirst)
{
  struct Arm { char name; Unsigned64 expiry; };
  Arm const arms[] = {
    {'a', 5000},                 // bucket 1
    {'b', 4096},                 // bucket 1, earlier
    {'c', 4096 + 32768},         // bucket 1, a later round
    {'d', 8191},                 // bucket 1, between b and a
    {'e', 5000},                 // equal to a: before it
    {'f', 0},                    // bucket 0
    {'g', 7 * 4096 + 100},       // bucket 7
    {'h', (Unsigned64(1) << 32) + 4096},   // bucket 1 too, last by expiry
  };
  std::vector<Named_timeout> ts;
  // Queued timeouts are linked by address; without the reserve, a growing vector would move them
  // while they are on a list.
  ts.reserve(sizeof(arms) / sizeof(arms[0]));
  for (Arm const &a : arms)
    {
      ts.emplace_back(a.name);
      ts.back().set(a.expiry, 0);
      EXPECT_TRUE(ts.back().is_set());
    }
  EXPECT_EQ(bucket(0), "f");
  // For h, 2^32 >> 12 is a multiple of 8 and the added 4096 makes it bucket 1. The long distance
  // must not be cut to 32 bits in the comparison, or h would sort next to b.
  EXPECT_EQ(bucket(1), "beadch");
  EXPECT_EQ(bucket(7), "g");

  // Taking out of the middle, the head and the end, and twice.
  ts[4].reset();
  ts[1].reset();
  ts[2].reset();
  ts[2].reset();
  EXPECT_FALSE(ts[2].is_set());
  EXPECT_EQ(bucket(1), "adh");

  // Equal expiries fire in the reverse order of their arming.
  Named_timeout x('x'), y('y');
  x.set(5000, 0);
  y.set(5000, 0);
  EXPECT_EQ(bucket(1), "yxadh");
  // The last run was at 0, so this one visits buckets 0 and 1: f first, then y, x, a and d. The
  // walk of bucket 1 stops at h.
  EXPECT_FALSE(q().run(8191));
  EXPECT_EQ(fired, "fyxad");
  EXPECT_TRUE(x.has_hit());
  EXPECT_FALSE(x.is_set());
  EXPECT_EQ(bucket(1), "h");
  // g and h are still queued here.
  for (Named_timeout &t : ts)
    t.reset();
}

TEST_F(Timeout_test, ExpiryRunVisitsTheBucketsTheClockPassed)
{
  // Times of two successive runs, and the names that the second one must fire, in order.
  struct Case
  {
    char const *name;
    Unsigned64 last, now;
    char const *fired;
  };
  // Armed after the run at last, in every bucket: 'a' + b expires at
  // b * 4096 + 10.
  Case const cases[] = {
    {"the same bucket", 0, 100, "a"},
    {"within bucket 1", 4096, 4096 + 10, "b"},
    {"buckets 1 to 3", 4096, 3 * 4096 + 10, "bcd"},
    {"wrapping from 6 to 1", 6 * 4096, 9 * 4096 + 20, "ghab"},
    {"seven buckets on: all eight, from 6", 6 * 4096, 13 * 4096 + 20, "ghabcdef"},
    {"a gap over 32 ms: all eight from 0", 6 * 4096, 14 * 4096 + 20, "abcdefgh"},
  };
  for (Case const &c : cases)
    {
      // Nothing is queued yet, so this run only sets the time that the next one starts from.
      q().run(c.last);
      // Due ones in buckets the run does not pass wait for their turn.
      std::vector<Named_timeout> ts;
      ts.reserve(8);
      for (unsigned b = 0; b < 8; ++b)
        {
          ts.emplace_back(char('a' + b));
          ts.back().set(b * 4096 + 10, 0);
        }
      fired.clear();
      // Seven buckets on, from 6 to 13, still counts from bucket 6 and wraps through all eight;
      // from 6 to 14 the difference exceeds 7 and the run starts at bucket 0. In the second case
      // now equals the expiry, which is already due.
      q().run(c.now);
      EXPECT_EQ(fired, c.fired) << c.name;
      EXPECT_EQ(q().last_run(), c.now) << c.name;
      for (Named_timeout &t : ts)
        t.reset();
    }
}

TEST_F(Timeout_test, FutureTimeoutsStayAndAnswersAreCombined)
{
  Named_timeout a('a'), b('b'), c('c');
  a.set(100, 0);
  b.set(200, 0);
  c.set(100 + 32768, 0);       // same bucket, next round
  b.resched = true;

  // Stops at b, due at 200. The run at 250 is still in bucket 0 and visits it again, so b is not
  // missed.
  EXPECT_FALSE(q().run(150));
  EXPECT_EQ(fired, "a");
  EXPECT_TRUE(q().run(250));
  EXPECT_EQ(fired, "ab");
  EXPECT_TRUE(c.is_set());
  EXPECT_FALSE(c.has_hit());
  c.reset();
}

TEST_F(Timeout_test, ArmingChecks)
{
  Named_timeout a('a');
  a.set(10, 0);
  EXPECT_THROW(a.set(20, 0), Kernel_stop);           // already queued
  a.reset();
  EXPECT_THROW(a.set(20, 1), Kernel_stop);           // another CPU's queue
  EXPECT_FALSE(a.is_set());
}

TEST_F(Timeout_test, BaseTimeoutEntersTheDebugger)
{
  // Overrides nothing, so the base class's own on_expiry runs.
  struct Plain : Timeout {} t;
  t.set(10, 0);
  try
    {
      q().run(20);
      ADD_FAILURE() << "no debugger entry";
    }
  catch (Kernel_stop const &e)
    {
      EXPECT_STREQ(e.what(), "debugger: Wakeup List Terminator reached");
    }
  // run resets a timeout before it calls the handler, so it is off the queue even though the
  // handler threw.
  EXPECT_FALSE(t.is_set());
}

TEST_F(Timeout_test, IpcTimeoutEndsTheWaitUnlessTheReceiveIsInProgress)
{
  // The priority is weighed against the running context's 1; preempt is the answer expected from
  // run. Equal priority asks for a reschedule too, while a waiter of priority 0 is woken without
  // one.
  struct Case { char const *name; Mword state; unsigned prio; bool woken, preempt; };
  Case const cases[] = {
    {"receive wait, higher priority", Thread_rcv_wait, 5, true, true},
    {"send wait, equal priority", Thread_send_wait, 1, true, true},
    {"receive wait, lower priority", Thread_rcv_wait, 0, true, false},
    {"receive in progress", Thread_rcv_wait | Thread_rcv_in_progress, 5, false, false},
    {"no IPC wait", 0, 5, false, false},
  };
  Sim_context *running = Sim::make_context(0, 1);
  Sim::run(running);
  Ready_queue &rq = Sched_context::rq.cpu(0);
  rq.ready_enqueue(running->sched());
  rq.set_current_sched(running->sched());
  // With the time slice's timeout off the queue, run's answer comes from the waiter's timeout
  // alone.
  timeslice_timeout.cpu(0)->reset();

  for (Case const &c : cases)
    {
      Sim_context *w = Sim::make_context(0, c.prio, c.state);
      // The timeout lives on the waiter's stack: at the top of its block.
      auto *t = new (reinterpret_cast<char *>(w) + 2048) Ipc_timeout();
      w->set_timeout(t);
      EXPECT_EQ(t->owner(), w);
      t->set(50, 0);
      EXPECT_EQ(q().run(60), c.preempt) << c.name;
      EXPECT_TRUE(t->has_hit()) << c.name;
      Mword const woken = Thread_ready | Thread_timeout;
      EXPECT_EQ((w->state(false) & woken) == woken, c.woken) << c.name;
      EXPECT_EQ(w->in_ready_list(), c.woken) << c.name;
      // A woken waiter left in the ready queue would still be there in the next case.
      rq.dequeue(w->sched());
      // Built by placement new, so it is destroyed by hand; the destructor must also clear the
      // waiter's pointer to it.
      t->~Ipc_timeout();
      EXPECT_EQ(w->timeout(), nullptr) << c.name;
    }
}

}
