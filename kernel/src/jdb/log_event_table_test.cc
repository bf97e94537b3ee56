/*
 * Fills the event table from a list of sites with repeated events and checks its order, types,
 * switching, search and formatter lookup. The fixture builds a fresh set of records for each test
 * and makes it the global table. Every site has its own patch byte at the same index as its name,
 * so the tests can tell by site which bytes were written even though the records have been sorted.
 */
#include "log_event_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mem_unit.h"
#include "tbuf.h"
#include "tbuf_entry.h"
#include "trace_formatter.h"

namespace {

// Prints nothing: the tests compare only the addresses of its instances.
struct Fmt final : Trace_formatter
{
  void print(String_buffer *, Tbuf_entry const *) const override {}
};

// Two objects, so that two records can agree in name and tag and still be different events.
Fmt const f_a, f_b;

// The events of the kernel, in the order of their sites, some of them at
// several sites; and a "DRQ handling" whose formatter is another one.
char const *const sites[] = {
  "Rcu call\0rcu", "Rcu callbacks\0rcu", "IRQ-Object triggers\0irq", "IRQ-Object triggers\0irq",
  "Kobject destroy\0des", "Kobject delete (generic)\0del", "DRQ handling\0drq",
  "DRQ handling\0drq", "Context switch\0csw", "Context switch\0csw", "Factory delete\0fa del",
  "Kobject create\0new", "Thread migration\0mig", "Exception invalid handler\0ieh",
  "VCPU events\0vcpu", "Exceptions\0exc", "Page fault invalid pager\0ipfh", "Ex-regs\0exr",
  "DRQ handling\0drq", "Kobject delete\0del", "VCPU events\0vcpu", "IPC Gate invoke\0gate",
  "IPC Gate invoke\0gate", "Kobject delete\0del", "Task map\0map", "Task unmap\0unm",
  "Timer IRQs (kernel scheduling)\0timer", "Scheduling context save\0sch",
  "Scheduling context load\0sch", "IRQ-Object triggers\0irq", "Page fault results\0pfr",
};

// The distinct names of the f_a records in strcmp() order. The order is by byte value, so
// "Ex-regs" comes before "Exception invalid handler" ('-' is less than 'c').
char const *const sorted[] = {
  "Context switch", "DRQ handling", "Ex-regs", "Exception invalid handler", "Exceptions",
  "Factory delete", "IPC Gate invoke", "IRQ-Object triggers", "Kobject create",
  "Kobject delete", "Kobject delete (generic)", "Kobject destroy", "Page fault invalid pager",
  "Page fault results", "Rcu call", "Rcu callbacks", "Scheduling context load",
  "Scheduling context save", "Task map", "Task unmap", "Thread migration",
  "Timer IRQs (kernel scheduling)", "VCPU events",
};

struct Log_event_table_test : testing::Test
{
  static constexpr unsigned N = sizeof(sites) / sizeof(sites[0]);
  // One byte for each site and a last one for the additional f_b record. All start at 0, which
  // means off.
  Unsigned8 patch[N + 1] = {};
  // The table points into this vector, so it must not grow once the table has been initialised.
  std::vector<Log_event> records;

  void SetUp() override
  {
    for (unsigned i = 0; i < N; ++i)
      records.push_back(Log_event{sites[i], &patch[i], &f_a});
    // The same name and tag with another formatter is another event.
    records.push_back(Log_event{"DRQ handling\0drq", &patch[N], &f_b});
    init_log_event_table(records.data(), records.data() + records.size());
    // Forgets earlier cache operations, so that a test counts only those caused by its own
    // switching.
    Mem_unit::ops.clear();
  }

  Log_event *named(char const *name) { return find_log_event(name, log_event_table.first); }
};

TEST_F(Log_event_table_test, SortedDistinctEventsTakeTheTypesFromNine)
{
  ASSERT_EQ(log_event_table.size(), N + 1);
  // The 23 names in sorted, plus the "DRQ handling" of the other formatter.
  ASSERT_EQ(log_event_table.distinct(), 24u);
  std::vector<std::string> names;
  for (Log_event *r = log_event_table.first; r < log_event_table.distinct_end; ++r)
    if (r->fmt == &f_a)
      names.push_back(r->name);
  EXPECT_EQ(names, std::vector<std::string>(std::begin(sorted), std::end(sorted)));
  EXPECT_EQ(log_event_table.type_of(named("Context switch")), 9u);
  // Index 22 in sorted moves to 23 behind the second "DRQ handling", and 9 + 23 = 32.
  EXPECT_EQ(log_event_table.type_of(named("VCPU events")), 32u);   // after the second DRQ
  EXPECT_EQ(log_event_table.of_type(9)->name, std::string("Context switch"));
  // With 24 distinct events the dynamic types run from 9 to 32, so 8 and 33 are the nearest values
  // outside.
  EXPECT_EQ(log_event_table.of_type(8), nullptr);
  EXPECT_EQ(log_event_table.of_type(33), nullptr);
  // The duplicates, behind, are all of events listed before them.
  for (Log_event *d = log_event_table.distinct_end; d < log_event_table.end; ++d)
    {
      Log_event *r = log_event_table.first;
      while (r < log_event_table.distinct_end && !r->same_event(*d))
        ++r;
      // The search stops at distinct_end only if no distinct record matches, so a smaller r means
      // the event was found.
      EXPECT_LT(r, log_event_table.distinct_end) << d->name;
    }
}

TEST_F(Log_event_table_test, SwitchingAnEventPatchesEverySiteAndMakesItFetchable)
{
  // Two distinct events have this tag. The sort is stable and the f_b record was added last, so
  // the search meets the f_a one first.
  Log_event *drq = named("drq");
  ASSERT_TRUE(drq);
  switch_log_event(drq, true);
  unsigned const type = log_event_table.type_of(drq);
  std::vector<Address> patched;
  for (unsigned i = 0; i < N; ++i)
    if (std::string(sites[i]) == "DRQ handling")
      {
        EXPECT_EQ(patch[i], type) << i;
        patched.push_back(reinterpret_cast<Address>(&patch[i]));
      }
    else
      EXPECT_EQ(patch[i], 0) << i;
  EXPECT_EQ(patch[N], 0);                   // the other formatter's event
  // "DRQ handling" occurs at three of the sites.
  EXPECT_EQ(patched.size(), 3u);
  // Each patched byte is made coherent for instruction fetch after its write.
  ASSERT_EQ(Mem_unit::ops.size(), patched.size());
  for (Mem_unit::Op const &op : Mem_unit::ops)
    {
      EXPECT_EQ(op.what, "coherent_pou");
      EXPECT_EQ(op.size, 1u);
      EXPECT_NE(std::find(patched.begin(), patched.end(), op.start), patched.end());
    }
  EXPECT_EQ(log_event_value(drq), type);

  // A duplicate's record switches the event off again.
  Log_event *dup = log_event_table.distinct_end;
  // Needs no bound: three sites share the event, so two of its records lie behind distinct_end.
  while (!dup->same_event(*drq))
    ++dup;
  // Passing a duplicate must clear the bytes of all three sites, not just its own.
  switch_log_event(dup, false);
  for (unsigned i = 0; i < N; ++i)
    EXPECT_EQ(patch[i], 0) << i;
}

TEST_F(Log_event_table_test, FindLooksAtNamesAndTagsOfTheDistinctPart)
{
  Log_event *kd = named("Kobject delete");
  ASSERT_TRUE(kd);
  Log_event *del = named("del");
  // "Kobject delete" and "Kobject delete (generic)" share the tag, and the shorter name sorts
  // first.
  EXPECT_EQ(del, kd);                                  // the first with that tag
  // Starting behind the first hit reaches the next event with the same tag.
  EXPECT_EQ(find_log_event("del", del + 1)->name, std::string("Kobject delete (generic)"));
  // The beginning of a name is not a match.
  EXPECT_EQ(find_log_event("Kobject", log_event_table.first), nullptr);
  // A start at distinct_end leaves nothing to search, although duplicates follow there.
  EXPECT_EQ(find_log_event("pfr", log_event_table.distinct_end), nullptr);
}

TEST_F(Log_event_table_test, FormattersOfFixedAndDynamicTypes)
{
  Tbuf::set_formatter(Tbuf_entry::Ipc, &f_b);
  EXPECT_EQ(formatter_of_type(Tbuf_entry::Ipc), &f_b);
  // The flag must not change which formatter is found.
  EXPECT_EQ(formatter_of_type(Tbuf_entry::Ipc | Tbuf_entry::Hidden), &f_b);
  EXPECT_EQ(formatter_of_type(9), &f_a);
  // Far above 32, the last type in use.
  EXPECT_EQ(formatter_of_type(120), nullptr);
  // The registration is global and outlives the fixture, so it is taken back.
  Tbuf::set_formatter(Tbuf_entry::Ipc, nullptr);
}

}
