/*
 * Exercises Region_list and Memory on small arrays of the tests' own. The Lists fixture provides
 * an empty list of eight slots without limits; the Limits tests set an address or size limit, and
 * the Memory test joins a RAM list with a list of used ranges. stop_of hands back the text of a
 * panic, so a test can go on after it.
 */
#include "region.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support_fake.h"

namespace {

struct Lists : ::testing::Test
{
  Region store[8];
  Region_list l;
  void SetUp() override { l.init(store, 8, "test"); }

  std::vector<std::pair<uint64_t, uint64_t>> ranges() const
  {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (Region *r = l.begin(); r < l.end(); ++r)
      v.emplace_back(r->begin(), r->end());
    return v;
  }
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(Lists, KeepsEntriesSorted)
{
  l.add(Region(0x5000, 0x5fff));
  l.add(Region(0x1000, 0x1fff));
  l.add(Region(0x3000, 0x3fff));
  l.add(Region(0x9000, 0x9fff));
  EXPECT_EQ(ranges(), (Ranges{{0x1000, 0x1fff}, {0x3000, 0x3fff}, {0x5000, 0x5fff}, {0x9000, 0x9fff}}));
  EXPECT_EQ(l.combined_size(), 0x4000u);
}

TEST_F(Lists, OverlapStopsUnlessAllowed)
{
  l.add(Region(0x1800, 0x27ff));
  // Both ranges hold 0x1800-0x1fff. The panic comes before the insertion, so the list still has
  // one entry for the second attempt.
  EXPECT_EQ(stop_of([&] { l.add(Region(0x1000, 0x1fff)); }), "region overlap");
  l.add(Region(0x1000, 0x1fff), true);
  EXPECT_EQ(l.size(), 2u);
}

TEST_F(Lists, DegenerateRegionsAreNotEntered)
{
  l.add(Region(0, 0));              // invalid: warned
  l.add(Region(0x4000, 0x4000));    // one byte: silently skipped
  EXPECT_EQ(l.size(), 0u);
  EXPECT_EQ(l.combined_size(), 0u);
}

TEST(Limits, AddressLimitDropsAndCuts)
{
  Region store[4];
  Region_list ram;
  ram.init(store, 4, "RAM", ~0ULL, 0xbd000000);
  ram.add(Region(0xc0000000, 0xcfffffff));          // wholly above
  ram.add(Region(0xbd000000, 0xbdffffff));          // begins at the limit
  ram.add(Region(0xb0000000, 0xbfffffff));          // straddles
  ASSERT_EQ(ram.size(), 1u);
  EXPECT_EQ(ram.begin()->end(), 0xbcffffffu);
}

TEST(Limits, SizeLimitDropsAndCuts)
{
  Region store[4];
  Region_list ram;
  ram.init(store, 4, "RAM", 64ULL << 20, 0xbd000000);
  ram.add(Region::start_size(0x40000000, 128 << 20));
  ram.add(Region::start_size(0x50000000, 64 << 20));
  // The first region, cut to 64 MB, uses up the limit, so the second is dropped whole.
  ASSERT_EQ(ram.size(), 1u);
  EXPECT_EQ(ram.begin()->size(), 64u << 20);
}

TEST(Limits, MaxmemOf4096MegabytesIsNotZero)
{
  Region store[4];
  Region_list ram;
  // 4096 << 20 is 2^32: held in 32 bits it would be 0, and add would drop the region, since 0
  // bytes in use already reach a limit of 0.
  ram.init(store, 4, "RAM", 4096ULL << 20, ~0ULL);
  ram.add(Region::start_size(0x40000000, 1ULL << 30));
  EXPECT_EQ(ram.size(), 1u);
}

TEST_F(Lists, Sub)
{
  l.add(Region(0x1000, 0x4fff));
  l.add(Region(0x6000, 0x6fff));
  EXPECT_TRUE(l.sub(Region(0x2000, 0x2fff)));           // middle: two entries
  EXPECT_EQ(ranges(), (Ranges{{0x1000, 0x1fff}, {0x3000, 0x4fff}, {0x6000, 0x6fff}}));
  // 0x4000-0x6fff touches two entries; sub needs one entry that contains the whole range and
  // otherwise changes nothing.
  EXPECT_FALSE(l.sub(Region(0x4000, 0x6fff)));          // spans two: nothing
  EXPECT_TRUE(l.sub(Region(0x1000, 0x17ff)));           // front
  EXPECT_TRUE(l.sub(Region(0x4800, 0x4fff)));           // back
  EXPECT_TRUE(l.sub(Region(0x6000, 0x6fff)));           // whole
  EXPECT_EQ(ranges(), (Ranges{{0x1800, 0x1fff}, {0x3000, 0x47ff}}));
}

TEST_F(Lists, OptimizeMergesAlikeNeighboursWithinAPage)
{
  static char const mod[] = ".Module";
  // Two arrays are distinct objects with distinct addresses, which two equal string literals need
  // not have.
  static char const other[] = ".Module";           // same text, another pointer
  l.add(Region(0x1000, 0x1fff, mod, Region::Boot, 7));
  l.add(Region(0x2800, 0x2fff, mod, Region::Boot, 7));   // gap below a page
  l.add(Region(0x3800, 0x4fff, mod, Region::Boot, 7));
  l.add(Region(0x6000, 0x6fff, mod, Region::Boot, 7));   // a whole page away
  l.add(Region(0x7000, 0x7fff, mod, Region::Boot, 6));   // other sub-type
  l.add(Region(0x8000, 0x8fff, other, Region::Boot, 6)); // other name pointer
  // 0x1fff rounds up to 0x2000 and 0x2800 down to 0x2000, so the first two join, gap included;
  // 0x4fff rounds up to 0x5000, short of 0x6000, so the fourth stays apart.
  l.optimize();
  EXPECT_EQ(ranges(), (Ranges{{0x1000, 0x4fff}, {0x6000, 0x6fff}, {0x7000, 0x7fff}, {0x8000, 0x8fff}}));
}

TEST_F(Lists, FullListOptimizesThenStops)
{
  static char const n[] = ".x";
  for (unsigned i = 0; i < 8; ++i)
    l.add(Region::start_size(0x1000 * (i + 1), 0x1000, n, Region::Boot));
  l.add(Region::start_size(0x100000, 0x1000));             // merging made room
  EXPECT_EQ(ranges(), (Ranges{{0x1000, 0x8fff}, {0x100000, 0x100fff}}));

  // Six more fill the list again. They lie 2 MB apart, so optimize finds nothing to merge and the
  // ninth entry stops.
  for (unsigned i = 0; i < 6; ++i)
    l.add(Region::start_size(0x200000 * (i + 1), 0x1000));
  EXPECT_EQ(stop_of([&] { l.add(Region::start_size(0x2000000, 0x1000)); }),
            "Bootstrap: add_nolimitcheck: Region overflow\n");
}

TEST_F(Lists, FindFree)
{
  l.add(Region(0x1000, 0x2fff));
  l.add(Region(0x5000, 0x5fff));
  Region search(0x0, 0x9fff);
  EXPECT_EQ(l.find_free(search, 0x1000, 12), 0u);          // 0 is a hit at 0...
  EXPECT_EQ(l.find_free(Region(0x800, 0x9fff), 0x2000, 12), 0x3000u);
  EXPECT_EQ(l.find_free(Region(0x800, 0x9fff), 0x3000, 12), 0x6000u);
  EXPECT_EQ(l.find_free(Region(0x800, 0x9fff), 0x5000, 12), 0u);
  // On 16 KB boundaries 0x4000 runs into 0x5000-0x5fff; the next boundary behind that is 0x8000.
  EXPECT_EQ(l.find_free(Region(0x800, 0x9fff), 0x2000, 14), 0x8000u);
  EXPECT_EQ(l.find_free_rev(Region(0x800, 0x9fff), 0x1000, 12), 0x9000u);
  EXPECT_EQ(l.find_free_rev(Region(0x800, 0x5fff), 0x2000, 12), 0x3000u);
  // Backwards, 0x2000 hits the first entry, and the 0x1000 bytes below it are fewer than the
  // 0x3000 asked for.
  EXPECT_EQ(l.find_free_rev(Region(0x800, 0x4fff), 0x3000, 12), 0u);
}

TEST(Memory, FindFreeRamNeverAnswersBelow8)
{
  Region rs[4], ms[4];
  Region_list ram_list, used;
  ram_list.init(ms, 4, "RAM");
  used.init(rs, 4, "regions");
  ram_list.add(Region(0x0, 0xffff));
  ram_list.add(Region(0x40000, 0x4ffff));
  used.add(Region(0x40000, 0x40fff));
  Memory m(&ram_list, &used);
  // With an align of 0 the lower bound of 8 is itself the answer; with 12 it rounds up to 0x1000.
  EXPECT_EQ(m.find_free_ram(0x1000, 0, ~0ULL, 0), 8u);
  EXPECT_EQ(m.find_free_ram(0x1000, 0, ~0ULL, 12), 0x1000u);
  EXPECT_EQ(m.find_free_ram(0x10000, 0, ~0ULL, 12), 0u);        // no gap that large
  EXPECT_EQ(m.find_free_ram(0x8000, 0, ~0ULL, 12), 0x1000u);
  EXPECT_EQ(m.find_free_ram(0x8000, 0x20000, ~0ULL, 12), 0x41000u);
  EXPECT_EQ(m.find_free_ram(0x1000, 0x20000, 0x40fff, 12), 0u);
  EXPECT_EQ(m.find_free_ram_rev(0x1000), 0x4f000u);
  EXPECT_EQ(m.find_free_ram_rev(0x1000, 0, 0x3ffff), 0xf000u);
}

}
