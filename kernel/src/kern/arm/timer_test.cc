/*
 * Checks the tick timer against a fake register file, so that no timer hardware is touched. The
 * arithmetic tests call the conversions directly; the Timer_test fixture first boots CPU 0 through
 * Timer::init(0) with the fake count at 5000, which leaves a frequency of 62500000 and an interval
 * of 62500 for its tests. Timer's state is static and outlives a test, so the teardown takes it
 * out of slow mode.
 */
#include "timer.h"

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "timer_regs_fake.h"

namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;
using Timer_regs_fake::regs;

TEST(Timer_arith_test, interval_is_one_millisecond_of_counts)
{
  struct Case { Unsigned32 freq, interval; };
  // The interval is the frequency divided by 1000 and truncated: 4294967295 gives 4294967, and 999
  // gives 0.
  for (Case c : {Case{62500000, 62500}, Case{24000000, 24000}, Case{19200000, 19200},
                 Case{1000000000, 1000000}, Case{4294967295U, 4294967}, Case{999, 0}})
    EXPECT_EQ(Timer::interval_for(c.freq), c.interval) << c.freq;
}

TEST(Timer_arith_test, scaling_pairs)
{
  struct Case { Unsigned64 units; Unsigned32 freq; Timer::Scale scale; };
  // A count becomes units as count * mult >> (32 - shift). At 62500000 a count is 16 ns, and 2^31
  // * 2^5 / 2^32 is 16. Equal units and frequency need shift 1, because a multiplier of 2^32 does
  // not fit in 32 bits.
  Case const cases[] = {
    {1000000000, 62500000, {1U << 31, 5}},
    {1000000, 62500000, {Unsigned32((1000000ULL << 32) / 62500000), 0}},
    {1000000000, 24000000, {2796202666U, 6}},
    {1000000, 24000000, {178956970, 0}},
    {1000000000, 1000000000, {1U << 31, 1}},      // equal: shift 1
    {1000000000, 1000000001, {4294967291U, 0}},
    {1000000, 1, {1000000U << 12, 20}},
  };
  for (Case const &c : cases)
    EXPECT_EQ(Timer::scale_for(c.units, c.freq), c.scale) << c.units << " at " << c.freq;

  // Whatever the frequency, one second of counts comes out as one second,
  // short by the rounding of the multiplier only.
  for (Unsigned32 f : {1000U, 32768U, 19200000U, 24000000U, 62500000U, 100000000U, 2000000000U})
    for (Unsigned64 v : {1000000ULL, 1000000000ULL})
      {
        Timer::Scale s = Timer::scale_for(v, f);
        Unsigned64 t = (Unsigned64(f) * s.mult) >> (32 - s.shift);
        EXPECT_LE(t, v) << f << " " << v;
        // For 1000000 the quotient is 0 and one unit may be missing; for 1000000000 it is 953, so
        // 954 may.
        EXPECT_GE(t, v - v / (1U << 20) - 1) << f << " " << v;
      }
}

TEST(Timer_arith_test, next_compare_follows_the_previous_one)
{
  EXPECT_EQ(Timer::next_compare(1000, 62500), 63500u);
  EXPECT_EQ(Timer::next_compare(0xffffffffULL, 1), 0x100000000ULL);
}

struct Timer_test : testing::Test
{
  void SetUp() override
  {
    Timer_regs_fake::reset();
    regs.cntpct = 5000;
    testing::internal::CaptureStdout();
    Timer::init(0);
    boot_output = output();
  }

  void TearDown() override
  {
    Timer::leave_slow_mode();
  }

  static std::string output()
  {
    std::fflush(stdout);
    // This ends the capture, so each call needs a CaptureStdout before it.
    return testing::internal::GetCapturedStdout();
  }

  std::string boot_output;
};

TEST_F(Timer_test, boot_cpu_takes_the_frequency)
{
  EXPECT_EQ(boot_output, "ARM generic timer: freq=62500000 interval=62500 cnt=5000\n");
  EXPECT_EQ(Timer::frequency(), 62500000u);
  EXPECT_EQ(Timer::interval(), 62500u);
  EXPECT_EQ(regs.cntv_ctl, 0u);
  EXPECT_EQ(regs.cnthp_ctl, 0u);
  EXPECT_EQ(regs.cntkctl, 3u);
  EXPECT_EQ(regs.cnthctl, 1u);
  EXPECT_EQ(regs.cntfrq_writes, 0u);
  EXPECT_GT(regs.cntpct, 5002u) << "waited for the counter to move";

  // The microsecond pair comes first, then the nanosecond pair.
  Mword w[4];
  Timer::kip_scale(w);
  EXPECT_THAT(w, ElementsAre(Unsigned32((1000000ULL << 32) / 62500000), 0, 1U << 31, 5));
}

TEST_F(Timer_test, application_cpus_get_the_boot_frequency)
{
  struct Case { Unsigned32 freq; char const *out; unsigned writes; };
  for (Case c : {Case{62500000, "", 0}, Case{50000000, "Different frequency on AP CPUs\n", 1}})
    {
      regs.cntfrq = c.freq;
      regs.cntfrq_writes = 0;
      // Cleared so that the checks below see what init(1) writes, not what the boot CPU left.
      regs.cntkctl = regs.cnthctl = 0;
      testing::internal::CaptureStdout();
      Timer::init(1);
      EXPECT_EQ(output(), c.out) << c.freq;
      EXPECT_EQ(regs.cntfrq, 62500000u) << c.freq;
      EXPECT_EQ(regs.cntfrq_writes, c.writes) << c.freq;
      EXPECT_EQ(Timer::interval(), 62500u) << c.freq;
      EXPECT_EQ(regs.cntkctl, 3u);
      EXPECT_EQ(regs.cnthctl, 1u);
    }
}

TEST_F(Timer_test, refusals)
{
  // The timer field of ID_PFR1 is bits 16-19: 0 and 2 are refused, 1 gets past the check.
  regs.id_pfr1 = 0x00001011;
  EXPECT_THAT([] { Timer::init(1); },
              ThrowsMessage<Kernel_stop>(StrEq("CPU does not support the ARM generic timer")));
  regs.id_pfr1 = 0x00021011;
  EXPECT_THAT([] { Timer::init(0); },
              ThrowsMessage<Kernel_stop>(StrEq("CPU does not support the ARM generic timer")));

  regs.id_pfr1 = 0x00011011;
  regs.cntfrq = 0;
  testing::internal::CaptureStdout();
  EXPECT_THAT([] { Timer::init(0); }, ThrowsMessage<Kernel_stop>(StrEq("assertion: _freq0")));
  // Ends the capture; a later CaptureStdout would abort while one is open.
  output();
}

TEST_F(Timer_test, ticks_are_one_interval_apart)
{
  regs.cntpct = 1000000;
  Timer::enable();
  EXPECT_EQ(regs.cnthp_cval, 1062500u);
  EXPECT_EQ(regs.cnthp_ctl, 1u);

  // Late handling does not move the next tick.
  regs.cntpct = 1090000;
  // From 1062500 to 1125000; counting from the current 1090000 would give 1152500 and let the
  // ticks drift.
  Timer::next_tick();
  EXPECT_EQ(regs.cnthp_cval, 1125000u);
  Timer::next_tick();
  EXPECT_EQ(regs.cnthp_cval, 1187500u);
}

TEST_F(Timer_test, slow_mode_scales_once)
{
  Timer::enter_slow_mode();
  Timer::enter_slow_mode();
  // Ten times 62500; a second scaling would give 6250000.
  EXPECT_EQ(Timer::interval(), 625000u);
  regs.cnthp_cval = 0;
  Timer::next_tick();
  EXPECT_EQ(regs.cnthp_cval, 625000u);
  Timer::leave_slow_mode();
  Timer::leave_slow_mode();
  EXPECT_EQ(Timer::interval(), 62500u);
  Timer::leave_slow_mode();
  EXPECT_EQ(Timer::interval(), 62500u);
}

}
