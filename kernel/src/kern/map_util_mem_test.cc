#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "map_util.h"
#include "mapdb_fixture.h"
#include "tlb_flush_batch.h"

namespace {

using namespace Mapdb_test;
using A = Page_attr;

Zv_fpage fp(Address a, unsigned order, unsigned rights = ZV_FPAGE_RWX)
{ return Zv_fpage::mem(a, order, rights); }

Mword map(Mem_space *from, Zv_fpage snd, Mem_space *to, Zv_fpage rcv, Mword base = 0)
{ return Map_util::mem_map(from, snd, to, rcv, base | ZV_ITEM_MAP); }

Mword unmap(Mem_space *s, Zv_fpage f, Mword mask = 0) { return Map_util::mem_unmap(s, f, mask); }

enum : Address { P = 0x40200000, Q = 0x40400000 };     // RAM pages
enum : Mword { Tables = 32 + 4096 + 4096, Node = 12 };

struct Map_util_mem : Fixture
{
  Space a, b, c;

  void TearDown() override
  {
    // Whatever a test left derived from the root goes.
    unmap(root(), Zv_fpage::all(ZV_FPAGE_RWX));
  }
};

TEST_F(Map_util_mem, ThreeSpacesAndTheRecursiveRevoke)
{
  ASSERT_EQ(map(root(), fp(P, 12), a, fp(0x1000, 12)), 0u);
  ASSERT_EQ(map(a, fp(0x1000, 12, ZV_FPAGE_RW), b, fp(0x2000, 12)), 0u);
  ASSERT_EQ(map(b, fp(0x2000, 12, ZV_FPAGE_RO), c, fp(0x3000, 12)), 0u);

  Unsigned8 r = 0, t = 0xff;
  EXPECT_EQ(phys_of(a, 0x1000, &r, &t), P);
  EXPECT_EQ(r, A::Rwx | A::U);
  EXPECT_EQ(t, A::Cached);
  EXPECT_EQ(phys_of(b, 0x2000, &r), P);
  EXPECT_EQ(r, A::Rw | A::U);
  EXPECT_EQ(phys_of(c, 0x3000, &r), P);
  EXPECT_EQ(r, A::R | A::U);
  for (Space *s : {&a, &b, &c})
    EXPECT_EQ(s->quota.used(), Tables + Node);

  // Derived mappings go, in every space, directly or indirectly derived.
  EXPECT_EQ(unmap(a, fp(0x1000, 12, ZV_FPAGE_RWX)), 0u);
  EXPECT_EQ(phys_of(a, 0x1000), P);
  EXPECT_EQ(phys_of(b, 0x2000), ~0u);
  EXPECT_EQ(phys_of(c, 0x3000), ~0u);
  EXPECT_EQ(node(b, P, 0x2000), nullptr);
  EXPECT_EQ(node(c, P, 0x3000), nullptr);
  EXPECT_EQ(b.quota.used(), Tables);
  EXPECT_EQ(c.quota.used(), Tables);

  // Mask bit 31: the named space's own page too.
  EXPECT_EQ(unmap(a, fp(0x1000, 12, ZV_FPAGE_RWX), Map_util::Unmap_self), 0u);
  EXPECT_EQ(phys_of(a, 0x1000), ~0u);
  EXPECT_EQ(a.quota.used(), Tables);
}

TEST_F(Map_util_mem, UnmapOfRightsLeavesTheMappings)
{
  ASSERT_EQ(map(root(), fp(P, 12), a, fp(0x1000, 12)), 0u);
  ASSERT_EQ(map(a, fp(0x1000, 12), b, fp(0x2000, 12)), 0u);
  ASSERT_EQ(map(b, fp(0x2000, 12), c, fp(0x3000, 12)), 0u);

  Unsigned8 r = 0;
  EXPECT_EQ(unmap(a, fp(0x1000, 12, ZV_FPAGE_W)), 0u);
  EXPECT_EQ(phys_of(b, 0x2000, &r), P);
  EXPECT_EQ(r, A::Rx | A::U);
  EXPECT_EQ(phys_of(c, 0x3000, &r), P);
  EXPECT_EQ(r, A::Rx | A::U);
  EXPECT_EQ(phys_of(a, 0x1000, &r), P);
  EXPECT_EQ(r, A::Rwx | A::U);                   // the own page stays as it was
  EXPECT_NE(node(c, P, 0x3000), nullptr);

  EXPECT_EQ(unmap(b, fp(0x2000, 12, ZV_FPAGE_X), Map_util::Unmap_self), 0u);
  EXPECT_EQ(phys_of(b, 0x2000, &r), P);
  EXPECT_EQ(r, A::R | A::U);
  EXPECT_EQ(phys_of(c, 0x3000, &r), P);
  EXPECT_EQ(r, A::R | A::U);
}

TEST_F(Map_util_mem, SmallPagesOfALargeOneLiveInItsSubmap)
{
  ASSERT_EQ(map(root(), fp(P, 21), a, fp(0x200000, 21)), 0u);
  unsigned o = 0;
  EXPECT_TRUE(a->v_lookup(0x200, nullptr, &o, nullptr));
  EXPECT_EQ(o, 21u);
  Mword const a_tables = a.quota.used();
  EXPECT_EQ(a_tables, 32u + 4096 + Node);

  ASSERT_EQ(map(a, fp(0x203000, 12), b, fp(0x5000, 12)), 0u);
  ASSERT_EQ(map(a, fp(0x209000, 12), c, fp(0x7000, 12)), 0u);
  EXPECT_EQ(phys_of(b, 0x5000), P + 0x3000);
  EXPECT_EQ(phys_of(c, 0x7000), P + 0x9000);
  // a's submap: its node, 512 frames of 4 KB, the record.
  EXPECT_EQ(a.quota.used() - a_tables, Node + 4096 + 28);

  // A 4 KB unmap of a's 2 MB page takes only that piece's children.
  EXPECT_EQ(unmap(a, fp(0x203000, 12, ZV_FPAGE_RWX)), 0u);
  EXPECT_EQ(phys_of(b, 0x5000), ~0u);
  EXPECT_EQ(phys_of(c, 0x7000), P + 0x9000);
  EXPECT_EQ(phys_of(a, 0x203000), P + 0x3000);

  // The whole page: every child and the submap go, the charge comes back.
  EXPECT_EQ(unmap(a, fp(0x200000, 21, ZV_FPAGE_RWX)), 0u);
  EXPECT_EQ(phys_of(c, 0x7000), ~0u);
  EXPECT_EQ(a.quota.used(), a_tables);
  EXPECT_EQ(c.quota.used(), Tables);
}

// Where a send flexpage lands in a receive window.
TEST_F(Map_util_mem, SendBaseSelectsTheWindow)
{
  struct Case
  {
    Zv_fpage snd, rcv;
    Mword base;
    Address at, phys;
  };
  Case const cases[] = {
    {fp(P, 12), Zv_fpage::all(), 0x7000, 0x7000, P},        // into the whole space
    {fp(P, 21), fp(0x9000, 12), 0x5000, 0x9000, P + 0x5000},  // the piece the offset selects
    {fp(P, 12), fp(0x100000, 20), 0x3000, 0x103000, P},
    {fp(P, 13), fp(0x100000, 20), 0x7000, 0x106000, P},     // rounded down to the send size
  };
  for (Case const &k : cases)
    {
      Space d;
      SCOPED_TRACE(k.at);
      EXPECT_EQ(map(root(), k.snd, d, k.rcv, k.base), 0u);
      EXPECT_EQ(phys_of(d, k.at), k.phys);
      unmap(root(), fp(P, 21, ZV_FPAGE_RWX));
    }
  // Orders below 12 map nothing and say nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(map(root(), fp(P, 11), a, fp(0x1000, 12)), 0u);
  EXPECT_EQ(map(root(), fp(P, 12), a, fp(0x1000, 11)), 0u);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(phys_of(a, 0x1000), ~0u);
}

TEST_F(Map_util_mem, GrantMovesWholePagesOnly)
{
  ASSERT_EQ(map(root(), fp(P, 21), a, fp(0x200000, 21)), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(map(a, fp(0x200000, 21), b, fp(0x400000, 21), ZV_MAP_ITEM_GRANT), 0u);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(phys_of(a, 0x200000), ~0u);
  EXPECT_EQ(phys_of(b, 0x400000), P);
  EXPECT_EQ(node(a, P, 0x200000), nullptr);
  EXPECT_NE(node(b, P, 0x400000), nullptr);
  EXPECT_EQ(a.quota.used(), 32u + 4096);
  EXPECT_EQ(b.quota.used(), 32u + 4096 + Node);

  // A piece of a superpage: demoted to a map, the source keeps it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(map(b, fp(0x401000, 12), c, fp(0x1000, 12), ZV_MAP_ITEM_GRANT), 0u);
  std::string const out = output();
  EXPECT_NE(out.find("Warning: XXX Can't GRANT page from superpage"), std::string::npos) << out;
  EXPECT_NE(out.find("demoting to MAP\n"), std::string::npos);
  EXPECT_EQ(phys_of(b, 0x401000), P + 0x1000);
  EXPECT_EQ(phys_of(c, 0x1000), P + 0x1000);
}

TEST_F(Map_util_mem, SamePageAgainUpgradesInPlace)
{
  ASSERT_EQ(map(root(), fp(P, 12), a, fp(0x1000, 12)), 0u);
  ASSERT_EQ(map(a, fp(0x1000, 12, ZV_FPAGE_RO), b, fp(0x2000, 12)), 0u);
  Mword const used = b.quota.used();
  Unsigned8 r = 0;
  EXPECT_EQ(map(a, fp(0x1000, 12, ZV_FPAGE_RW), b, fp(0x2000, 12)), 0u);
  EXPECT_EQ(phys_of(b, 0x2000, &r), P);
  EXPECT_EQ(r, A::Rw | A::U);
  EXPECT_EQ(map(a, fp(0x1000, 12, ZV_FPAGE_RW), b, fp(0x2000, 12)), 0u);
  EXPECT_EQ(b.quota.used(), used);               // no second node

  // Another page over it: the old one goes with what was derived from it.
  ASSERT_EQ(map(b, fp(0x2000, 12), c, fp(0x3000, 12)), 0u);
  ASSERT_EQ(map(root(), fp(Q, 12), a, fp(0x4000, 12)), 0u);
  EXPECT_EQ(map(a, fp(0x4000, 12), b, fp(0x2000, 12)), 0u);
  EXPECT_EQ(phys_of(b, 0x2000), Q);
  EXPECT_EQ(phys_of(c, 0x3000), ~0u);
  EXPECT_EQ(node(c, P, 0x3000), nullptr);
  EXPECT_EQ(c.quota.used(), Tables);
  EXPECT_EQ(b.quota.used(), used);
}

TEST_F(Map_util_mem, PageOntoItselfRemovesIt)
{
  ASSERT_EQ(map(root(), fp(P, 12), a, fp(0x1000, 12)), 0u);
  ASSERT_EQ(map(a, fp(0x1000, 12), b, fp(0x2000, 12)), 0u);
  EXPECT_EQ(map(a, fp(0x1000, 12), a, fp(0x1000, 12)), 0u);
  EXPECT_EQ(phys_of(a, 0x1000), ~0u);
  EXPECT_EQ(phys_of(b, 0x2000), ~0u);
  EXPECT_EQ(a.quota.used(), Tables);
  EXPECT_EQ(b.quota.used(), Tables);
}

TEST_F(Map_util_mem, NothingMappedAndQuotaRunningOut)
{
  testing::internal::CaptureStdout();
  EXPECT_EQ(map(a, fp(0x10000, 16), b, fp(0x10000, 16)), Map_util::Nothing_mapped);
  EXPECT_NE(output().find("Warning: nothing mapped: (Mem_space) from ["), std::string::npos);

  Space tight(Tables + 2 * Node);
  ASSERT_EQ(map(root(), fp(P, 14), a, fp(0x4000, 14)), 0u);
  EXPECT_EQ(map(a, fp(0x4000, 14), tight, fp(0x4000, 14)), Map_util::Map_failed);
  EXPECT_EQ(phys_of(tight, 0x4000), P);
  EXPECT_EQ(phys_of(tight, 0x5000), P + 0x1000);
  EXPECT_EQ(phys_of(tight, 0x6000), ~0u);
  EXPECT_EQ(phys_of(tight, 0x7000), ~0u);
  EXPECT_EQ(tight.quota.used(), Tables + 2 * Node);
  unmap(root(), fp(P, 21, ZV_FPAGE_RWX));
  EXPECT_EQ(tight.quota.used(), Tables);
}

// ---------------------------------------------------- the root's space

TEST_F(Map_util_mem, NothingMapsIntoTheRootSpace)
{
  // b's page lies in another 1 GB frame than a's.
  ASSERT_EQ(map(root(), fp(P, 12), a, fp(0x1000, 12)), 0u);
  ASSERT_EQ(map(root(), fp(0x80001000, 12), b, fp(0x1000, 12)), 0u);
  EXPECT_EQ(map(a, fp(0x1000, 12), root(), fp(0x80001000, 12)), Map_util::Map_failed);
  EXPECT_EQ(map(a, fp(0x1000, 12), root(), Zv_fpage::all(), 0x80001000), Map_util::Map_failed);
  EXPECT_EQ(phys_of(b, 0x1000), 0x80001000u);
  EXPECT_EQ(phys_of(a, 0x1000), P);
  EXPECT_NE(node(b, 0x80001000, 0x1000), nullptr);
}

TEST_F(Map_util_mem, GrantFromTheRootMaps)
{
  // 0x80000000-0xbfffffff is all device memory: one 1 GB page.
  testing::internal::CaptureStdout();
  EXPECT_EQ(map(root(), fp(0x80000000, 30), a, fp(0x80000000, 30), ZV_MAP_ITEM_GRANT), 0u);
  EXPECT_EQ(output(), "");
  Unsigned8 t = 0xff;
  EXPECT_EQ(phys_of(a, 0x80123000, nullptr, &t), 0x80123000u);
  EXPECT_EQ(t, A::Device);
  EXPECT_NE(node(a, 0x80000000, 0x80000000), nullptr);
  // The root still has it to give.
  EXPECT_EQ(map(root(), fp(0x80000000, 12), b, fp(0x1000, 12)), 0u);
  EXPECT_EQ(phys_of(b, 0x1000), 0x80000000u);
}

TEST_F(Map_util_mem, RootUnmapStaysInTheAskedRange)
{
  ASSERT_EQ(map(root(), fp(P, 12), a, fp(0x1000, 12)), 0u);
  ASSERT_EQ(map(root(), fp(Q, 21), b, fp(0x200000, 21)), 0u);
  ASSERT_EQ(map(root(), fp(P + 0x5000, 12), c, fp(0x1000, 12)), 0u);
  // The root's own entries too: the 2 MB block its fault entered.
  ASSERT_TRUE(root()->resolve_fault(P + 0x5000));
  EXPECT_EQ(unmap(root(), fp(P, 12, ZV_FPAGE_RWX), Map_util::Unmap_self), 0u);
  EXPECT_EQ(phys_of(a, 0x1000), ~0u);
  EXPECT_EQ(phys_of(b, 0x200000), Q);
  EXPECT_EQ(phys_of(c, 0x1000), P + 0x5000);
  EXPECT_NE(node(c, P + 0x5000, 0x1000), nullptr);
  EXPECT_EQ(phys_of(root(), P), ~0u);

  // Within the range it reaches into the root's submaps.
  EXPECT_EQ(unmap(root(), fp(Q, 22, ZV_FPAGE_W)), 0u);
  Unsigned8 r = 0;
  EXPECT_EQ(phys_of(b, 0x200000, &r), Q);
  EXPECT_EQ(r, A::Rx | A::U);
  EXPECT_EQ(phys_of(c, 0x1000, &r), P + 0x5000);
  EXPECT_EQ(r, A::Rwx | A::U);
}

TEST_F(Map_util_mem, RootGivesNoReservedMemoryAndDevicesAsDevices)
{
  // The first 2 MB of RAM: the device tree's 1 MB stays out, the rest
  // goes as 4 KB pages.
  ASSERT_EQ(map(root(), fp(Ram, 21), a, fp(0x200000, 21)), 0u);
  EXPECT_EQ(phys_of(a, 0x200000), ~0u);
  EXPECT_EQ(phys_of(a, 0x2ff000), ~0u);
  EXPECT_EQ(phys_of(a, 0x300000), Dtb_end);
  EXPECT_EQ(phys_of(a, 0x3ff000), Ram + 0x1ff000);

  // The kernel heap: nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(map(root(), fp(Heap, 24), b, fp(0x1000000, 24)), Map_util::Nothing_mapped);
  output();
  EXPECT_EQ(phys_of(b, 0x1000000), ~0u);

  Unsigned8 t = 0xff;
  ASSERT_EQ(map(root(), fp(0x09000000, 12), c, fp(0x1000, 12)), 0u);
  EXPECT_EQ(phys_of(c, 0x1000, nullptr, &t), 0x09000000u);
  EXPECT_EQ(t, A::Device);
  ASSERT_EQ(map(root(), fp(P, 12), c, fp(0x2000, 12)), 0u);
  EXPECT_EQ(phys_of(c, 0x2000, nullptr, &t), P);
  EXPECT_EQ(t, A::Cached);
}

// ------------------------------------------------------- flush batch

struct Counted_space : Mem_space
{
  bool *gone;
  Counted_space(Ram_quota *q, bool *g) : Mem_space(q), gone(g) {}
  ~Counted_space() override { *gone = true; }
};

TEST_F(Map_util_mem, FlushBatchRemembersFourSpacesAndKeepsThemAlive)
{
  bool gone = false;
  Mem_space *t = new Counted_space(&a.quota, &gone);
  t->inc_ref();
  Space more[4];
  {
    Tlb_flush_batch batch;
    batch.add(t);
    batch.add(t);
    EXPECT_EQ(t->ref_cnt(), 2u);
    // Its owner lets go: the batch keeps it.
    EXPECT_EQ(t->dec_ref(), 1u);
    EXPECT_FALSE(gone);
    for (Space &s : more)
      batch.add(s);
    EXPECT_EQ(more[2]->ref_cnt(), 2u);
    EXPECT_EQ(more[3]->ref_cnt(), 1u);           // the fifth: not remembered
    batch.run();
    EXPECT_TRUE(gone);                           // its last reference went
    EXPECT_EQ(more[2]->ref_cnt(), 1u);
    // More than four: all guests at once.
    EXPECT_EQ(Mem_space_fake::ops, (std::vector<Mem_space_fake::Op>{{"flush_guests", 0}}));
    Mem_space_fake::ops.clear();
    batch.run();
    EXPECT_TRUE(Mem_space_fake::ops.empty());
  }
}

// The walk meets a space whose destructor runs (the last reference went,
// and the destructor revokes what was mapped into it late): the batch
// flushes it at once and takes no reference, which would end in a second
// deletion.
TEST_F(Map_util_mem, FlushBatchLeavesADyingSpaceDead)
{
  bool gone = false;
  Counted_space dying(&a.quota, &gone);
  ASSERT_TRUE(dying.alloc_dir());
  {
    Cpu_lock_guard g;
    dying.make_current(0);                      // it has a VMID, and TLB entries
  }
  Unsigned64 const vttbr =
    dying.dir_phys() | Unsigned64(Vmid_alloc::vmid(dying.vmid_word())) << 48;
  ASSERT_EQ(dying.ref_cnt(), 0u);
  Mem_space_fake::ops.clear();
  {
    Tlb_flush_batch batch;
    batch.add(&dying);
    EXPECT_EQ(Mem_space_fake::ops, (std::vector<Mem_space_fake::Op>{{"flush_vmid", vttbr}}));
    EXPECT_EQ(dying.ref_cnt(), 0u);
    batch.run();
  }
  EXPECT_FALSE(gone);
  EXPECT_EQ(Mem_space_fake::ops.size(), 1u);
}

}

namespace {

// The VTTBR by which a space's TLB entries are invalidated (broadcast to
// every CPU by the inner-shareable operation).
Unsigned64 vttbr_of(Mem_space *s)
{ return s->dir_phys() | Unsigned64(Vmid_alloc::vmid(s->vmid_word())) << 48; }

// A space that last ran on another CPU than the one that changes it.
void ran_on(Mem_space *s, unsigned cpu)
{
  Cpu_lock_guard g;
  s->make_current(cpu);
}

}

// Every space that loses the page is invalidated by its VMID once its
// entry is gone and before the operation returns, whichever CPU it ran
// on, and no broader invalidation stands in for it. QEMU would hide a
// missing or early invalidation.
TEST_F(Map_util_mem, UnmapAndReplacementInvalidateEverySpaceThatLostThePage)
{
  struct Case
  {
    char const *name;
    bool replace;                // map another page over b's instead of an unmap
  };
  static Case const cases[] = {{"unmap", false}, {"replacement", true}};
  for (Case const &k : cases)
    {
      SCOPED_TRACE(k.name);
      Space x, y, z;
      ASSERT_EQ(map(root(), fp(P, 12), x, fp(0x1000, 12)), 0u);
      ASSERT_EQ(map(root(), fp(Q, 12), x, fp(0x5000, 12)), 0u);
      ASSERT_EQ(map(x, fp(0x1000, 12), y, fp(0x2000, 12)), 0u);
      ASSERT_EQ(map(y, fp(0x2000, 12), z, fp(0x3000, 12)), 0u);
      ran_on(y, 1);
      ran_on(z, 2);
      Unsigned64 const vy = vttbr_of(y), vz = vttbr_of(z);
      std::vector<Unsigned64> flushed;
      Mem_space_fake::ops.clear();
      Mem_space_fake::on_flush = [&] {
        Unsigned64 const v = Mem_space_fake::ops.back().vttbr;
        // Invalidated while the stale entry is still in the table would
        // let another CPU load it again.
        if (v == vy)
          {
            EXPECT_NE(phys_of(y, 0x2000), P);
          }
        if (v == vz)
          {
            EXPECT_NE(phys_of(z, 0x3000), P);
          }
        flushed.push_back(v);
      };
      if (k.replace)
        ASSERT_EQ(map(x, fp(0x5000, 12), y, fp(0x2000, 12)), 0u);
      else
        ASSERT_EQ(unmap(x, fp(0x1000, 12, ZV_FPAGE_RWX)), 0u);
      Mem_space_fake::on_flush = nullptr;
      EXPECT_NE(std::find(flushed.begin(), flushed.end(), vy), flushed.end());
      EXPECT_NE(std::find(flushed.begin(), flushed.end(), vz), flushed.end());
      for (Mem_space_fake::Op const &o : Mem_space_fake::ops)
        EXPECT_NE(o.what, "flush_guests");
      unmap(root(), Zv_fpage::all(ZV_FPAGE_RWX));
    }
}
