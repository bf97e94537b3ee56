/*
 * Drives quotas through charges, refunds and deletion, checking the mark and the count together in
 * one word. The quotas under test are heap objects whose destructor bumps a static counter. A
 * marked quota deletes itself on its last release, so from then on only that counter may be read,
 * while unmarked ones are deleted by hand. The counter is shared between tests and is zeroed
 * before it is compared.
 */
#include "ram_quota.h"

#include <gtest/gtest.h>

namespace {

// An owner that counts its deletions.
struct Owner : Ram_quota
{
  static inline unsigned deleted;
  using Ram_quota::Ram_quota;
  ~Owner() override { ++deleted; }
};

TEST(Ram_quota, ChargesAndRefunds)
{
  enum : Mword { Mark = Ram_quota::Deletion_mark };
  struct Case
  {
    char const *name;
    Mword limit, charged;
    bool marked;
    Smword charge;
    bool ok;
    Mword used;        // the whole word afterwards
  } const cases[] = {
    {"exactly the room left", 100, 40, false, 60, true, 100},
    {"one byte more", 100, 40, false, 61, false, 40},
    {"nothing, when full", 100, 100, false, 0, true, 100},
    {"negative", 100, 0, false, -1, false, 0},
    {"nothing, when marked", 100, 0, true, 0, false, Mark | 1},
    {"room left, when marked", 100, 40, true, 10, false, Mark | 41},
    {"unlimited, the most", 0, 0, false, 0x7fffffff, true, 0},
    {"unlimited, negative", 0, 0, false, -4096, false, 0},
    // A count reaching bit 31 would read as the mark.
    {"into bit 31", 0xffffffff, 0x7ffffff0, false, 0x10, false, 0x7ffffff0},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Owner *q = new Owner(nullptr, c.limit);
      if (c.charged)
        {
          ASSERT_TRUE(q->alloc(c.charged));
        }
      // Marking adds the owner's unit, so 40 charged becomes Mark | 41.
      if (c.marked)
        q->mark_for_deletion();
      EXPECT_EQ(q->alloc(c.charge), c.ok);
      EXPECT_EQ(q->used(), c.used);

      // A refund takes back what the charge added.
      if (c.ok && c.limit)
        {
          q->free(c.charge);
          EXPECT_EQ(q->used(), c.charged);
        }

      if (!c.marked)
        {
          delete q;
          continue;
        }
      // Unmarked cases earlier in the table ran the destructor too, so the count starts afresh.
      Owner::deleted = 0;
      q->free(1);                  // the owner's own unit
      if (c.charged)
        {
          // With 40 charged, free(1) leaves Mark | 40 and q lives on. With nothing charged it left
          // the bare mark, and q is gone already.
          EXPECT_EQ(Owner::deleted, 0u);
          q->free(c.charged);
        }
      EXPECT_EQ(Owner::deleted, 1u);
    }
}

TEST(Ram_quota, LastReleaseOfAMarkedQuotaDeletesTheOwnerOnce)
{
  Owner::deleted = 0;
  Owner *q = new Owner(nullptr, 1000);
  ASSERT_TRUE(q->alloc(300));
  q->mark_for_deletion();
  EXPECT_EQ(q->used(), 301u | Ram_quota::Deletion_mark);
  EXPECT_FALSE(q->alloc(1));
  q->free(1);                        // the owner's own unit
  // Of the 301 units, free(1) leaves 300 and this leaves 100; only free(100) reaches the bare
  // mark.
  q->free(200);
  EXPECT_EQ(Owner::deleted, 0u);
  q->free(100);
  EXPECT_EQ(Owner::deleted, 1u);
}

TEST(Ram_quota, UnlimitedQuotaCountsNothing)
{
  Owner *q = new Owner(nullptr, 0);
  EXPECT_TRUE(q->alloc(0x10000));
  EXPECT_TRUE(q->alloc(0x7fffffff));
  // Limit 0 returns before the subtraction, which would otherwise wrap the count below zero.
  q->free(0x1000);
  EXPECT_EQ(q->used(), 0u);
  delete q;
}

TEST(Ram_quota, RootIsUnlimited)
{
  Ram_quota::init_root();
  Ram_quota *r = Ram_quota::root;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->parent(), nullptr);
  EXPECT_EQ(r->limit(), 0u);
  EXPECT_TRUE(r->alloc(4096));
  EXPECT_EQ(r->used(), 0u);
  // A second call finds root set and keeps the object.
  Ram_quota::init_root();
  EXPECT_EQ(Ram_quota::root, r);

  Owner *child = new Owner(r, 8192);
  EXPECT_EQ(child->parent(), r);
  EXPECT_EQ(child->used(), 0u);
  EXPECT_TRUE(child->alloc(8192));
  EXPECT_FALSE(child->alloc(1));
  delete child;
}

}
