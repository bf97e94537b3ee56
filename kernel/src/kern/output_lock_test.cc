#include "output_lock.h"

#include <thread>

#include <gtest/gtest.h>

#include "proc.h"

namespace {

struct Output_lock_test : ::testing::Test
{
  void SetUp() override
  {
    Proc::fake.affinity = 0x0101;
    Proc::sti();
  }
  void TearDown() override
  {
    Proc::fake.affinity = 0;
    Proc::fake.psr = Proc::Psr_if;
  }
};

TEST_F(Output_lock_test, NestingOnOneCpu)
{
  ASSERT_EQ(Output_lock::owner(), Output_lock::Free);
  Output_lock::Token outer = Output_lock::lock();
  EXPECT_EQ(outer, 0u);
  EXPECT_EQ(Output_lock::owner(), 0x0101u);
  EXPECT_TRUE(Proc::irqs_disabled());
  EXPECT_EQ(Proc::status() & Proc::Psr_if, Proc::Psr_if);

  Output_lock::Token inner = Output_lock::lock();
  EXPECT_EQ(inner, Output_lock::Nested | Output_lock::Irqs_were_off);
  Output_lock::unlock(inner);
  // The inner unlock keeps the lock and interrupts off.
  EXPECT_EQ(Output_lock::owner(), 0x0101u);
  EXPECT_TRUE(Proc::irqs_disabled());

  Output_lock::unlock(outer);
  EXPECT_EQ(Output_lock::owner(), Output_lock::Free);
  EXPECT_FALSE(Proc::irqs_disabled());
  EXPECT_EQ(Proc::status() & Proc::Psr_if, 0u);
}

TEST_F(Output_lock_test, InterruptsOffStayOff)
{
  Proc::cli();
  Output_lock::Token t = Output_lock::lock();
  EXPECT_EQ(t, Output_lock::Irqs_were_off);
  Output_lock::unlock(t);
  EXPECT_EQ(Output_lock::owner(), Output_lock::Free);
  EXPECT_TRUE(Proc::irqs_disabled());
}

TEST_F(Output_lock_test, GuardHoldsForItsScope)
{
  {
    Output_lock::Guard g;
    EXPECT_EQ(Output_lock::owner(), 0x0101u);
    {
      Output_lock::Guard nested;
    }
    EXPECT_EQ(Output_lock::owner(), 0x0101u);
  }
  EXPECT_EQ(Output_lock::owner(), Output_lock::Free);
  EXPECT_FALSE(Proc::irqs_disabled());
}

TEST_F(Output_lock_test, OnlyTheOwnerReleasesIt)
{
  Output_lock::Token t = Output_lock::lock();
  Proc::fake.affinity = 2;
  Output_lock::release_if_owner();
  EXPECT_EQ(Output_lock::owner(), 0x0101u);
  Proc::fake.affinity = 0x0101;
  Output_lock::release_if_owner();
  EXPECT_EQ(Output_lock::owner(), Output_lock::Free);
  // The token of the lock it took over is no use any more; the caller
  // still restores its interrupts.
  Output_lock::unlock(t | Output_lock::Nested);
}

// A second CPU waits until the first lets go. The fake CPU's affinity is
// shared by the threads: the first CPU holds the lock under affinity 1,
// then the affinity becomes the second CPU's.
TEST_F(Output_lock_test, SecondCpuWaits)
{
  Proc::fake.affinity = 1;
  Output_lock::Token first = Output_lock::lock();
  Proc::fake.affinity = 2;

  unsigned pauses = __atomic_load_n(&Proc::fake.pauses, __ATOMIC_RELAXED);
  bool got = false;
  std::thread second([&] {
    Output_lock::Token t = Output_lock::lock();
    EXPECT_EQ(t & Output_lock::Nested, 0u);
    __atomic_store_n(&got, true, __ATOMIC_RELEASE);
    Output_lock::unlock(t);
  });

  // The second CPU spins on the word, which stays the first CPU's.
  while (__atomic_load_n(&Proc::fake.pauses, __ATOMIC_RELAXED) < pauses + 1000)
    std::this_thread::yield();
  EXPECT_FALSE(__atomic_load_n(&got, __ATOMIC_ACQUIRE));
  EXPECT_EQ(Output_lock::owner(), 1u);

  Output_lock::unlock(first);
  second.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(Output_lock::owner(), Output_lock::Free);
}

}
