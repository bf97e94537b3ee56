#include "mapdb.h"

#include <gtest/gtest.h>

#include "context.h"
#include "mapdb_fixture.h"
#include "mapping_tree.h"
#include "sim_cpus.h"
#include "treemap.h"

namespace {

using namespace Mapdb_test;

struct Mapdb_db : Fixture
{
  Treemap *top() { return mdb()->treemap(); }

  // A node for space at vpage under parent in frame f of tm.
  static Mapping *add(Treemap *tm, Mapdb_frame *f, Treemap::Position parent, Mem_space *owner,
                      Mem_space *s, Mword vpage, Mword key, Mword size)
  { return tm->insert(f, parent, owner, vpage, s, vpage, key & (tm->pages() - 1), size); }
};

TEST_F(Mapdb_db, LevelsFromTheRegisteredPageSizes)
{
  Mword levels[Mapdb::Max_num_page_sizes];
  testing::internal::CaptureStdout();
  EXPECT_EQ(Mapdb::build_levels(Mem_space::page_sizes(), levels), 3u);
  EXPECT_EQ(output(), "MDB: use page size: 30\nMDB: use page size: 21\nMDB: use page size: 12\n");
  EXPECT_EQ(levels[0], 18u);
  EXPECT_EQ(levels[1], 9u);
  EXPECT_EQ(levels[2], 0u);

  // Only 4 KB pages: levels every 12 bits from the top, none wider.
  Mem_space::Page_sizes small;
  small.add(12);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Mapdb::build_levels(small, levels), 2u);
  EXPECT_EQ(output(), "MDB: use page size: 20\nMDB: use page size: 12\n");

  EXPECT_TRUE(mdb()->constructed());
  EXPECT_EQ(top()->key_end(), 4u);
  EXPECT_EQ(top()->page_shift(), 18u);
  EXPECT_EQ(root_charged_at_init, 1024u + 28);
  EXPECT_TRUE(Mem_space::page_sizes().finished());
  EXPECT_EQ(stop_message([&] { mdb()->init(root()); }), "assertion: !_constructed");
}

TEST_F(Mapdb_db, SmallPageFromTheRootBuildsTwoSubmaps)
{
  Space a;
  Mword const key = 0x40203;                     // 0x40203000
  Mapdb_frame *f = top()->frame(1);
  Mword const root_before = root_quota.used();
  Mapping *m = add(top(), f, nullptr, root(), a, 0x10, key, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->depth(), 0u);
  EXPECT_EQ(m->space(), &a.s);
  EXPECT_EQ(a.quota.used(), 32u + 12);           // first-level table and the node
  // Two submaps with their nodes, both the root's: 512 frames each.
  EXPECT_EQ(root_quota.used() - root_before, 2 * (12 + 4096 + 28));

  ASSERT_TRUE(f->head && f->head->is_submap());
  Treemap *s2 = f->head->submap();
  EXPECT_EQ(s2->page_shift(), 9u);
  EXPECT_EQ(s2->owner(), root());
  Mapdb_frame *f2 = s2->frame(1);
  ASSERT_TRUE(f2->head && f2->head->is_submap());
  Treemap *s3 = f2->head->submap();
  EXPECT_EQ(s3->page_shift(), 0u);
  EXPECT_EQ(s3->frame(3)->head, m);

  Mapdb::Frame rec;
  ASSERT_TRUE(mdb()->lookup(a, key, 0x10, &rec));
  EXPECT_EQ(rec.mapping(), m);
  EXPECT_EQ(rec.frame, s3->frame(3));
  EXPECT_FALSE(mdb()->lookup(a, key + 1, 0x11, &rec));

  // The owner's flush over the whole frame frees both submaps.
  top()->flush(f, nullptr, false, 0, top()->frame_pages());
  EXPECT_EQ(f->head, nullptr);
  EXPECT_EQ(a.quota.used(), 32u);
  EXPECT_EQ(root_quota.used(), root_before);
}

TEST_F(Mapdb_db, ChildrenOrderDepthLimitAndFlush)
{
  Space a, b, c;
  Mapdb_frame *f = top()->frame(2);
  Mword const gb = 0x80000;                      // 1 GB pages at 0x80000000
  Mapping *ma = add(top(), f, nullptr, root(), a, gb, gb, 1 << 18);
  Mapdb::Frame ra;
  ASSERT_TRUE(mdb()->lookup(a, gb, gb, &ra));
  Mapping *mb = add(top(), f, ra.pos, a, b, gb, gb, 1 << 18);
  Mapping *mc = add(top(), f, ra.pos, a, c, gb, gb, 1 << 18);
  ASSERT_TRUE(mb && mc);
  // The newer child stands first.
  EXPECT_EQ(ma->next(), mc);
  EXPECT_EQ(mc->next(), mb);
  EXPECT_EQ(mb->depth(), 1u);

  // Depth 255 is the deepest: a parent at 254 gets a child, one at 255 not.
  ma->set_depth(254);
  Mapping *deep = add(top(), f, ra.pos, a, c, gb + 0, gb, 1 << 18);
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->depth(), 255u);
  Mword const used = c.quota.used();
  Treemap::Position deep_pos = &ma->_next;
  EXPECT_EQ(Mapping_tree::insert_child(f, &c.quota, deep_pos), nullptr);
  EXPECT_EQ(c.quota.used(), used);
  Mapping_tree::erase(f, &c.quota, deep_pos);
  ma->set_depth(0);

  // A flush with the mapping itself stops at the first node not deeper.
  Space d;
  Mapping *md = add(top(), f, nullptr, root(), d, gb, gb, 1 << 18);
  ASSERT_NE(md, nullptr);                        // before a's subtree
  Mapdb::Frame r2;
  ASSERT_TRUE(mdb()->lookup(a, gb, gb, &r2));
  top()->flush(f, r2.pos, true, 0, 1 << 18);
  EXPECT_EQ(f->head, md);
  EXPECT_EQ(md->next(), nullptr);
  EXPECT_EQ(a.quota.used() + b.quota.used() + c.quota.used(), 3 * 32u);
  top()->flush(f, nullptr, false, 0, 1 << 18);
  EXPECT_EQ(d.quota.used(), 32u);
}

TEST_F(Mapdb_db, GrantMovesTheNodeAndItsSubmapCharge)
{
  Space a, b, c, d;
  Mapdb_frame *f = top()->frame(2);
  Mword const k = 0x80400;                       // a 2 MB page at 0x80400000
  ASSERT_TRUE(add(top(), f, nullptr, root(), a, 0x200, k, 512));
  Mapdb::Frame ra;
  ASSERT_TRUE(mdb()->lookup(a, k, 0x200, &ra));
  // 4 KB children of a's 2 MB page: a submap of a's, charged to a.
  Mword const a_before = a.quota.used();
  Mword const rel = k & (ra.tm->pages() - 1);
  ASSERT_TRUE(ra.tm->insert(ra.frame, ra.pos, a, 0x200, c, 0x5, rel + 7, 1));
  ASSERT_TRUE(ra.tm->insert(ra.frame, ra.pos, a, 0x200, d, 0x9, rel + 9, 1));
  Mword const sub = 12 + 4096 + 28;
  EXPECT_EQ(a.quota.used() - a_before, sub);
  EXPECT_EQ(c.quota.used(), 32u + 12);

  // Within the space: no charge moves; to another: node and submap move.
  ASSERT_TRUE(ra.tm->grant(ra.frame, ra.pos, a, 0x400));
  EXPECT_EQ(a.quota.used() - a_before, sub);
  Space tight(32 + 12 + sub - 1);
  EXPECT_FALSE(ra.tm->grant(ra.frame, ra.pos, tight, 0x400));
  EXPECT_EQ(ra.mapping()->space(), &a.s);
  ASSERT_TRUE(ra.tm->grant(ra.frame, ra.pos, b, 0x600));
  EXPECT_EQ(a.quota.used(), 32u);
  EXPECT_EQ(b.quota.used(), 32u + 12 + sub);
  EXPECT_EQ(ra.mapping()->space(), &b.s);
  EXPECT_EQ(ra.mapping()->page(), 0x600u >> 9);
  EXPECT_EQ(ra.mapping()->next()->submap()->owner(), &b.s);
  EXPECT_EQ(ra.mapping()->next()->submap()->base(), 0x600u);
  EXPECT_NE(node(c, 0x80407000, 0x5000), nullptr);    // the children stay

  // A flush of the children over one 4 KB page leaves the other one.
  Mapdb::Frame rb;
  ASSERT_TRUE(mdb()->lookup(b, k, 0x600, &rb));
  rb.tm->flush(rb.frame, rb.pos, false, 7, 8);
  EXPECT_EQ(node(c, 0x80407000, 0x5000), nullptr);
  EXPECT_NE(node(d, 0x80409000, 0x9000), nullptr);
  EXPECT_EQ(c.quota.used(), 32u);
  EXPECT_TRUE(rb.mapping()->next()->is_submap());

  // The mapping with its subtree: the submap goes, its charge back to b.
  rb.tm->flush(rb.frame, rb.pos, true, 0, 512);
  EXPECT_EQ(b.quota.used(), 32u);
  EXPECT_EQ(d.quota.used(), 32u);
  top()->flush(f, nullptr, false, 0, 1 << 18);
}

TEST_F(Mapdb_db, LookupLocksInAddressOrderWhateverTheRoles)
{
  Space x;
  Mapdb_frame *low = top()->frame(1), *high = top()->frame(2);
  ASSERT_TRUE(add(top(), high, nullptr, root(), x, 0x80000, 0x80000, 1 << 18));

  Sim::setup(1);
  Sim::make_kernel_context(0);
  Sim::Sim_context *a = Sim::make_context(0, 5), *b = Sim::make_context(0, 2);
  kernel_running = true;
  Sim::run(b);
  ASSERT_EQ(low->lock.lock(), Switch_lock::Locked);
  Context::switched_from(b);                     // b was preempted
  Sim::run(a);

  bool checked = false;
  Sim::on_switch = [&](Context *, Context *to) {
    if (to != b || checked)
      return;
    checked = true;
    // a waits for the lower frame and holds nothing of the higher one.
    EXPECT_NE(high->lock.lock_owner(), a);
    low->lock.unlock();
  };
  Mapdb::Frame sf, df;
  // Source in the lower frame, destination in the higher.
  EXPECT_EQ(mdb()->lookup_src_and_dst(root(), 0x40000, 0x40000, x, 0x80000, 0x80000, &sf, &df), 1);
  EXPECT_TRUE(checked);
  EXPECT_EQ(low->lock.lock_owner(), a);
  EXPECT_EQ(high->lock.lock_owner(), a);
  sf.release();
  df.release();
  EXPECT_FALSE(low->lock.test());
  EXPECT_FALSE(high->lock.test());
  kernel_running = false;
  Sim::teardown();
  top()->flush(high, nullptr, false, 0, 1 << 18);
}

}
