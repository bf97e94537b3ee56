/*
 * Checks on one simulated CPU how the boot thread is built and takes its CPU, and which option
 * flags make boot_debugger_commands run text or enter the debugger. The fixture gives the thread
 * test a simulated heap, a root quota and a kernel space, and undoes the heap and space
 * afterwards. The command test has no fixture and works on global fakes, which it sets for each
 * case.
 */
#include "kernel_thread.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/kernel_options.h>

#include "jdb_fake.h"
#include "kernel_fakes.h"
#include "kmem_alloc.h"
#include "mem_space.h"
#include "proc.h"
#include "ram_quota.h"
#include "ready_queue.h"
#include "sim_cpus.h"

namespace {

using namespace Zv_kernel_options;

struct Kernel_thread_test : Sim::Cpus<1>
{
  Kmem_alloc *saved_alloc = nullptr;
  Mem_space kernel_space{nullptr};

  void SetUp() override
  {
    Sim::Cpus<1>::SetUp();
    saved_alloc = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    Ram_quota::init_root();
    // create_boot_thread charges the root quota and binds to this space, so both must be in place
    // before the test body runs.
    Thread::set_kernel_space(&kernel_space);
  }

  void TearDown() override
  {
    // The space is a member of the fixture and dies with it, so the global pointer must not
    // outlive the test.
    Thread::set_kernel_space(nullptr);
    Kmem_alloc::_alloc = saved_alloc;
    Sim::Cpus<1>::TearDown();
  }
};

TEST_F(Kernel_thread_test, BootThreadTakesTheBootCpu)
{
  Kernel_thread *k = Kernel_thread::create_boot_thread();
  EXPECT_EQ(reinterpret_cast<Address>(k) % Config::Thread_block_size, 0u);
  // Kernel threads start with no state and no entry frame to leave by.
  EXPECT_EQ(k->state(false), 0u);
  EXPECT_EQ(k->cpu(), Cpu_number::nil());
  EXPECT_EQ(k->home_cpu(), Cpu_number::nil());
  EXPECT_EQ(k->sched()->prio(), 0u);
  EXPECT_EQ(k->kernel_sp(), reinterpret_cast<Mword>(k->init_stack()));
  EXPECT_EQ(reinterpret_cast<Mword>(k->init_stack()) & 7, 0u);
  EXPECT_EQ(k->space(), &kernel_space);
  EXPECT_EQ(kernel_space.ref_cnt(), 1u);
  EXPECT_EQ(k->ref_cnt(), 1u);
  EXPECT_TRUE(k->stack_canary_intact());

  // On its own stack, start-up makes it the boot CPU's running thread.
  Sim::run(k);
  k->take_cpu(0);
  k->take_ready_queue();
  EXPECT_EQ(k->cpu(), 0u);
  EXPECT_EQ(k->home_cpu(), 0u);
  EXPECT_EQ(k->state(), Mword(Thread_ready));
  Ready_queue &rq = Sched_context::rq.cpu(0);
  EXPECT_EQ(rq.current_sched(), k->sched());
  EXPECT_EQ(rq.head(0), k->sched());

  // The thread leaves the ready list and stops being the simulator's running thread before its
  // memory goes away.
  rq.dequeue(k->sched());
  Sim::run(nullptr);
  Thread::destroy(k);
}

TEST(Kernel_thread, BootDebuggerCommands)
{
  struct Case
  {
    char const *name;
    Mword flags;
    std::string text;                  // up to 128 bytes, without NUL when full
    std::vector<std::string> run;
    char const *debugger;              // the reason it is entered with, or 0
  } const cases[] = {
    {"up to the first blank", F_jdb_cmd, "bt g", {"bt"}, nullptr},
    {"the text alone runs nothing", 0, "bt", {}, nullptr},
    {"no debugger, no commands", F_jdb_cmd | F_nojdb, "bt", {}, nullptr},
    {"at most 127 characters", F_jdb_cmd, std::string(128, 'a'), {std::string(127, 'a')}, nullptr},
    {"waits in the debugger", F_wait, "", {}, "debugger: Wait"},
    {"waits also with -nojdb", F_wait | F_nojdb | F_jdb_cmd, "bt", {}, "debugger: Wait"},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Options &o = fake_koptions();
      o.flags = c.flags;
      // Clears the previous case's text: "bt" copied over "bt g" would otherwise still read "bt
      // g".
      std::memset(o.jdb_cmd, 0, sizeof(o.jdb_cmd));
      std::memcpy(o.jdb_cmd, c.text.data(), c.text.size());
      Jdb_fake::commands.clear();
      Proc::fake.psr = 0;

      // The fake debugger entry throws, which skips the restore of the interrupt state; that is
      // why only the other branch checks the interrupt flag.
      if (c.debugger)
        EXPECT_THAT([] { Kernel_thread::boot_debugger_commands(); },
                    testing::ThrowsMessage<Kernel_stop>(testing::StrEq(c.debugger)));
      else
        {
          Kernel_thread::boot_debugger_commands();
          EXPECT_EQ(Proc::fake.psr & Proc::Psr_if, 0u);    // interrupts on again
        }
      // Compared for the throwing cases too, so the last one also proves that F_nojdb held back
      // "bt" before the wait.
      EXPECT_EQ(Jdb_fake::commands, c.run);
    }
  // The fakes are global, so flags and processor state left here would reach later tests.
  fake_koptions().flags = 0;
  Proc::fake = Proc::Fake_cpu{};
}

}
