/*
 * Calls the virtual timer's hit handler directly, with a fake timer register and a recording
 * interrupt chip, while a thread with a vCPU state area is current on CPU 0. One test runs through
 * states in which the interrupt is dropped, the other has a running guest that must receive an
 * upcall. Both expect a firing timer to end up masked and the line acknowledged once.
 */
#include "vcpu_irqs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zv/vcpu.h>

#include "irq_chip_fake.h"
#include "task_env.h"
#include "thread.h"
#include "timer_regs_fake.h"

namespace {

using testing::ElementsAre;
using Zv::Vcpu_state;

// A thread with an extended vCPU's state area runs on CPU 0 when the
// virtual timer's line fires.
struct Vcpu_irqs_test : Task_env::Test
{
  Task_env::Quota quota{1 << 20};
  alignas(8) Zv::Vcpu_ext_state area{};
  Thread *t = nullptr;
  Kernel_entry_frame *f = nullptr;
  Recording_chip chip{64, 32};
  Recording_line line;

  void SetUp() override
  {
    Task_env::Test::SetUp();
    Timer_regs_fake::reset();
    // Attached to pin 27, so the handler's ack shows up in chip.ops as "ack 27".
    ASSERT_TRUE(chip.attach(&line, Vcpu_irqs::Vtimer_irq, false));
    t = Thread::create_thread(&quota);
    ASSERT_TRUE(t);
    t->set_home_cpu(0);
    t->set_cpu(0);
    t->state_change(0, Thread_ready, false);
    t->set_vcpu_state(reinterpret_cast<Address>(&area));
    Sim::run(t);
    f = t->regs();
    f->pc = 0x4000;
    f->psr = 0x1f;
  }

  void TearDown() override
  {
    // Switches away first, so that the thread is not current when it is destroyed.
    Sim::run(Context::kernel_context(0));
    t->state_change(0, Thread_dead, false);
    Thread::destroy(t);
    Task_env::Test::TearDown();
  }
};

// Every thread may program the virtual timer: the kernel masks it and
// drops the interrupt unless a guest runs.
TEST_F(Vcpu_irqs_test, VirtualTimerOfAnyOtherThreadIsMaskedAndDropped)
{
  struct Case
  {
    char const *name;
    Mword state;
    Mword ctl, ctl_after;
  };
  // In the control values 1 is enable, 2 mask and 4 status: 5 is firing and becomes 7, while 7 and
  // 1 stay as they are.
  Case const cases[] = {
    {"ordinary thread", 0, 5, 7},
    {"plain vCPU", Thread_vcpu_enabled, 5, 7},
    {"extended vCPU in kernel mode", Thread_vcpu_enabled | Thread_ext_vcpu_enabled, 5, 7},
    {"plain vCPU in user mode", Thread_vcpu_enabled | Thread_vcpu_user, 5, 7},
    {"guest waiting in IPC", Thread_vcpu_enabled | Thread_ext_vcpu_enabled | Thread_vcpu_user
                             | Thread_rcv_wait, 5, 7},
    {"masked already", 0, 7, 7},
    {"not firing", 0, 1, 1},
  };
  area.s.state = Vcpu_state::F_exceptions | Vcpu_state::F_irqs;
  for (Case const &c : cases)
    {
      t->state_change(Thread_ready, c.state, false);
      Timer_regs_fake::regs.cntv_ctl = c.ctl;
      // Each case expects exactly one ack, so those of earlier cases must go.
      chip.ops.clear();
      Vcpu_irqs::vtimer_hit(&line, 0);
      EXPECT_EQ(Timer_regs_fake::regs.cntv_ctl, c.ctl_after) << c.name;
      EXPECT_THAT(chip.ops, ElementsAre("ack 27")) << c.name;
      EXPECT_EQ(f->pc, 0x4000u) << c.name;
      EXPECT_EQ(t->exc_cont().ip, Thread::No_ip) << c.name;
    }
  t->state_change(Thread_ready, 0, false);
}

TEST_F(Vcpu_irqs_test, VirtualTimerOfARunningGuestIsAnUpcall)
{
  t->state_add(Thread_vcpu_enabled | Thread_ext_vcpu_enabled | Thread_vcpu_user);
  area.s.state = Vcpu_state::F_user_mode | 7;
  area.s.saved.error = 0x0123abcd;
  Timer_regs_fake::regs.cntv_ctl = 5;
  Vcpu_irqs::vtimer_hit(&line, 0);
  EXPECT_EQ(Timer_regs_fake::regs.cntv_ctl, 7u);
  EXPECT_THAT(chip.ops, ElementsAre("ack 27"));
  EXPECT_FALSE(t->state() & Thread_vcpu_user);
  // Bits 16-25 of the old error survive (0x123), the class in bits 26-31 becomes 0x3d and the low
  // half holds Virq_timer, 1.
  EXPECT_EQ(area.s.saved.error, 0xf5230001u);
  EXPECT_EQ(area.s.saved_state, Vcpu_state::F_user_mode | 7);
  EXPECT_EQ(area.s.state, Vcpu_state::F_exceptions);
  EXPECT_EQ(f->pc, reinterpret_cast<Mword>(&vcpu_upcall_trampoline));
  // The interrupted pc is kept here while f->pc leads to the upcall trampoline.
  EXPECT_EQ(t->exc_cont().ip, 0x4000u);
  t->state_change(Thread_ready, 0, false);
}

}
