/*
 * Checks the scheduling tick against a fake timer, a recording interrupt chip and a scripted
 * keyboard. The setup test works on the real static line, which can be built only once per
 * program, and reads the chip's recorded operations. The fixture's tests skip setup: they bind a
 * line of their own to the timer's pin and call the handler directly, once per tick. They then
 * compare the clock, the consumed time, the key ring, the fired timeouts and the recorded context
 * switches.
 */
#include "timer_tick.h"

#include <cstdio>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scripted_console.h"

#include "context.h"
#include "filter_console.h"
#include "irq_chip_fake.h"
#include "irq_mgr.h"
#include "kernel_console.h"
#include "kernel_fakes.h"
#include "kernel_uart.h"
#include "kip.h"
#include "rcu.h"
#include "ready_queue.h"
#include "sim_cpus.h"
#include "timeout_queue.h"
#include "timer.h"
#include "timer_regs_fake.h"
#include "vkey.h"

namespace {

using Sim::Sim_context;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;
using Timer_regs_fake::regs;

// Interrupts below 64 are the pins of one chip whose first 32 are per CPU.
struct Tick_mgr : Irq_mgr
{
  Mword translate(Mword irq) const override { return irq; }
  Chip_pin chip_pin(Mword irq) const override
  {
    if (no_chip || irq >= 64)
      return {nullptr, 0};
    // The recording chip is changed by its callers, but this method is const.
    return {const_cast<Recording_chip *>(&chip), irq};
  }
  Mword nr_irqs() const override { return 64; }
  Mword nr_msis() const override { return 0; }
  int msi_info(Mword, Unsigned64, Msi_info *) const override { return E_nosys; }

  Recording_chip chip{64, 32};
  bool no_chip = false;
};

// Typed keys for the kernel console.
struct Keys : Scripted_console
{
  Keys() : Scripted_console(In) {}
};

// Both statics are set up on the first call, so the keyboard is registered once and stays with the
// console across the tests.
Keys &keyboard()
{
  static Keys k;
  static bool registered = [] {
    if (!Kernel_console::constructed())
      Kernel_console::init();
    return Kernel_console::console()->register_console(&k, 0);
  }();
  EXPECT_TRUE(registered);
  return k;
}

// Counts its expiries and gives the answer chosen at construction.
struct Due : Timeout
{
  explicit Due(bool resched) : resched(resched) {}
  bool on_expiry() override
  {
    ++fired;
    return resched;
  }
  bool resched;
  unsigned fired = 0;
};

// The scheduling tick's line lives as long as the test program.
Tick_mgr &tick_mgr()
{
  static Tick_mgr m;
  return m;
}

TEST(Timer_tick_setup_test, attach_enable_disable)
{
  Irq_mgr::mgr = &tick_mgr();
  Recording_chip &chip = tick_mgr().chip;
  Timer_regs_fake::reset();
  regs.cntpct = 7000;
  testing::internal::CaptureStdout();
  Timer::init(0);
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();

  // The static line cannot be taken down again. If this test is repeated in one program, CPU 0 is
  // attached already, and the checks that need an unbuilt line are left out.
  if (chip.irq_percpu(0, 26) == nullptr)
    {
      EXPECT_THAT([] { Timer_tick::instance(); },
                  ThrowsMessage<Kernel_stop>(StrEq("assertion: _constructed")));
      // CPU 1 skips the building step and stops at the second assertion.
      EXPECT_THAT([] { Timer_tick::setup(1); },
                  ThrowsMessage<Kernel_stop>(StrEq("assertion: _constructed")));
      Timer_tick::setup(0);
    }
  Timer_tick *t = Timer_tick::instance();
  EXPECT_EQ(t->chip(), &chip);
  EXPECT_EQ(t->pin(), 26u);
  EXPECT_EQ(t->hit_handler(), &Timer_tick::handle);
  // On the boot CPU a second setup stops before it touches the chip.
  EXPECT_THAT([] { Timer_tick::setup(0); },
              ThrowsMessage<Kernel_stop>(StrEq("assertion: !_constructed")));

  chip.ops.clear();
  Timer_tick::setup(1);
  EXPECT_EQ(chip.irq_percpu(0, 26), t);
  EXPECT_EQ(chip.irq_percpu(1, 26), t) << "one line for every CPU";
  EXPECT_THAT(chip.ops, ElementsAre("mode3 26@1"));

  chip.ops.clear();
  regs.cntpct = 10000;
  Timer_tick::enable(1);
  Timer_tick::disable(1);
  EXPECT_THAT(chip.ops, ElementsAre("unmask 26@1", "mask 26@1"));
  // One tick is 62500 counts, so arming at 10000 gives 10000 + 62500 = 72500.
  EXPECT_EQ(regs.cnthp_cval, 72500u);
  EXPECT_EQ(regs.cnthp_ctl, 1u) << "disable leaves the timer running";

  // A CPU's pin taken by another line, or no chip at all.
  Recording_line other;
  ASSERT_TRUE(chip.attach_percpu(2, &other, 26, false));
  for (bool no_chip : {false, true})
    {
      tick_mgr().no_chip = no_chip;
      // CPU 2's pin was given to the other line above; CPU 3's is free, so there the failure comes
      // from the lack of a chip.
      unsigned cpu = no_chip ? 3 : 2;
      EXPECT_THAT([cpu] { Timer_tick::setup(cpu); },
                  ThrowsMessage<Kernel_stop>(StrEq("Could not allocate scheduling IRQ 26\n")))
        << cpu;
    }
  tick_mgr().no_chip = false;
  Irq_mgr::mgr = nullptr;
  // Without a manager the pin lookup is skipped and the chip stays null, which ends in the same
  // panic.
  EXPECT_THAT([] { Timer_tick::setup(1); },
              ThrowsMessage<Kernel_stop>(StrEq("Could not allocate scheduling IRQ 26\n")));
}

// Two simulated CPUs with a kernel context each, and a line that stands in for the static one.
struct Timer_tick_test : Sim::Cpus<2>
{
  Tick_mgr mgr;
  Recording_line line;
  Sim_context *k0 = nullptr, *k1 = nullptr;

  void SetUp() override
  {
    Sim::Cpus<2>::SetUp();
    Timer_regs_fake::reset();
    testing::internal::CaptureStdout();
    Timer::init(0);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();

    // Binds the line to the timer's pin, so that the handler's ack reaches the recording chip.
    ASSERT_TRUE(mgr.alloc(&line, Timer::irq(), false));
    k1 = Sim::make_kernel_context(1);
    k0 = Sim::make_kernel_context(0);

    Keys &k = keyboard();
    Kernel_console::console()->change_state(0, 0, 0, 0);
    k.state(Console::Inenabled);
    k.keys.clear();
    // The key ring outlives a test; keys left in it would be taken for this test's own.
    while (Vkey::get() != -1)
      Vkey::clear();
    Kernel_uart::esc_key_check = false;
    Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_off;
  }

  void TearDown() override
  {
    keyboard().keys.clear();
    keyboard().state(0);
    Kernel_uart::esc_key_check = false;
    Kernel_uart::serial_esc_mode = Kernel_uart::Serial_esc_off;
    Sim::Cpus<2>::TearDown();
  }

  void tick() { Timer_tick::handle(&line, 0); }
};

// Every CPU's tick re-arms its timer, acknowledges its pin and charges the
// running context; only CPU 0's advances the clock.
TEST_F(Timer_tick_test, clock_on_the_boot_cpu_only)
{
  // on picks the context that runs during the tick, and clock is the time expected after it: CPU
  // 1's ticks leave it where CPU 0's last one put it.
  struct Case { char const *name; Sim_context *Timer_tick_test::*on; Unsigned64 clock; };
  Case const cases[] = {
    {"CPU 0", &Timer_tick_test::k0, 1000},
    {"CPU 1", &Timer_tick_test::k1, 1000},
    {"CPU 0 again", &Timer_tick_test::k0, 2000},
    {"CPU 0 a third time", &Timer_tick_test::k0, 3000},
    {"CPU 1 again", &Timer_tick_test::k1, 3000},
  };
  // The fake has a single compare register, so the ticks of both CPUs move it: 562500 after the
  // first, 812500 after the fifth.
  Unsigned64 cval = 500000;
  regs.cnthp_cval = cval;
  for (Case const &c : cases)
    {
      Sim_context *ctx = this->*c.on;
      Sim::run(ctx);
      Unsigned64 const used = ctx->consumed_time();
      mgr.chip.ops.clear();
      tick();
      cval += 62500;
      EXPECT_EQ(fake_kip()->clock_us(), c.clock) << c.name;
      EXPECT_EQ(ctx->consumed_time(), used + 1000) << c.name;
      EXPECT_THAT(mgr.chip.ops, ElementsAre("ack 26")) << c.name;
      EXPECT_EQ(regs.cnthp_cval, cval) << c.name;
    }
  // Three ticks hit CPU 0 and two hit CPU 1, at 1000 microseconds each.
  EXPECT_EQ(k0->consumed_time(), 3000u);
  EXPECT_EQ(k1->consumed_time(), 2000u);
}

TEST_F(Timer_tick_test, console_polling)
{
  // key_taken tells whether the tick read the key from the console, debugger whether it stopped
  // there.
  struct Case
  {
    char const *name;
    bool esc_option;
    Kernel_uart::Serial_esc mode;
    bool on_cpu1;
    int key;
    bool debugger;
    bool key_taken;
  };
  int const esc = Filter_console::Key_esc;
  Case const cases[] = {
    {"escape option, ESC", true, Kernel_uart::Serial_esc_off, false, esc, true, true},
    {"escape option, a key", true, Kernel_uart::Serial_esc_off, false, 'x', false, true},
    {"polling serial escape, ESC", false, Kernel_uart::Serial_esc_noirq, false, esc, true, true},
    {"polling serial escape, a key", false, Kernel_uart::Serial_esc_noirq, false, 'y', false, true},
    {"serial escape by interrupt", false, Kernel_uart::Serial_esc_irq, false, esc, false, false},
    {"no escape at all", false, Kernel_uart::Serial_esc_off, false, esc, false, false},
    {"on CPU 1", true, Kernel_uart::Serial_esc_noirq, true, esc, false, false},
  };
  for (Case const &c : cases)
    {
      Sim::run(c.on_cpu1 ? k1 : k0);
      Kernel_uart::esc_key_check = c.esc_option;
      Kernel_uart::serial_esc_mode = c.mode;
      keyboard().keys = {c.key};
      Unsigned64 const used = current()->consumed_time();

      if (c.debugger)
        {
          EXPECT_THAT([&] { tick(); },
                      ThrowsMessage<Kernel_stop>(StrEq("debugger: SERIAL_ESC"))) << c.name;
        }
      else
        tick();

      EXPECT_EQ(keyboard().keys.empty(), c.key_taken) << c.name;
      // The debugger entry throws out of the handler before the accounting, so time is charged
      // only in the other cases.
      if (!c.debugger)
        {
          EXPECT_EQ(current()->consumed_time(), used + 1000) << c.name;
        }
      // A key other than ESC must have moved into the ring. ESC must not be there, which the check
      // for -1 below covers.
      if (c.key_taken && c.key != esc)
        {
          EXPECT_EQ(Vkey::get(), c.key) << c.name;
          Vkey::clear();
        }
      EXPECT_EQ(Vkey::get(), -1) << c.name;
      // A key that the tick did not read would stay for the next case.
      keyboard().keys.clear();
    }
}

TEST_F(Timer_tick_test, timeouts_and_schedule)
{
  // Ready on CPU 0 and of higher priority, so that a schedule shows up as a recorded switch to it.
  Sim_context *t = Sim::make_context(0, 5);
  Sim::run(k0);
  Sched_context::rq.cpu(0).ready_enqueue(t->sched());

  // A due timeout that asks for a schedule, but one is in progress.
  Due first(true), later(false);
  // The clock moves to 1000 before the timeouts run, so this one is due in the first tick. The
  // other, at 5000, outlasts all three.
  first.set(1000, 0);
  later.set(5000, 0);
  // Holds back only the schedule; the timeout still fires.
  Sched_context::rq.cpu(0).schedule_in_progress = k0;
  tick();
  EXPECT_EQ(first.fired, 1u);
  EXPECT_EQ(later.fired, 0u);
  EXPECT_THAT(Sim::switches, IsEmpty());
  Sched_context::rq.cpu(0).schedule_in_progress = nullptr;

  // A timeout that does not ask for it: no schedule either.
  Due quiet(false);
  quiet.set(2000, 0);
  tick();
  EXPECT_EQ(quiet.fired, 1u);
  // The request from the first tick was dropped, not kept: with no new one, this tick does not
  // switch either.
  EXPECT_THAT(Sim::switches, IsEmpty());

  Due wake(true);
  wake.set(3000, 0);
  tick();
  EXPECT_EQ(wake.fired, 1u);
  EXPECT_THAT(Sim::switches, ElementsAre(Sim::Switch{k0, t}));
  // The handler asserts the same after its schedule: the context that now runs has its time slice
  // armed.
  EXPECT_TRUE(timeslice_timeout.cpu(0)->is_set());
  later.reset();
}

// The tick is a quiescent state: with CPU 0 alone in RCU, a callback
// queued between ticks runs in the third tick after it.
TEST_F(Timer_tick_test, rcu_step)
{
  Sim::run(k0);
  Rcu::cpu_online(0);
  // Static because the callback captures nothing and so could not reach a local; set to zero for
  // repeated runs.
  static unsigned calls;
  calls = 0;
  Rcu_item item;
  Rcu::call(&item, [](Rcu_item *) { ++calls; return false; });
  for (unsigned n = 1; n <= 3; ++n)
    {
      tick();
      EXPECT_EQ(calls, n == 3 ? 1u : 0u) << n;
    }
}

}
