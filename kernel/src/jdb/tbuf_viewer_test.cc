#include "tbuf_viewer.h"

#include <string.h>

#include <string>
#include <vector>

#include "jdb_env.h"
#include "string_buffer.h"
#include "tbuf.h"

namespace {

// A ring of the test's own with text entries, newest first as indices
// count; the viewer's state back to its start afterwards.
struct Viewer_test : Jdb_env::Test
{
  std::vector<Tbuf_entry> ring = std::vector<Tbuf_entry>(64);
  Tbuf_status status{};

  struct Fields { char const *text; Unsigned64 tsc; Unsigned32 kclock, pmc1, pmc2; Unsigned8 cpu; };

  void SetUp() override
  {
    Jdb_env::Test::SetUp();
    Tbuf::setup(ring.data(), Unsigned32(ring.size()), &status);
  }

  void TearDown() override
  {
    Mword v;
    Tbuf_viewer::apply_filter("", &v);
    for (Unsigned32 &m : Tbuf_viewer::marks)
      m = Tbuf_viewer::None;
    Jdb_env::Test::TearDown();
  }

  // Oldest first.
  void write(std::vector<Fields> const &es)
  {
    for (Fields const &f : es)
      {
        Tbuf_entry *e = Tbuf::new_entry();
        e->type = Tbuf_entry::Text;
        e->cpu = f.cpu;
        e->tsc = f.tsc;
        e->kclock = f.kclock;
        e->pmc1 = f.pmc1;
        e->pmc2 = f.pmc2;
        strncpy(reinterpret_cast<char *>(e->payload), f.text, sizeof(e->payload) - 1);
        Tbuf::commit(e);
      }
  }

  static std::string column(Mword idx, Mword ref, unsigned mode, unsigned tf)
  {
    char buf[32];
    String_buffer b(buf, sizeof(buf));
    Tbuf_viewer::column(&b, idx, ref, mode, tf);
    return buf;
  }

  static std::vector<std::string> visible_texts()
  {
    std::vector<std::string> t;
    for (Mword i = 0; Tbuf_entry const *e = Tbuf::lookup_visible(i); ++i)
      t.push_back(reinterpret_cast<char const *>(e->payload));
    return t;
  }
};

TEST_F(Viewer_test, ColumnsByModeAndTimeFormat)
{
  // Entry 0 (newest) against the reference 2 and the older entries: the
  // time stamp against the older entry of the same CPU, the counters
  // against the next older entry of any.
  write({{"old", 0x1000, 100, 50, 1, 0}, {"other cpu", 0x1200, 150, 4, 3, 1},
         {"new", 0x1500, 300, 10, 5, 0}});
  using V = Tbuf_viewer;
  struct Case { unsigned mode, tf; Mword idx; char const *text; };
  Case const cases[] = {
    {V::Index, V::Hex, 0, "           2"},
    {V::Tsc_diff, V::Hex, 0, "000000000500"},
    {V::Tsc_diff, V::Dec, 0, "        1280"},
    {V::Tsc_diff, V::Dec, 2, "           0"},       // no older entry
    {V::Tsc_rel, V::Hex, 0, "+00000000500"},
    {V::Tsc_rel, V::Dec, 0, "       +1280"},
    {V::Tsc_rel, V::Dec, 2, "           0"},       // the reference itself
    {V::Tsc_start, V::Dec, 0, "       +5376"},
    {V::Kclock_rel, V::Time, 0, "        +200"},
    {V::Kclock_rel, V::Hex, 0, "+000000000c8"},
    {V::Kclock_rel, V::Hex, 2, "           0"},
    {V::Kclock_rel, V::Time, 1, "         +50"},
    {V::Kclock, V::Hex, 0, "00000000012c"},
    {V::Kclock, V::Time, 0, "         300"},
    {V::Pmc1_diff, V::Time, 0, "           6"},
    {V::Pmc2_diff, V::Time, 0, "           2"},
    {V::Pmc1_diff, V::Time, 1, "          46"},       // 4 - 50, without its sign
    {V::Pmc1_rel, V::Hex, 0, "         -40"},
    {V::Pmc2_rel, V::Dec, 0, "          +4"},
  };
  for (Case const &c : cases)
    EXPECT_EQ(column(c.idx, 2, c.mode, c.tf), c.text)
      << V::mode_name(c.mode) << " format " << c.tf << " entry " << c.idx;
}

TEST_F(Viewer_test, FilterHidesWhatNeitherMatchesNorHoldsTheText)
{
  write({{"alpha", 0, 0, 0, 0, 0}, {"beta", 0, 0, 0, 0, 0}, {"alphabet", 0, 0, 0, 0, 0},
         {"[x]", 0, 0, 0, 0, 0}});
  Mword v = 0;
  ASSERT_TRUE(Tbuf_viewer::apply_filter("al.h", &v));
  EXPECT_EQ(v, 2u);
  EXPECT_TRUE(Tbuf::filter_enabled());
  EXPECT_EQ(visible_texts(), (std::vector<std::string>{"alphabet", "alpha"}));
  // A text that is no expression it matches is still found as text.
  ASSERT_TRUE(Tbuf_viewer::apply_filter("\"[x]\"", &v));
  EXPECT_EQ(visible_texts(), (std::vector<std::string>{"[x]"}));

  // An expression that does not compile changes nothing.
  EXPECT_FALSE(Tbuf_viewer::apply_filter("beta(", &v));
  EXPECT_EQ(visible_texts(), (std::vector<std::string>{"[x]"}));
  ASSERT_TRUE(Tbuf_viewer::apply_filter("", &v));
  EXPECT_EQ(v, 4u);
  EXPECT_FALSE(Tbuf::filter_enabled());
  EXPECT_EQ(visible_texts().size(), 4u);
}

TEST_F(Viewer_test, SearchFindsTheNextVisibleMatchInEitherDirection)
{
  write({{"one", 0, 0, 0, 0, 0}, {"two", 0, 0, 0, 0, 0}, {"one", 0, 0, 0, 0, 0},
         {"three", 0, 0, 0, 0, 0}, {"one", 0, 0, 0, 0, 0}});
  // Indices: 0 "one", 1 "three", 2 "one", 3 "two", 4 "one".
  EXPECT_EQ(Tbuf_viewer::search_entries(0, "one", 0), 2);
  EXPECT_EQ(Tbuf_viewer::search_entries(2, "one", 0), 4);
  EXPECT_EQ(Tbuf_viewer::search_entries(4, "one", 1), 2);
  output();
  EXPECT_EQ(Tbuf_viewer::search_entries(4, "one", 0), -1);
  EXPECT_NE(output().find("=== End of tracebuffer reached! ==="), std::string::npos);
  EXPECT_EQ(Tbuf_viewer::search_entries(0, "one", 1), -1);
  EXPECT_NE(output().find("=== Begin of tracebuffer reached! ==="), std::string::npos);
  EXPECT_EQ(Tbuf_viewer::search_entries(0, "(", 0), -1);
  EXPECT_NE(output().find("=== Error in regular expression! ==="), std::string::npos);

  // Under a filter the indices are visible ones, and the search ends at the
  // last visible entry.
  Mword v;
  ASSERT_TRUE(Tbuf_viewer::apply_filter("t", &v));
  EXPECT_EQ(Tbuf_viewer::search_entries(0, "two", 0), 1);
  EXPECT_EQ(Tbuf_viewer::search_entries(1, "t", 0), -1);
}

TEST_F(Viewer_test, JumpsKeepTheCursorInTheWindowOrMoveTheWindow)
{
  using W = Tbuf_viewer::Window;
  struct Case { Mword i; W from; unsigned rows; Mword max_top; W to; };
  Case const cases[] = {
    {5, {3, 0}, 5, 100, {3, 2}},      // in the window: only the cursor moves
    {7, {3, 1}, 5, 100, {3, 4}},
    {2, {10, 0}, 5, 100, {0, 2}},     // near the newest entry
    {20, {0, 0}, 5, 100, {16, 4}},    // the entry in row 4
    {25, {0, 0}, 21, 9, {9, 16}},     // as far as the window goes
    {5, {0, 0}, 2, 4, {4, 1}},        // a window of two rows
  };
  for (Case const &c : cases)
    {
      W const w = Tbuf_viewer::jump(c.i, c.from, c.rows, c.max_top);
      EXPECT_EQ(w.top, c.to.top) << "jump to " << c.i;
      EXPECT_EQ(w.cursor, c.to.cursor) << "jump to " << c.i;
    }
}

TEST_F(Viewer_test, DetailedLinesCarryTheMarkOfTheirEntry)
{
  write({{"first", 0, 7, 0, 0, 0}, {"second", 0, 8, 0, 0, 0}});
  Tbuf_viewer::marks[3] = 0;
  Tbuf_viewer::marks[5] = 0;
  output();
  Tbuf_viewer::show_events(0, 0, 10, Tbuf_viewer::Index, Tbuf_viewer::Hex, true);
  std::string const out = output();
  // The first mark that holds the number shows; the oldest entry is last.
  size_t const second = out.find("            1.  0 ke:");
  size_t const first = out.find("M3          0.  0 ke:");
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_LT(second, first);
  EXPECT_NE(out.find("kclk=7\n"), std::string::npos);
  EXPECT_EQ(Tbuf_viewer::mark_of(0), 3);
  EXPECT_EQ(Tbuf_viewer::mark_of(1), -1);
}

}
