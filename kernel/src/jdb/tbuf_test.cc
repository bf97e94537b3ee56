/*
 * Tests the ring of trace entries behind Tbuf through its static interface, on memory that the
 * fixture owns. A test writes numbered entries, then looks them up by index, counted back from the
 * newest, or by number, and checks both against values worked out by hand. Filter and counter
 * readers are state shared by the whole program, so the fixture resets them after a test. The last
 * test runs several writer threads against one ring and checks the result when they have been
 * joined.
 */
#include "tbuf.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fakes.h"

namespace {

// A ring of the test's own memory.
struct Tbuf_test : testing::Test
{
  std::vector<Tbuf_entry> ring;
  Tbuf_status status{};

  void SetUp() override { make(64); }
  // The filter flag and the two readers outlive the fixture object; left set, they would leak into
  // whichever test runs next.
  void TearDown() override
  {
    Tbuf::set_filter_enabled(false);
    Tbuf::set_counter_reader(0, nullptr);
    Tbuf::set_counter_reader(1, nullptr);
  }

  // Tbuf keeps working on the vector's storage after this returns, so the ring may change size
  // only here, where setup gets the new address. A test may call it again to go on with a fresh
  // ring.
  void make(Unsigned32 entries)
  {
    ring.assign(entries, Tbuf_entry{});
    Tbuf::setup(ring.data(), entries, &status);
  }

  // n committed entries; each keeps its number in payload word 0.
  static void write(unsigned n, Unsigned8 cpu = 0)
  {
    for (unsigned i = 0; i < n; ++i)
      {
        Tbuf_entry *e = Tbuf::new_entry();
        // Until commit the number carries the Uncommitted offset; taking it off gives the number
        // that the entry will have afterwards.
        e->payload[0] = e->number - Tbuf_entry::Uncommitted;
        e->cpu = cpu;
        e->type = Tbuf_entry::Text;
        Tbuf::commit(e);
      }
  }

  // The filter hides the entries for which hide says so.
  template<typename F>
  static void filter(F hide)
  {
    // The walk uses raw indices, so entries hidden by an earlier filter are judged again, and
    // masking the type first drops their old Hidden bit.
    for (Mword i = 0; Tbuf_entry *e = Tbuf::lookup(i); ++i)
      e->type = Unsigned8((e->type & Tbuf_entry::Type_mask) | (hide(e) ? Tbuf_entry::Hidden : 0));
    Tbuf::set_filter_enabled(true);
  }
};

struct Size_case { Unsigned32 wanted, entries; };

TEST(Tbuf_size, WantedEntriesRoundUpToAPowerOfTwoOfAtLeast64)
{
  // 100 lies between 64 and 128 and gives 128; 0 and 1 are raised to the minimum; 0x200000 is
  // 2097152, the largest size accepted.
  for (Size_case c : {Size_case{32768, 32768}, {100, 128}, {1, 64}, {0, 64}, {40000, 65536},
                      {0x200000, 0x200000}})
    EXPECT_EQ(Tbuf::entries_for(c.wanted), c.entries) << c.wanted;
  EXPECT_EQ(stop_message([] { Tbuf::entries_for(3000000); }),
            "Cannot allocate more than 2097152 entries for tracebuffer.\n");
}

TEST_F(Tbuf_test, LookupCountsBackFromTheNewestAcrossTheWrap)
{
  // 200 entries in 64 slots leave the numbers 136 to 199. Number 150 is therefore at index 199 -
  // 150 = 49, and 100 is gone.
  write(200);
  EXPECT_EQ(Tbuf::counter(), 200u);
  EXPECT_EQ(Tbuf::entries(), 64u);
  EXPECT_EQ(Tbuf::lookup(0)->number, 199u);
  EXPECT_EQ(Tbuf::lookup(63)->number, 200u - 64);
  EXPECT_EQ(Tbuf::lookup(64), nullptr);
  for (Mword i = 0; i < 64; ++i)
    EXPECT_EQ(Tbuf::index_of(Tbuf::lookup(i)), i);
  EXPECT_EQ(Tbuf::search_number(150), 49);
  EXPECT_EQ(Tbuf::search_number(100), -1);       // overwritten
  EXPECT_EQ(Tbuf::search_number(200), -1);       // not yet written
  EXPECT_EQ(Tbuf::search_number(~0U), -1);
}

TEST_F(Tbuf_test, ClearEmptiesTheRingAndNumbersStartAgain)
{
  // 70 is more than the 64 slots, so the ring has wrapped and every slot has been used before the
  // clear.
  write(70);
  Tbuf::clear();
  EXPECT_EQ(Tbuf::lookup(0), nullptr);
  EXPECT_TRUE(std::all_of(ring.begin(), ring.end(),
                          [](Tbuf_entry const &e) { return e.type == Tbuf_entry::Free; }));
  write(1);
  EXPECT_EQ(Tbuf::lookup(0)->number, 0u);
}

TEST_F(Tbuf_test, AnEntryBeingFilledIsNotCommitted)
{
  write(3);
  Tbuf_entry *e = Tbuf::new_entry();
  EXPECT_EQ(e->number, 3u + 1000);
  Unsigned32 number;
  bool committed = true;
  // Reading the entry succeeds although it is still being filled; the flag, not the return value,
  // tells the two states apart.
  ASSERT_TRUE(Tbuf::event(0, &number, nullptr, nullptr, nullptr, nullptr, &committed));
  EXPECT_EQ(number, 1003u);
  EXPECT_FALSE(committed);
  ASSERT_TRUE(Tbuf::event(1, &number, nullptr, nullptr, nullptr, nullptr, &committed));
  EXPECT_EQ(number, 2u);
  EXPECT_TRUE(committed);
  Tbuf::commit(e);
  ASSERT_TRUE(Tbuf::event(0, &number, nullptr, nullptr, nullptr, nullptr, &committed));
  EXPECT_TRUE(committed);
  // With the fourth entry committed the indices run from 0 to 3.
  EXPECT_FALSE(Tbuf::event(4, &number, nullptr, nullptr, nullptr, nullptr, &committed));
}

TEST_F(Tbuf_test, VisibleIndicesSkipHiddenEntries)
{
  write(10);
  // From the newest the numbers are 9 down to 0, and 8, 6, 4, 2, 0 stay visible as indices 0 to 4.
  filter([](Tbuf_entry const *e) { return e->payload[0] % 2; });   // odd numbers hidden
  EXPECT_EQ(Tbuf::lookup_visible(0)->number, 8u);
  EXPECT_EQ(Tbuf::lookup_visible(4)->number, 0u);
  EXPECT_EQ(Tbuf::lookup_visible(5), nullptr);
  EXPECT_EQ(Tbuf::visible_index_of(Tbuf::lookup(3)), 1u);           // number 6
  // A hidden one counts as the next newer visible one.
  EXPECT_EQ(Tbuf::visible_index_of(Tbuf::lookup(2)), 0u);           // number 7
  EXPECT_EQ(Tbuf::search_number(4), 2);
  // -2 means present but hidden, unlike the -1 for a number that is not in the ring.
  EXPECT_EQ(Tbuf::search_number(5), -2);
  Mword ctx, ip;
  EXPECT_TRUE(Tbuf::entry_context_ip(4, &ctx, &ip));
  EXPECT_FALSE(Tbuf::entry_context_ip(5, &ctx, &ip));
}

TEST_F(Tbuf_test, VisibleEntriesInAnyOrderAndAfterChanges)
{
  // Reads walk on from the last visible entry found; in every order, and
  // after new entries, a new filter or a clear, they find what a walk
  // from the newest finds.
  auto naive = [](Mword idx) -> Tbuf_entry * {
    for (Mword i = 0; Tbuf_entry *e = Tbuf::lookup(i); ++i)
      if (!e->hidden() && idx-- == 0)
        return e;
    return nullptr;
  };
  auto check = [&](std::vector<Mword> const &order) {
    for (Mword i : order)
      EXPECT_EQ(Tbuf::lookup_visible(i), naive(i)) << i;
  };
  write(100);
  filter([](Tbuf_entry const *e) { return e->payload[0] % 3 == 1; });
  // The ring holds 36 to 99, of which 21 are hidden. That leaves 43 visible, so the indices from
  // 64 up lie past the end and must give null.
  check({0, 1, 2, 30, 29, 31, 65, 66, 67, 5, 0, 70, 64});
  write(7);                                     // the ring wraps and moves on
  check({3, 2, 40, 0, 62, 66});
  // Of the numbers 43 to 106 the multiples of 5 stay, 45 to 105, which are 13 entries; index 12 is
  // the oldest and 13 is past the end.
  filter([](Tbuf_entry const *e) { return e->payload[0] % 5 != 0; });
  check({12, 0, 13, 11, 1, 14});
  filter([](Tbuf_entry const *) { return true; });
  check({0, 3});
  Tbuf::clear();
  EXPECT_EQ(Tbuf::lookup_visible(0), nullptr);
}

TEST_F(Tbuf_test, TimeDifferencesAreToTheOlderEntryOfTheSameCpu)
{
  write(1, 0);
  write(1, 1);
  write(1, 0);
  Tbuf::lookup(2)->tsc = 100;
  Tbuf::lookup(1)->tsc = 150;
  Tbuf::lookup(0)->tsc = 170;
  Signed64 d;
  // The entry of CPU 1 in between is skipped: 170 - 100 = 70, not 170 - 150 = 20.
  ASSERT_TRUE(Tbuf::diff_tsc(0, &d));
  EXPECT_EQ(d, 70);
  EXPECT_FALSE(Tbuf::diff_tsc(1, &d));                               // the only one of CPU 1
  EXPECT_FALSE(Tbuf::diff_tsc(3, &d));
}

TEST_F(Tbuf_test, CounterDifferencesWrapAndAnUnknownCounterFails)
{
  write(2);
  Tbuf::lookup(1)->pmc1 = 0xfffffff0;
  Tbuf::lookup(0)->pmc1 = 0x10;
  Tbuf::lookup(1)->pmc2 = 7;
  Tbuf::lookup(0)->pmc2 = 5;
  Signed32 d = 12345;
  // The difference is taken modulo 2^32: 0x10 - 0xfffffff0 is 0x20. The second counter shows that
  // a falling count, 7 to 5, comes out negative.
  ASSERT_TRUE(Tbuf::diff_counter(0, 0, &d));
  EXPECT_EQ(d, 0x20);
  ASSERT_TRUE(Tbuf::diff_counter(0, 1, &d));
  EXPECT_EQ(d, -2);
  d = 12345;
  EXPECT_FALSE(Tbuf::diff_counter(0, 2, &d));
  EXPECT_EQ(d, 12345);
  EXPECT_FALSE(Tbuf::diff_counter(1, 0, &d));                        // no older entry
}

Mword reader_0() { return 0x11; }
Mword reader_1() { return 0x22; }

TEST_F(Tbuf_test, NewEntriesReadTheInstalledCounterReaders)
{
  Tbuf::set_counter_reader(0, reader_0);
  Tbuf::set_counter_reader(1, reader_1);
  Tbuf::set_counter_reader(2, reader_0);                             // ignored
  Tbuf_entry *e = Tbuf::new_entry();
  EXPECT_EQ(e->pmc1, 0x11u);
  EXPECT_EQ(e->pmc2, 0x22u);
  Tbuf::set_counter_reader(1, nullptr);
  e = Tbuf::new_entry();
  EXPECT_EQ(e->pmc1, 0x11u);
  EXPECT_EQ(e->pmc2, 0u);
}

// Writers on several CPUs at once: every entry number is handed out once.
// In a ring that holds them all every entry is one writer's, whole; in a
// ring they wrap, a slot holds one of its numbers, committed.
TEST_F(Tbuf_test, RacingWritersNeverShareAnEntry)
{
  // The 12000 entries fit in the ring of 16384 and wrap the ring of 256 many times.
  enum : unsigned { Writers = 4, Per_writer = 3000, Total = Writers * Per_writer };
  for (Unsigned32 size : {Unsigned32(16384), Unsigned32(256)})
    {
      make(size);
      std::vector<std::thread> ws;
      for (unsigned w = 0; w < Writers; ++w)
        ws.emplace_back([w] {
          for (unsigned i = 0; i < Per_writer; ++i)
            {
              Tbuf_entry *e = Tbuf::new_entry();
              Unsigned32 const n = e->number - Tbuf_entry::Uncommitted;
              e->payload[0] = w;
              e->payload[1] = i;
              e->payload[2] = n;
              Tbuf::commit(e);
            }
        });
      for (std::thread &t : ws)
        t.join();

      ASSERT_EQ(Tbuf::counter(), unsigned(Total));
      std::set<std::pair<Mword, Mword>> seen;
      for (Mword i = 0; Tbuf_entry *e = Tbuf::lookup(i); ++i)
        {
          EXPECT_LT(e->number, unsigned(Total));
          // This also catches an entry left uncommitted: the offset of 1000 would move the number
          // to another slot, since 1000 & 255 is 232.
          EXPECT_EQ(e - Tbuf::buffer(), Smword(e->number & (size - 1)));
          // Payloads are compared only where no slot is used twice.
          if (size < Total)
            continue;
          EXPECT_EQ(e->number, Total - 1 - i);
          EXPECT_EQ(e->payload[2], e->number);
          EXPECT_LT(e->payload[0], unsigned(Writers));
          seen.insert({e->payload[0], e->payload[1]});
        }
      if (size >= Total)
        {
          // A lost or doubled pair of writer and step would make the set smaller than the total.
          EXPECT_EQ(seen.size(), size_t(Total));
        }
    }
}

}
