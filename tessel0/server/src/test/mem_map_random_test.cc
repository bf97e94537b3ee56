// The memory map against a page-by-page model over random operations. All
// ranges have kind 7, so that every node is a maximal run of pages of one
// owner: the map's ranges must equal the model's runs after every step.

#include <random>

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

typedef Mem_map::Range R;

// 128 pages are 0x80000 bytes, so the window at 0xfff80000 ends exactly at 0xffffffff.
enum : unsigned { Pages = 128 };
enum : uint32_t { Kind = 7, Absent = ~0U };

// The reference for the comparison: one owner entry per page of the window, 0 for free memory and
// Absent for a page the map does not hold.
struct Model
{
  explicit Model(uint32_t base) : base(base) { std::fill(std::begin(owner), std::end(owner), Absent); }

  uint32_t addr(unsigned i) const { return base + i * 0x1000; }

  // Maximal runs of present pages of one owner.
  std::vector<R> runs() const
  {
    std::vector<R> v;
    for (unsigned i = 0; i < Pages;)
      {
        if (owner[i] == Absent)
          {
            ++i;
            continue;
          }
        unsigned j = i;
        while (j + 1 < Pages && owner[j + 1] == owner[i])
          ++j;
        // Owner 4 on pages 3 to 5 gives the range base + 0x3000 to base + 0x5fff, with the 4 in
        // the low bits of its start.
        v.push_back(R{addr(i) | owner[i], addr(j) + 0xfff, Kind});
        i = j + 1;
      }
    return v;
  }

  // Pages given to Owner_reserved are expected to vanish from the map, hence Absent.
  void set(unsigned first, unsigned n, uint32_t o)
  {
    for (unsigned i = first; i < first + n; ++i)
      owner[i] = o == Mem_map::Owner_reserved ? Absent : o;
  }

  // Rebuilds the model from the map itself, for the case where a refused operation may have
  // changed part of its range.
  void load(Mem_map const &m)
  {
    std::fill(std::begin(owner), std::end(owner), Absent);
    m.for_each([&](R const &r) {
      // The counter is 64 bits wide because a 32-bit one would wrap to 0 after a range ending at
      // 0xffffffff and never leave the loop.
      for (uint64_t a = r.start_page(); a <= r.end; a += 0x1000)
        owner[(a - base) >> 12] = r.owner();
      return true;
    });
  }

  uint32_t base;
  uint32_t owner[Pages];
};

// The parameter is the window's base and also seeds the generator, so a failing step can be
// reproduced.
struct Random_ops : ::testing::TestWithParam<uint32_t>
{
  Maps_env env{2};
  Mem_map &m = env.ram;
  Model model{GetParam()};
  std::mt19937 rnd{GetParam() ^ 0x5eed};

  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rnd); }
  uint32_t any_owner() { uint32_t const o[] = {0, 2, 4, 12}; return o[pick(4)]; }
  uint32_t client() { return pick(2) ? 4 : 12; }

  void check(char const *op, int step)
  {
    SCOPED_TRACE(std::string(op) + " at step " + std::to_string(step));
    std::vector<R> const want = model.runs();
    ASSERT_EQ(ranges(m), want);
    avl_check(m.root());
    // One node per run: a node leaked or freed too early shows up here even when the ranges agree.
    ASSERT_EQ(env.slab.nodes_in_use(), want.size());
  }
};

TEST_P(Random_ops, AgreeWithThePageModel)
{
  unsigned done[6] = {}, nodes_max = 0;
  for (int step = 0; step < 3000; ++step)
    {
      unsigned const first = pick(Pages);
      // One to 16 pages, clipped at the window's end: first = 120 allows at most 8.
      unsigned const n = 1 + pick(std::min(16u, Pages - first));
      R r{model.addr(first), model.addr(first + n - 1) + 0xfff, Kind};
      char const *op = "";

      bool any_present = false, foreign = false;
      uint32_t const o = any_owner();
      for (unsigned i = first; i < first + n; ++i)
        {
          any_present |= model.owner[i] != Absent;
          // A present page that is neither free nor the target owner's; a single one makes
          // set_range() fail.
          foreign |= model.owner[i] != Absent && model.owner[i] != 0 && model.owner[i] != o;
        }

      unsigned const kind_of_op = pick(6);
      std::vector<R> const before = ranges(m);
      switch (kind_of_op)
        {
        case 0:
          op = "insert";
          if (pick(4))
            {
              // Mostly into a gap, so that inserts succeed too.
              std::vector<unsigned> gaps;
              for (unsigned i = 0; i < Pages; ++i)
                if (model.owner[i] == Absent)
                  gaps.push_back(i);
              if (gaps.empty())
                break;
              unsigned const g = gaps[pick(gaps.size())];
              unsigned len = 1;
              // Measures the gap from g, up to 8 pages; the next pick then takes a random part of
              // it, so the insert cannot collide.
              while (g + len < Pages && model.owner[g + len] == Absent && len < 8)
                ++len;
              len = 1 + pick(len);
              r = R{model.addr(g), model.addr(g + len - 1) + 0xfff, Kind};
              uint32_t const owners[] = {0, 4, 12};
              r.start |= owners[pick(3)];
              ASSERT_TRUE(m.insert(r));
              model.set(g, len, r.owner());
              break;
            }
          r.start |= o;
          // The remaining quarter uses the arbitrary range and must be refused as soon as one page
          // in it is present.
          ASSERT_EQ(m.insert(r), !any_present);
          if (!any_present)
            model.set(first, n, o);
          break;
        case 1:
          {
            op = "set_range";
            r.start |= o;
            bool const ok = m.set_range(r);
            ASSERT_EQ(ok, !foreign);
            if (ok)
              model.set(first, n, o);
            else
              {
                // What changed lies in the range and became the target,
                // or was dropped on the way (start-up stops on a failure).
                Model before = model;
                model.load(m);
                for (unsigned i = 0; i < Pages; ++i)
                  if (model.owner[i] != before.owner[i])
                    {
                      ASSERT_TRUE(i >= first && i < first + n) << i;
                      ASSERT_TRUE(model.owner[i] == Absent || model.owner[i] == o) << i;
                    }
              }
            break;
          }
        case 2:
          {
            op = "claim";
            uint32_t const c = client(), p = model.owner[first];
            uint32_t kind = 0;
            // Gives 4 to 7, all covered by kind 7, so ownership alone decides whether the claim
            // succeeds.
            uint32_t const wanted = 4 | pick(4);
            bool const ok = p != Absent && (p == 0 || p == c);
            ASSERT_EQ(m.claim(R{model.addr(first) | c, model.addr(first) + 0xfff, wanted}, &kind), ok);
            if (ok)
              {
                ASSERT_EQ(kind, Kind);
                model.set(first, 1, c);
              }
            break;
          }
        case 3:
          {
            op = "alloc_range";
            uint32_t const c = client(), p = model.owner[first];
            // The range must belong wholly to one owner, either free or this client; a mix of free
            // and own pages is refused.
            bool ok = p == 0 || p == c;
            for (unsigned i = first; i < first + n; ++i)
              ok &= model.owner[i] == p;
            r.start |= c;
            ASSERT_EQ(m.alloc_range(r), ok ? r.start_page() : ~0U);
            if (ok)
              model.set(first, n, c);
            break;
          }
        case 4:
          {
            op = "alloc_any";
            uint32_t const c = client(), size = 0x1000U << pick(4);
            uint32_t want = ~0U;
            // Runs come in address order, so the first fit is the lowest one, which alloc_any()
            // must return.
            for (R const &run : model.runs())
              {
                if (run.owner())
                  continue;
                uint64_t const a = (uint64_t(run.start_page()) + size - 1) & ~uint64_t(size - 1);
                // run.end is inclusive, hence size - 1: a free run from 0x3000 to 0x7fff with size
                // 0x4000 aligns to 0x4000 and just fits, since 0x7fff - 0x4000 is 0x3fff.
                if (a < run.end && run.end - a >= size - 1)
                  {
                    want = uint32_t(a);
                    break;
                  }
              }
            ASSERT_EQ(m.alloc_any(size, c), want);
            if (want != ~0U)
              model.set((want - model.base) >> 12, size >> 12, c);
            break;
          }
        default:
          {
            op = "add_free";
            // Whole runs that the range touches become free with it.
            unsigned lo = first, hi = first + n - 1;
            // If pages 2 to 6 belong to client 4, freeing pages 4 and 5 widens to lo = 2 and hi =
            // 6.
            while (lo > 0 && model.owner[lo] != Absent && model.owner[lo - 1] == model.owner[lo])
              --lo;
            while (hi + 1 < Pages && model.owner[hi] != Absent && model.owner[hi + 1] == model.owner[hi])
              ++hi;
            ASSERT_TRUE(m.add_free(r));
            model.set(lo, hi - lo + 1, 0);
            break;
          }
        }
      check(op, step);
      // A fatal assertion inside check() leaves that function alone, so the test has to stop
      // itself here.
      if (HasFatalFailure())
        return;
      // Counts steps that really altered the map; refused or idle ones do not help reach the
      // minimum below.
      done[kind_of_op] += ranges(m) != before;
      nodes_max = std::max(nodes_max, env.slab.nodes_in_use());
    }
  // Every operation changed the map many times, over trees of some depth.
  for (unsigned i = 0; i < 6; ++i)
    EXPECT_GT(done[i], 50u) << "operation " << i;
  // Guards the test itself: with few nodes the tree would stay too shallow to exercise
  // rebalancing.
  EXPECT_GT(nodes_max, 20u);
}

// The window at the bottom, in the middle and at the top of the space.
INSTANTIATE_TEST_SUITE_P(Windows, Random_ops,
                         ::testing::Values(0x0u, 0x40000000u, 0x7ff80000u, 0xfff80000u));

}
