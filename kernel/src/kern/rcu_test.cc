#include "rcu.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context.h"
#include "proc.h"
#include "sim_cpus.h"

namespace {

std::string ran;

struct Callback
{
  Rcu_item item;
  char name;
  bool resched = false;

  static bool run(Rcu_item *i)
  {
    // The item is the first member.
    Callback *c = reinterpret_cast<Callback *>(i);
    ran += c->name;
    return c->resched;
  }
};

struct Rcu_test : Sim::Cpus<3>
{
  std::vector<Context *> on_cpu;

  void SetUp() override
  {
    Sim::Cpus<3>::SetUp();
    ran.clear();
    for (unsigned cpu = 0; cpu < 3; ++cpu)
      on_cpu.push_back(Sim::make_context(cpu));
  }

  void online(unsigned cpu) { Rcu::cpu_online(cpu); }

  void call(unsigned cpu, Callback &c)
  {
    Sim::run(on_cpu[cpu]);
    Rcu::call(&c.item, Callback::run);
  }

  // A scheduling tick on cpu: answers whether it asked for a reschedule.
  bool tick(unsigned cpu)
  {
    Sim::run(on_cpu[cpu]);
    return Rcu::do_pending_work(cpu);
  }

  Rcu_data const &data(unsigned cpu) { return Rcu::_rcu_data.cpu(cpu); }
};

TEST_F(Rcu_test, OneCpuRunsACallbackInTheThirdStep)
{
  online(0);
  Callback a{{}, 'a', true};
  call(0, a);
  EXPECT_EQ(data(0).len(), 1u);

  EXPECT_FALSE(tick(0));                   // starts the batch
  EXPECT_EQ(Rcu::_rcu.current(), -299);
  EXPECT_EQ(ran, "");
  EXPECT_FALSE(tick(0));                   // passes it, completing it
  EXPECT_EQ(Rcu::_rcu.completed(), -299);
  EXPECT_EQ(ran, "");
  EXPECT_TRUE(tick(0));                    // runs it
  EXPECT_EQ(ran, "a");
  EXPECT_EQ(data(0).len(), 0u);
  EXPECT_FALSE(Rcu::pending(&data(0), &Rcu::_rcu));
}

TEST_F(Rcu_test, GracePeriodWaitsForEveryOnlineCpuButNotForIdleOnes)
{
  online(0);
  online(1);                               // CPU 2 never comes online
  Callback a{{}, 'a'};
  call(0, a);

  for (int i = 0; i < 5; ++i)
    tick(0);
  EXPECT_EQ(ran, "");                      // CPU 1 has not passed yet
  EXPECT_EQ(Rcu::_rcu.cpus_to_go(), 2u);

  tick(1);                                 // sees the batch
  tick(1);                                 // passes it
  EXPECT_EQ(Rcu::_rcu.cpus_to_go(), 0u);
  EXPECT_EQ(ran, "");
  tick(0);
  EXPECT_EQ(ran, "a");
  EXPECT_TRUE(data(2).idle());
}

TEST_F(Rcu_test, BatchesRunCallbacksInQueueOrderAndLaterOnesWait)
{
  online(0);
  Callback a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'};
  call(0, a);
  call(0, b);
  call(0, c);
  tick(0);                                 // a, b, c: one batch
  call(0, d);                              // waits for the next one
  tick(0);
  EXPECT_EQ(ran, "");
  tick(0);
  EXPECT_EQ(ran, "abc");
  EXPECT_EQ(data(0).len(), 1u);
  tick(0);
  tick(0);
  tick(0);
  EXPECT_EQ(ran, "abcd");
}

TEST_F(Rcu_test, BatchNumbersWrap)
{
  // Across the wrap a plain signed comparison would find the batch that
  // just began complete already and run its callbacks early.
  Rcu::init_global(INT_MAX - 1);
  online(0);
  online(1);

  for (char name : {'a', 'b', 'c'})
    {
      Callback cb{{}, name};
      ran.clear();
      call(0, cb);
      for (int i = 0; i < 4; ++i)
        tick(0);
      EXPECT_EQ(ran, "") << name << ": CPU 1 has not passed";
      tick(1);
      tick(1);
      tick(0);
      EXPECT_EQ(ran, std::string(1, name)) << name;
    }
  EXPECT_LT(Rcu::_rcu.current(), 0);       // it did wrap
  EXPECT_TRUE(Rcu::batch_before(INT_MAX, INT_MIN));
  EXPECT_FALSE(Rcu::batch_before(INT_MIN, INT_MAX));
}

TEST_F(Rcu_test, CpuThatLeavesHandsOverItsCallbacks)
{
  online(0);
  online(1);
  Callback a{{}, 'a'}, b{{}, 'b'};
  call(1, a);
  tick(1);                                 // a's batch starts
  call(1, b);
  Rcu::cpu_gone(&Rcu::_rcu_data.cpu(1), &Rcu::_rcu_data.cpu(0), &Rcu::_rcu);
  EXPECT_EQ(Rcu::_rcu.rcu_cpus(), 1u);
  EXPECT_EQ(data(0).len(), 2u);
  for (int i = 0; i < 6; ++i)
    tick(0);
  EXPECT_EQ(ran, "ab");
}

TEST_F(Rcu_test, CallKeepsTheInterruptState)
{
  Callback a{{}, 'a'}, b{{}, 'b'};
  Proc::sti();
  call(0, a);
  EXPECT_FALSE(Proc::irqs_disabled());
  Proc::cli();
  call(0, b);
  EXPECT_TRUE(Proc::irqs_disabled());
  EXPECT_EQ(data(0).len(), 2u);
}

}
