#include "slab_cache.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "proc.h"

namespace {

// Slabs from the C library, aligned to their size; records what the cache
// does with its blocks.
struct Test_cache : Slab_cache
{
  using Slab_cache::Slab_cache;

  std::vector<void *> got, given_back;
  bool fail = false;
  bool irqs_seen_off = false;
  // Plays another CPU that fills the lists while this one waits for a block.
  void (*meanwhile)(Test_cache *) = nullptr;

  void *block_alloc(unsigned long size) override
  {
    irqs_seen_off |= Proc::irqs_disabled();
    if (auto m = meanwhile)
      {
        meanwhile = nullptr;
        m(this);
      }
    if (fail)
      return nullptr;
    void *b = std::aligned_alloc(size, size);
    got.push_back(b);
    return b;
  }

  void block_free(void *block, unsigned long) override
  {
    irqs_seen_off |= Proc::irqs_disabled();
    given_back.push_back(block);
    std::free(block);
  }

  ~Test_cache() override
  {
    reap();
    // Blocks still in use by a test end with it.
    std::set<void *> gone(given_back.begin(), given_back.end());
    for (void *b : got)
      if (!gone.count(b))
        std::free(b);
  }

  void *block_of(void *e) const
  { return reinterpret_cast<void *>(reinterpret_cast<Address>(e) & ~(slab_size() - 1)); }
};

struct Slab : ::testing::Test
{
  void SetUp() override { Proc::fake.psr = 0; }
};

TEST_F(Slab, Geometry)
{
  struct { unsigned long size, align, min, max, elem, slab; unsigned num; } const cases[] = {
    {12, 4, 1024, 131072, 12, 1024, 84},
    {28, 4, 1024, 131072, 28, 1024, 36},
    {32, 32, 1024, 131072, 32, 1024, 31},
    {60, 4, 1024, 131072, 60, 1024, 16},
    {96, 8, 1024, 131072, 96, 1024, 10},
    {72, 4, 1024, 131072, 72, 1024, 14},
    {16, 4, 1024, 131072, 16, 1024, 63},
    {40, 4, 1024, 131072, 40, 1024, 25},
    {160, 16, 1024, 131072, 160, 2048, 12},
    {276, 4, 1024, 131072, 276, 4096, 14},
    {13, 4, 1024, 131072, 16, 1024, 63},      // rounded up to the alignment
    {2, 1, 1024, 131072, 4, 1024, 252},       // a free element holds a pointer
    {1000, 4, 1024, 2048, 1000, 2048, 2},     // the maximum stops the doubling
  };
  for (auto const &c : cases)
    {
      Test_cache t(c.size, c.align, "fixed size", c.min, c.max);
      EXPECT_EQ(t.elem_size(), c.elem) << c.size;
      EXPECT_EQ(t.slab_size(), c.slab) << c.size;
      EXPECT_EQ(t.elem_num(), c.num) << c.size;
    }
}

// The free list of a new slab starts at its highest element; a full slab
// makes way for the next one.
TEST_F(Slab, AllocFillsOneSlabAfterTheOther)
{
  Test_cache t(160, 16, "Irq", 1024, 131072);
  std::vector<char *> e;
  for (unsigned i = 0; i < 13; ++i)
    e.push_back(static_cast<char *>(t.alloc()));
  ASSERT_EQ(t.got.size(), 2u);
  char *first = static_cast<char *>(t.got[0]);
  for (unsigned i = 0; i < 12; ++i)
    EXPECT_EQ(e[i], first + (11 - i) * 160) << i;
  EXPECT_EQ(t.block_of(e[12]), t.got[1]);
  EXPECT_EQ(e[12], static_cast<char *>(t.got[1]) + 11 * 160);
  EXPECT_FALSE(t.irqs_seen_off);
  EXPECT_EQ(Proc::fake.psr, 0u);

  // A freed element of the full slab is the next one handed out.
  t.free(e[3]);
  EXPECT_EQ(t.alloc(), e[3]);
  EXPECT_EQ(t.got.size(), 2u);
}

TEST_F(Slab, TwoEmptySlabsAreKeptTheThirdGoesBack)
{
  Test_cache t(96, 8, "fixed size", 1024, 131072);
  std::vector<void *> e;
  for (unsigned i = 0; i < 30; ++i)
    e.push_back(t.alloc());
  ASSERT_EQ(t.got.size(), 3u);
  for (void *p : e)
    t.free(p);
  EXPECT_EQ(t.num_empty(), 2u);
  ASSERT_EQ(t.given_back.size(), 1u);
  EXPECT_EQ(t.given_back[0], t.block_of(e[29]));

  // Kept slabs serve before new blocks are taken.
  void *p = t.alloc();
  EXPECT_EQ(t.num_empty(), 1u);
  EXPECT_EQ(t.got.size(), 3u);
  t.free(p);
  EXPECT_FALSE(t.irqs_seen_off);
}

TEST_F(Slab, ReapGivesEveryEmptySlabBack)
{
  Test_cache t(12, 4, "fixed size", 1024, 131072);
  std::vector<void *> e;
  for (unsigned i = 0; i < 3 * 84; ++i)
    e.push_back(t.alloc());
  void *keep = e.back();
  e.pop_back();
  for (void *p : e)
    t.free(p);
  EXPECT_EQ(t.num_empty(), 2u);
  EXPECT_EQ(t.reap(), 2048u);
  EXPECT_EQ(t.num_empty(), 0u);
  EXPECT_EQ(t.given_back.size(), 2u);
  EXPECT_EQ(t.reap(), 0u);

  // The counter starts again: the next empty slab is kept.
  t.free(keep);
  EXPECT_EQ(t.num_empty(), 1u);
  EXPECT_EQ(t.given_back.size(), 2u);
  EXPECT_FALSE(t.irqs_seen_off);
  EXPECT_EQ(Proc::fake.psr, 0u);
}

// With one element per slab, a slab goes from full to empty at once.
TEST_F(Slab, SlabsOfOneElementAreReclaimable)
{
  Test_cache t(1000, 4, "big", 1024, 1024);
  ASSERT_EQ(t.elem_num(), 1u);
  void *p = t.alloc();
  t.free(p);
  EXPECT_EQ(t.num_empty(), 1u);
  EXPECT_EQ(t.alloc(), p);
  t.free(p);
  EXPECT_EQ(t.reap(), 1024u);
}

TEST_F(Slab, LoserOfTheRaceGivesItsBlockBack)
{
  Test_cache t(60, 4, "fixed size", 1024, 131072);
  static void *other;
  t.meanwhile = [](Test_cache *c) { other = c->alloc(); };
  void *mine = t.alloc();
  ASSERT_EQ(t.got.size(), 2u);
  // The other CPU's slab serves both; the block got second goes back.
  ASSERT_EQ(t.given_back.size(), 1u);
  EXPECT_EQ(t.given_back[0], t.got[1]);
  EXPECT_EQ(t.block_of(mine), t.got[0]);
  EXPECT_EQ(t.block_of(other), t.got[0]);
  EXPECT_NE(mine, other);
  t.free(mine);
  t.free(other);
}

TEST_F(Slab, NoBlockNoElement)
{
  Test_cache t(32, 32, "fixed size", 1024, 131072);
  t.fail = true;
  EXPECT_EQ(t.alloc(), nullptr);
  EXPECT_EQ(Proc::fake.psr, 0u);
  t.fail = false;
  void *p = t.alloc();
  EXPECT_NE(p, nullptr);
  t.free(p);
}

TEST_F(Slab, SecondReleaseStopsTheKernel)
{
  // The stop leaves the lock taken, so this cache is left behind.
  Test_cache *t = new Test_cache(32, 32, "fixed size", 1024, 131072);
  void *p = t->alloc();
  void *q = t->alloc();
  t->free(q);
  t->free(p);
  try
    {
      t->free(p);
      ADD_FAILURE() << "no stop";
    }
  catch (Kernel_stop const &e)
    {
      EXPECT_STREQ(e.what(), "assertion: _in_use");
    }
  Proc::fake.psr = 0;
}

TEST_F(Slab, Dump)
{
  Test_cache t(160, 16, "Irq", 1024, 131072);
  std::vector<void *> e;
  testing::internal::CaptureStdout();
  t.debug_dump();
  for (unsigned i = 0; i < 13; ++i)
    e.push_back(t.alloc());
  t.debug_dump();
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Irq: 2-KB slabs (elems per slab=12 0 full, 0 used, 0 empty = 0 total) = 0 KB,\n"
            "  0 elems (size=160)\n"
            "Irq: 2-KB slabs (elems per slab=12 1 full, 1 used, 0 empty = 2 total) = 4 KB,\n"
            "  13 elems (size=160), overhead = 2016 B (2016 B)  = 50% (50%) \n");
  for (void *p : e)
    t.free(p);
}

}
