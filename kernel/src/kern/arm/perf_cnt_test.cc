/*
 * Runs Perf_cnt against a fake register file and checks both the answers and the values left in
 * the registers. The fixture puts the static counter count and the trace buffer's readers back
 * before each case, and with_counters then fills the fake and runs the start-up path. A case that
 * needs another debug model must set it before with_counters, because init_cpu already evaluates
 * it. The parameterised cases cover the ways a unit can be unusable.
 */
#include "perf_cnt.h"

#include <string>

#include <gtest/gtest.h>

#include "pmu_regs_fake.h"
#include "tbuf.h"

using Pmu_regs_fake::regs;

// Each case starts from the record as the image holds it.
struct Perf_cnt_test : testing::Test
{
  void SetUp() override
  {
    Pmu_regs_fake::reset();
    // The count is static and would otherwise carry over from the previous case; a 0 left there
    // would keep init from ever reading PMCR again.
    Perf_cnt::_count = 1;
    Tbuf::set_counter_reader(0, nullptr);
    Tbuf::set_counter_reader(1, nullptr);
  }

  static void with_counters(Mword n)
  {
    // Bits 11 to 15 are the field init reads the count from, so n = 4 gives 0x2000.
    regs.pmcr = n << 11;
    for (unsigned i = 0; i < 32; ++i)
      {
        // Each counter and type register holds its own value, so a result shows which one was
        // selected: 103 can only come from counter 3.
        regs.evcntr[i] = 100 + i;
        regs.evtyper[i] = 0x1000 + i;
      }
    regs.pmccntr = 0xc0c0;
    Perf_cnt::init_cpu();
  }
};

TEST_F(Perf_cnt_test, InitEnablesEveryCounterForUserLevel)
{
  with_counters(4);
  EXPECT_EQ(Perf_cnt::counters(), 4);
  EXPECT_EQ(regs.pmcr & 0x3f, 7u);
  EXPECT_EQ(regs.pmcntenset, 0x8000000fu);
  EXPECT_EQ(regs.pmuserenr, 1u);
  EXPECT_EQ(Perf_cnt::have_counters(), 1);
  EXPECT_EQ(Tbuf::counter_reader(0)(), 100u);
  EXPECT_EQ(Tbuf::counter_reader(1)(), 101u);
  EXPECT_EQ(Perf_cnt::read_counter(3), 103u);
  // Counter 4 is the first index past the count, where a counter read turns into the cycle count
  // but an event query answers 0.
  EXPECT_EQ(Perf_cnt::read_counter(4), 0xc0c0u);
  EXPECT_EQ(Perf_cnt::read_cycle_counter(), 0xc0c0u);
  EXPECT_EQ(Perf_cnt::read_event_select(2), 0x1002u);
  EXPECT_EQ(Perf_cnt::read_event_select(4), 0u);
  EXPECT_EQ(Perf_cnt::lookup_event(5), 0);
}

TEST_F(Perf_cnt_test, OneEventCounterLeavesReaderOneTheCycles)
{
  with_counters(1);
  EXPECT_EQ(Perf_cnt::read_counter_0(), 100u);
  EXPECT_EQ(Perf_cnt::read_counter_1(), 0xc0c0u);
  EXPECT_EQ(regs.pmcntenset, 0x80000001u);
}

struct Unusable_case
{
  char const *what;
  Mword n, dfr0;
};

struct Perf_cnt_unusable : Perf_cnt_test, testing::WithParamInterface<Unusable_case> {};

TEST_P(Perf_cnt_unusable, AnswersZero)
{
  Unusable_case const &c = GetParam();
  regs.id_dfr0 = c.dfr0;
  with_counters(c.n);
  EXPECT_EQ(Perf_cnt::have_counters(), 0) << c.what;
  EXPECT_EQ(Tbuf::counter_reader(0)(), 0u) << c.what;
  EXPECT_EQ(Tbuf::counter_reader(1)(), 0u) << c.what;
  EXPECT_EQ(Perf_cnt::read_counter(0), 0u) << c.what;
  EXPECT_EQ(Perf_cnt::read_cycle_counter(), 0u) << c.what;
  EXPECT_EQ(Perf_cnt::read_event_select(0), 0u) << c.what;
  EXPECT_EQ(Perf_cnt::lookup_event(1), -1) << c.what;
  char const *st, *label;
  Mword e, u, k, ed;
  EXPECT_EQ(Perf_cnt::describe_counter(0, &st, &label, &e, &u, &k, &ed), 0) << c.what;
  // The readers are installed all the same.
  EXPECT_EQ(Perf_cnt::setup_pmc(1, 0x11), 1) << c.what;
  EXPECT_EQ(Tbuf::counter_reader(1)(), 0u) << c.what;
  // Still the value from with_counters: setup_pmc answered 1 but left the event register alone.
  EXPECT_EQ(regs.evtyper[1], 0x1001u) << c.what;
}

// The first row has an accepted debug model, 6, and fails through the count of 0 that init stores.
// The other two lie just outside the accepted range of 4 to 9; init returns early for them and the
// count stays 1.
INSTANTIATE_TEST_SUITE_P(Units, Perf_cnt_unusable,
                         testing::Values(Unusable_case{"no event counters", 0, 0x03010066},
                                         Unusable_case{"debug model 3", 4, 0x03010063},
                                         Unusable_case{"debug model 10", 4, 0x0301006a}),
                         [](auto const &i) { return "case" + std::to_string(i.index); });

TEST_F(Perf_cnt_test, DescribeAndSetUpSlots)
{
  with_counters(1);
  char const *st = nullptr, *label = nullptr;
  // Seeded with 1 so that the zeros expected below must have been written by the call.
  Mword e = 1, u = 1, k = 1, ed = 1;
  EXPECT_EQ(Perf_cnt::describe_counter(0, &st, &label, &e, &u, &k, &ed), 1);
  EXPECT_EQ(e, 0x1000u);
  // The type register holds 0x1000, whose low 12 bits are 0.
  EXPECT_EQ(std::string(label), "e0");
  EXPECT_EQ(std::string(st), "on");
  EXPECT_EQ(u + k + ed, 0u);

  regs.evtyper[0] = 0x1ab;
  EXPECT_EQ(Perf_cnt::describe_counter(0, &st, &label, &e, &u, &k, &ed), 1);
  EXPECT_EQ(std::string(label), "e1ab");
  // Beyond the counter count: no event.
  EXPECT_EQ(Perf_cnt::describe_counter(1, &st, &label, &e, &u, &k, &ed), 1);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(std::string(label), "e0");
  EXPECT_EQ(Perf_cnt::describe_counter(2, &st, &label, &e, &u, &k, &ed), 0);

  EXPECT_EQ(Perf_cnt::setup_pmc(0, 0x08), 1);
  EXPECT_EQ(regs.evtyper[0], 0x08u);
  // A marker that shows whether the refused slot 2 was programmed after all.
  regs.evtyper[2] = 0x55;
  EXPECT_EQ(Perf_cnt::setup_pmc(2, 0x11), 0);
  EXPECT_EQ(regs.evtyper[2], 0x55u);
}

TEST_F(Perf_cnt_test, EventTexts)
{
  Mword sel = 0;
  char const *name, *desc;
  Perf_cnt::get_perf_event(0x1f, &sel, &name, &desc);
  EXPECT_EQ(sel, 0x1fu);
  EXPECT_EQ(std::string(name), "Event_1f");
  EXPECT_EQ(std::string(desc), "Check manual for description of event 1f");
  // Cut to its buffer.
  Perf_cnt::get_perf_event(0xffffffff, &sel, &name, &desc);
  EXPECT_EQ(std::string(name), "Event_ffffffff");
  // The fixed text has 38 characters and the number 8, so 46 in all.
  EXPECT_LT(std::string(desc).size(), 50u);
  EXPECT_EQ(std::string(Perf_cnt::type_name()), "ACor");
  // Both start at the opposite of the expected result.
  Mword t = 0, v = 1;
  char const *text = "x";
  Perf_cnt::get_unit_mask(3, &t);
  Perf_cnt::get_unit_mask_entry(0, &v, &text);
  EXPECT_EQ(t, 1u);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(text, nullptr);
}
