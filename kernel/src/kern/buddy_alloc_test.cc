/*
 * Exercises Buddy_alloc on a small heap in test memory. SetUp hands over two 128 KB blocks unit by
 * unit, and expect_whole checks that exactly these two are free again, which shows that every
 * split has been merged back. Tests compare addresses as well as counts, because the place of a
 * block decides which buddy it has.
 */
#include "buddy_alloc.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "kernel_fakes.h"

namespace {

// Two 128 KB blocks of test memory, aligned like the kernel heap.
struct Buddy : ::testing::Test
{
  enum : unsigned long { Size = 2 * Buddy_alloc::Max_size };

  void *mem = std::aligned_alloc(Buddy_alloc::Max_size, Size);
  Address base = reinterpret_cast<Address>(mem);
  // Needs no initial value: init clears the map.
  Mword bits[Buddy_alloc::Free_map_words];
  Buddy_alloc b;

  void SetUp() override
  {
    b.init(base, bits);
    b.add_mem(mem, Size);
  }
  void TearDown() override { std::free(mem); }

  void expect_whole()
  {
    for (unsigned o = 0; o < Buddy_alloc::Max_order; ++o)
      EXPECT_EQ(b.free_blocks(o), 0u) << "order " << o;
    EXPECT_EQ(b.free_blocks(Buddy_alloc::Max_order), 2u);
  }
};

TEST_F(Buddy, UnitByUnitReleaseEndsInLargestBlocks)
{
  expect_whole();
  EXPECT_EQ(b.avail(), static_cast<unsigned long>(Size));
}

// Splitting leaves one upper half on every order below the block taken,
// and every block is aligned to its size.
TEST_F(Buddy, SplitKeepsTheUpperHalves)
{
  void *first = b.alloc(1024);
  Address const blk = reinterpret_cast<Address>(first);
  ASSERT_EQ(blk % Buddy_alloc::Max_size, 0u);
  auto at = [blk](Address off) { return reinterpret_cast<void *>(blk + off); };
  for (unsigned o = 0; o < Buddy_alloc::Max_order; ++o)
    EXPECT_EQ(b.free_blocks(o), 1u) << "order " << o;
  EXPECT_EQ(b.free_blocks(Buddy_alloc::Max_order), 1u);

  // The first split left a half of order o at offset 1024 << o, so each request of a matching size
  // gets the half at the offset equal to its size.
  EXPECT_EQ(b.alloc(1024), at(1024));
  EXPECT_EQ(b.alloc(2048), at(2048));
  EXPECT_EQ(b.alloc(16384), at(16384));
  EXPECT_EQ(b.alloc(8192), at(8192));
  EXPECT_EQ(b.avail(), Size - 1024 * (1 + 1 + 2 + 16 + 8));
}

TEST_F(Buddy, RunsOutAndRefusesOversizedRequests)
{
  // One byte above the largest block, refused although both blocks are free.
  EXPECT_EQ(b.alloc(131073), nullptr);
  void *x = b.alloc(131072);
  void *y = b.alloc(131072);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(b.alloc(1024), nullptr);
  b.free(x, 131072);
  b.free(y, 131072);
  expect_whole();
}

TEST_F(Buddy, FreeingTheLowerHalfOfAFreePairMerges)
{
  void *lo = b.alloc(1024);
  void *hi = b.alloc(1024);
  // Its buddy lo is still taken, so hi stays alone on order 0 until lo comes back.
  b.free(hi, 1024);
  EXPECT_EQ(b.free_blocks(0), 1u);
  b.free(lo, 1024);
  expect_whole();
}

TEST_F(Buddy, BuddyOfASmallerOrderDoesNotMerge)
{
  char *a = static_cast<char *>(b.alloc(1024));
  void *x = b.alloc(1024);     // a + 1 KB
  void *c = b.alloc(2048);     // a + 2 KB: its buddy is the pair at a
  ASSERT_EQ(x, a + 1024);
  ASSERT_EQ(c, a + 2048);
  b.free(a, 1024);             // free, but of order 0
  // At order 1 the buddy of c starts at a, whose map bit is set but whose order word says 0, so
  // nothing merges.
  b.free(c, 2048);
  EXPECT_EQ(b.free_blocks(0), 1u);
  EXPECT_EQ(b.free_blocks(1), 1u);

  b.free(x, 1024);             // now everything joins up again
  expect_whole();
}

TEST_F(Buddy, BadReleasesStopTheKernel)
{
  void *a = b.alloc(1024);
  b.alloc(1024);
  b.free(a, 1024);
  // The texts repeat the assertions in Buddy_alloc::free word for word, so a change to those
  // expressions must be made here too.
  struct { void *block; unsigned long size; char const *what; } const cases[] = {
    {a, 1024, "assertion: !_free_map[((unsigned long)block - _base) / Min_size]"},
    {reinterpret_cast<void *>(base - 1024), 1024, "assertion: (unsigned long)block >= _base"},
  };
  for (auto const &c : cases)
    {
      try
        {
          b.free(c.block, c.size);
          // Reached only when free returns instead of stopping the kernel.
          ADD_FAILURE() << c.what;
        }
      catch (Kernel_stop const &e)
        {
          EXPECT_STREQ(e.what(), c.what);
        }
    }
}

}
