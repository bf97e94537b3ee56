#include <atomic>
#include <thread>
#include <vector>

#include "cpu.h"
#include "ipi.h"
#include "jdb.h"
#include "sim_cpus.h"

namespace {

struct Remote_call_test : Sim::Cpus<4>
{
  void SetUp() override
  {
    Sim::Cpus<4>::SetUp();
    Cpu::set_online_mask(0xf);
    Sim::ipis.clear();
  }
  void TearDown() override
  {
    Cpu::set_online_mask(1);
    Sim::Cpus<4>::TearDown();
  }
};

struct Record
{
  std::vector<unsigned> cpus;
  void add(unsigned cpu) { cpus.push_back(cpu); }
};

void record(unsigned cpu, void *arg) { static_cast<Record *>(arg)->add(cpu); }

TEST_F(Remote_call_test, ACallNotWaitedForStaysUntilItsTargetRunsIt)
{
  Record r;
  EXPECT_EQ(Jdb::remote_call_ipi(0, 2, record, &r, false), 1);
  EXPECT_EQ(Sim::ipis, (std::vector<Sim::Sent_ipi>{{2, Ipi::Debug}}));
  EXPECT_TRUE(r.cpus.empty());
  // Another CPU's debug IPI does not take it; its target's runs it once.
  EXPECT_FALSE(Jdb::run_remote_call_ipi(1));
  EXPECT_TRUE(Jdb::run_remote_call_ipi(2));
  EXPECT_FALSE(Jdb::run_remote_call_ipi(2));
  EXPECT_EQ(r.cpus, (std::vector<unsigned>{2}));

  // The own CPU runs it at once; an offline CPU not at all.
  EXPECT_EQ(Jdb::remote_call_ipi(1, 1, record, &r, false), 1);
  Cpu::set_online_mask(0x7);
  EXPECT_EQ(Jdb::remote_call_ipi(0, 3, record, &r, true), 0);
  EXPECT_EQ(r.cpus, (std::vector<unsigned>{2, 1}));
}

// Two posters on other CPUs: the second waits for the lock that the first
// call keeps until it ran, then for its own call.
TEST_F(Remote_call_test, PostersTakeTurnsAndTheWaitingOneSeesItsCallDone)
{
  Record r;
  ASSERT_EQ(Jdb::remote_call_ipi(0, 1, record, &r, false), 1);
  std::atomic<bool> second_done{false};
  std::thread second([&] {
    Jdb::remote_call_ipi(3, 2, record, &r, true);
    second_done = true;
  });
  // The target CPUs take their IPIs as they come.
  while (!second_done)
    {
      Jdb::run_remote_call_ipi(1);
      Jdb::run_remote_call_ipi(2);
      std::this_thread::yield();
    }
  second.join();
  EXPECT_EQ(r.cpus, (std::vector<unsigned>{1, 2}));
  EXPECT_FALSE(Jdb::run_remote_call_ipi(2));
}

}
