/*
 * Checks that bound slots stamp new trace entries with live kernel counter values, that refused
 * and dropped bindings are told apart by what the slot reports afterwards, and that the listed
 * counters have names. The fixture gives each test its own ring and status page.
 */
#include "trace_counters.h"

#include <string>

#include <gtest/gtest.h>

#include "tbuf.h"

namespace {

struct Trace_counters_test : testing::Test
{
  std::vector<Tbuf_entry> ring = std::vector<Tbuf_entry>(64);
  Tbuf_status status{};

  void SetUp() override { Tbuf::setup(ring.data(), 64, &status); }
  void TearDown() override
  {
    // Bindings are global and outlive the fixture, whose status page does not. Event 0 has bit 31
    // clear, so it takes the slot's reader out.
    bind_trace_counter(0, 0);
    bind_trace_counter(1, 0);
  }
};

// A slot bound to a kernel counter stamps entries with the counter's
// value of the moment; a processor event leaves it to the caller.
TEST_F(Trace_counters_test, SlotsReadTheKernelCountersTheyAreBoundTo)
{
  *status.kern_cnt(6) = 41;
  *status.kern_cnt(0) = 7;
  EXPECT_EQ(bind_trace_counter(0, Trace_counters::Kernel_event | 6), 1);
  EXPECT_EQ(bind_trace_counter(1, Trace_counters::Kernel_event | 0), 1);
  Tbuf_entry *e = Tbuf::new_entry();
  EXPECT_EQ(e->pmc1, 41u);
  EXPECT_EQ(e->pmc2, 7u);
  // The reader fetches the counter when an entry is made, so an increase after binding shows in
  // the next entry.
  ++*status.kern_cnt(6);
  EXPECT_EQ(Tbuf::new_entry()->pmc1, 42u);

  char const *state, *name;
  Mword event;
  EXPECT_EQ(describe_trace_counter(0, &state, &name, &event), 1);
  EXPECT_STREQ(state, "on");
  EXPECT_STREQ(name, "Page faults");
  EXPECT_EQ(event, Trace_counters::Kernel_event | 6);

  // Index 12 equals Count and is refused before anything is stored, so slot 0 still reads counter
  // 6.
  EXPECT_EQ(bind_trace_counter(0, Trace_counters::Kernel_event | 12), 0);   // unchanged
  EXPECT_EQ(describe_trace_counter(0, &state, &name, &event), 1);
  EXPECT_EQ(bind_trace_counter(0, 0x11), 0);                                // a PMU event
  EXPECT_EQ(describe_trace_counter(0, &state, &name, &event), 0);
  EXPECT_STREQ(state, "off");
  EXPECT_STREQ(name, "");
  EXPECT_EQ(Tbuf::new_entry()->pmc1, 0u);
  EXPECT_EQ(bind_trace_counter(2, Trace_counters::Kernel_event | 1), 0);
  EXPECT_EQ(describe_trace_counter(2, &state, &name, &event), 0);
}

TEST(Trace_counters, NamesOfTheCountersThatExist)
{
  for (unsigned i : Trace_counters::existing)
    EXPECT_NE(Trace_counters::name(i), nullptr) << i;
  EXPECT_EQ(Trace_counters::name(2), nullptr);
  EXPECT_EQ(Trace_counters::name(12), nullptr);
  EXPECT_STREQ(Trace_counters::name(11), "Exception IPCs");
}

}
