// Quota arithmetic and the heap container that charges its pages.

#include <vector>

#include "q_alloc.h"
#include "quota_allocator.h"
#include "test_env.h"

namespace {

TEST(Quota, Charges)
{
  // Each row charges used first and then s against limit. In the wrap row 100 + 0xfffffff0 is 0x54
  // in 32 bits, which a check on the plain sum would take as under 8192; with the full-width limit
  // 0x1000 + 0xfffff000 sums to 0 in the same way and must still fail.
  struct { uint32_t limit, used, s; bool ok; } const cases[] = {
    {0, 0, 0xffffffff, true},            // no bound, still counted
    {8192, 0, 8192, true},
    {8192, 4096, 4096, true},
    {8192, 4096, 4097, false},
    {8192, 0, 8193, false},
    {8192, 8192, 1, false},
    {8192, 100, 0xfffffff0, false},      // no wrap around the limit
    {0xffffffff, 0, 0xfffff000, true},   // the root's "no limit"
    {0xffffffff, 0x1000, 0xfffff000, false},
  };
  for (auto const &c : cases)
    {
      Kiv::Quota q(c.limit);
      if (c.used)
        {
          ASSERT_TRUE(q.alloc(c.used));
        }
      EXPECT_EQ(q.alloc(c.s), c.ok) << c.limit << " " << c.used << " " << c.s;
      EXPECT_EQ(q.used(), c.ok ? c.used + c.s : c.used) << "a failed charge changes nothing";
    }
  Kiv::Quota q(100);
  ASSERT_TRUE(q.alloc(60));
  q.free(60);
  EXPECT_EQ(q.used(), 0U);
  // Giving back more than was charged trips the assertion in free; the statement runs in a child
  // process, so q itself stays as it was.
  EXPECT_DEATH(q.free(1), "s <= _used");
}

TEST(QAlloc, PagesAreCharged)
{
  Unit::seed_page_alloc();
  Kiv::Q_alloc c(8192);
  size_t const free_before = Kiv::Page_alloc::instance().avail();
  void *a = c.alloc(1024, 8), *b = c.alloc(1024, 8), *d = c.alloc(1024, 8);
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(c.quota().used(), 4096U) << "three 1 KB slots in one page";
  // A new slot size takes a page of its own, which brings the charge to the whole 8192; the
  // 16-byte request below would need a third.
  void *e = c.alloc(512, 8);
  ASSERT_TRUE(e);
  EXPECT_EQ(c.quota().used(), 8192U);
  EXPECT_EQ(c.alloc(16, 8), nullptr) << "a third page passes the limit";
  EXPECT_EQ(c.quota().used(), 8192U);
  EXPECT_EQ(Kiv::Malloc_container::owner_of(e), &c);
  EXPECT_EQ(&Kiv::Q_alloc::quota_of(e), &c.quota());
  for (void *p : {a, b, d, e})
    c.free(p);
  EXPECT_EQ(c.quota().used(), 0U);
  EXPECT_EQ(Kiv::Page_alloc::instance().avail(), free_before);
}

TEST(QAlloc, ReparentGivesTheLimitBack)
{
  Unit::seed_page_alloc();
  Kiv::Q_alloc parent(0x10000), child(0x4000);
  // Charged by hand with the child's limit, 0x4000, which is the amount reparent has to hand back.
  ASSERT_TRUE(parent.quota().alloc(0x4000));
  child.reparent(&parent);
  EXPECT_EQ(parent.quota().used(), 0U);
}

// The parts of an object are paid from the quota of the object's
// container.
TEST(QuotaAllocator, PartsPaidByTheObjectsQuota)
{
  Unit::seed_page_alloc();
  Kiv::Q_alloc c(8192);
  void *object = c.alloc(64, 8);
  ASSERT_TRUE(object);
  Kiv::Quota_allocator const qa = Kiv::Quota_allocator::of(object);
  EXPECT_EQ(qa.container(), &c);
  struct Node { uint32_t a[100]; };
  std::vector<Node *> nodes;
  // A Node is 400 bytes and lands in a 512-byte slot; make returns null once another page would
  // pass the limit, which ends the loop.
  while (Node *n = qa.make<Node>())
    nodes.push_back(n);
  EXPECT_EQ(nodes.size(), 7U) << "the second page holds seven 512-byte slots, then the quota ends";
  EXPECT_EQ(c.quota().used(), 8192U);
  for (Node *n : nodes)
    Kiv::Quota_allocator::destroy(n);
  c.free(object);
  EXPECT_EQ(c.quota().used(), 0U);
}

}
