/*
 * Ranges of one arena are handed to the allocator with free() and taken back with alloc() or
 * alloc_max(), and the resulting free list is compared with an expected one. blocks() reads that
 * list by parsing the allocator's dump, so the tests depend on its text format. The last test runs
 * random operations against a byte map that tells which bytes are in use.
 */
#include <stdlib.h>

#include <map>
#include <random>
#include <vector>

#include "page_alloc.h"
#include "test_env.h"

namespace {

// An arena at a 64 KB boundary: offsets below stand for addresses.
struct Arena
{
  // The boundary makes an offset as aligned as its address for alignments up to 64 KB. The tests
  // declare the arena before the allocator, so the memory outlives the list kept in it.
  enum : size_t { Size = 1 << 20 };
  char *base = static_cast<char *>(aligned_alloc(1 << 16, Size));
  ~Arena() { ::free(base); }
  void *at(uintptr_t off) const { return base + off; }
  uintptr_t off(void *p) const { return static_cast<char *>(p) - base; }
};

// The free blocks as {offset, size}, read back through allocations of
// everything: alloc_max over the whole arena finds the largest first,
// so the list is walked through dump instead.
std::vector<std::pair<uintptr_t, size_t>> blocks(Kiv::Page_alloc &a, Arena const &ar)
{
  // The dump goes through a debug stream, so the mask has to let it pass; it stays that way
  // afterwards.
  Kiv::debug_mask = ~0U;
  std::string const out = Unit::output_of([&] { a.dump(Kiv::info); });
  std::vector<std::pair<uintptr_t, size_t>> r;
  char const *p = out.c_str();
  void *s, *e;
  while (sscanf(p, "KIV: %p - %p", &s, &e) == 2)
    {
      // The printed end is the last byte of the block, hence the one added: 0x1008 to 0x1fff is
      // 0xff8 bytes.
      r.push_back({ar.off(s), size_t(static_cast<char *>(e) - static_cast<char *>(s)) + 1});
      p = strchr(p, '\n') + 1;
    }
  return r;
}

using Blocks = std::vector<std::pair<uintptr_t, size_t>>;

TEST(PageAlloc, FirstFitCutsAroundTheAlignedPart)
{
  Arena ar;
  Kiv::Page_alloc a;
  // The block reaches from 0x1008 to 0x4008. Cutting 0x2000 to 0x3000 out of it leaves 0xff8 bytes
  // in front and 0x1008 behind.
  a.free(ar.at(0x1008), 0x3000);
  EXPECT_EQ(ar.off(a.alloc(4096, 4096)), 0x2000U);
  EXPECT_EQ(blocks(a, ar), (Blocks{{0x1008, 0xff8}, {0x3000, 0x1008}}));

  void *p = a.alloc(1, 0);
  EXPECT_EQ(ar.off(p), 0x1008U);
  // One byte costs 8, the smallest unit. The 0x1ff8 bytes left are in two pieces, so 0x2000 cannot
  // be met.
  EXPECT_EQ(a.avail(), 0xff8U - 8 + 0x1008);
  EXPECT_EQ(a.alloc(0x2000, 8), nullptr);
}

TEST(PageAlloc, FreeMergesNeighbours)
{
  Arena ar;
  // The orders cover joining at the end of a block, at its start, and on both sides when the gap
  // at 0x2000 is closed last.
  struct { uintptr_t a, b, c; } const orders[] = {
    {0x1000, 0x2000, 0x3000}, {0x3000, 0x1000, 0x2000}, {0x2000, 0x3000, 0x1000},
  };
  for (auto const &o : orders)
    {
      Kiv::Page_alloc a;
      for (uintptr_t x : {o.a, o.b, o.c})
        a.free(ar.at(x), 0x1000);
      EXPECT_EQ(blocks(a, ar), (Blocks{{0x1000, 0x3000}}));
    }
}

TEST(PageAlloc, InitialFreeRoundsRawMemory)
{
  Arena ar;
  Kiv::Page_alloc a;
  // Raw memory is trimmed inwards to multiples of 8: 0x1003 to 0x2003 becomes 0x1008 to 0x2000.
  // The six bytes at 0x3001 shrink to nothing.
  a.free(ar.at(0x1003), 0x1000, true);
  EXPECT_EQ(blocks(a, ar), (Blocks{{0x1008, 0xff8}}));
  a.free(ar.at(0x3001), 6, true);       // no room for a list node
  a.free(ar.at(0x4000), 0);
  EXPECT_EQ(blocks(a, ar), (Blocks{{0x1008, 0xff8}}));
}

TEST(PageAlloc, AllocMax)
{
  Arena ar;
  Kiv::Page_alloc a;
  a.free(ar.at(0x1000), 0x3000);
  a.free(ar.at(0x10000), 0x8000);
  size_t max = 0x1000;
  // The upper limit is below the minimum, so the call fails although both blocks are large enough.
  EXPECT_EQ(a.alloc_max(0x2000, max, 0, 0x1000), nullptr);
  max = 0x20000;
  // The largest block wins over the first one that fits, and max returns the size obtained.
  void *p = a.alloc_max(0x1000, max, 0x1000, 0x1000);
  EXPECT_EQ(ar.off(p), 0x10000U);
  EXPECT_EQ(max, 0x8000U);
  max = 0x2000;
  // Alignment moves the start from 0x1000 to 0x2000, and the 0x2000 bytes from there to the
  // block's end are taken. The skipped part stays free.
  EXPECT_EQ(ar.off(a.alloc_max(0x1000, max, 0x2000, 0x1000)), 0x2000U);
  EXPECT_EQ(max, 0x2000U);
  EXPECT_EQ(blocks(a, ar), (Blocks{{0x1000, 0x1000}}));
}

// Random allocations and frees against a byte map of the arena.
TEST(PageAlloc, RandomAgainstModel)
{
  Arena ar;
  Kiv::Page_alloc a;
  // Bytes count as used until they are given to the allocator, so the first 0x100, which it never
  // gets, would show up as an error if handed out.
  std::vector<char> used(Arena::Size, 1);
  a.free(ar.at(0x100), Arena::Size - 0x100);
  std::fill(used.begin() + 0x100, used.end(), 0);
  std::map<uintptr_t, size_t> live;
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(17);
  for (int step = 0; step < 4000; ++step)
    {
      // About two steps in three allocate, so the arena fills up and failed requests occur as
      // well.
      if (live.empty() || rng() % 3)
        {
          size_t const size = 1 + rng() % (rng() % 4 ? 300 : 20000);
          size_t const align = size_t(1) << (rng() % 14);
          void *p;
          // Sizes are rounded up to 8, so 13 bytes occupy 16. The model marks the rounded size,
          // and the same size is passed to free() later.
          size_t got = (size + 7) & ~size_t(7);
          if (rng() % 5 == 0)
            {
              size_t const min = got;
              // The limit is one to eight times the minimum; alloc_max() replaces it with the size
              // obtained.
              got = min * (1 + rng() % 8);
              p = a.alloc_max(min, got, align, 8);
              if (p)
                {
                  ASSERT_GE(got, min);
                }
            }
          else
            p = a.alloc(size, align);
          if (!p)
            continue;
          uintptr_t const o = ar.off(p);
          // Even a smaller requested alignment yields a multiple of 8.
          ASSERT_EQ(o % (align < 8 ? 8 : align), 0U);
          for (size_t i = 0; i < got; ++i)
            ASSERT_FALSE(used[o + i]) << "overlap at " << o + i;
          std::fill(used.begin() + o, used.begin() + o + got, 1);
          live[o] = got;
        }
      else
        {
          auto it = live.begin();
          std::advance(it, rng() % live.size());
          a.free(ar.at(it->first), it->second);
          std::fill(used.begin() + it->first, used.begin() + it->first + it->second, 0);
          live.erase(it);
        }
      if (step % 200 == 0)
        {
          // The list is sorted, merged and covers exactly the free bytes.
          Blocks const b = blocks(a, ar);
          size_t free_bytes = 0;
          for (size_t i = 0; i < b.size(); ++i)
            {
              if (i)
                {
                  // The comparison is strict: two blocks that touch should have been merged into
                  // one.
                  ASSERT_LT(b[i - 1].first + b[i - 1].second, b[i].first);
                }
              for (size_t k = 0; k < b[i].second; ++k)
                ASSERT_FALSE(used[b[i].first + k]);
              free_bytes += b[i].second;
            }
          // No listed byte is in use, as checked above, so equal totals mean that no free byte is
          // missing from the list.
          ASSERT_EQ(free_bytes, size_t(std::count(used.begin(), used.end(), 0)));
          ASSERT_EQ(a.avail(), free_bytes);
        }
    }
}

}
