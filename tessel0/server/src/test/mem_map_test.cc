/*
 * Runs the sorted map of address ranges through tables of cases: a map is filled, one operation is
 * applied, and the complete list of ranges is compared afterwards, refused operations included.
 * Range starts carry the owner in their low bits, so expected values check ownership together with
 * addresses and rights. Some tests also walk the tree to verify its order and balance, or count
 * nodes in the slab that supplies them. The later tests use up that slab first, so that an insert
 * or a split has to fetch a page from the RAM map or fail. The last test follows a failed
 * assertion to the log and to the stop of the thread.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "morecore.h"
#include "test_env.h"

namespace {

typedef Mem_map::Range R;

enum : uint32_t { K = 0x1000, M = 0x100000 };

// {first byte | owner, last byte, kind} from first byte and size.
R rng(uint32_t start, uint32_t size, uint32_t owner, uint32_t kind)
{ return R{start | owner, start + size - 1, kind}; }

// Gives a test a fresh pair of maps. The table tests build another Maps_env for each row instead,
// so that nodes left by one row cannot change the next.
struct Map_fixture : ::testing::Test
{
  Maps_env env;
  Mem_map &m = env.ram;

  // ASSERT_TRUE returns from fill() and not from the calling test, which then goes on with a
  // partly filled map. The first failure in the output is the one to look at.
  void fill(std::vector<R> const &rs)
  {
    for (auto const &r : rs)
      ASSERT_TRUE(m.insert(r)) << r;
  }
};

}

// Returns the height of the subtree under n, counted from the links and not taken from the balance
// fields. low is the last byte of the nearest ancestor on the left and high the first byte of the
// nearest one on the right; null means no bound on that side. It stands outside the anonymous
// namespace, so other test files can link to it.
int avl_check(Mem_map::Node const *n, uint32_t const *low, uint32_t const *high)
{
  if (!n)
    return 0;
  EXPECT_LE(n->r.start_page(), n->r.end);
  if (low)
    {
      // Strict on both sides: a range that shared even one byte with an ancestor would be an
      // overlap. Checking against parents alone would miss a node that is misplaced deeper down.
      EXPECT_GT(n->r.start_page(), *low) << n->r;
    }
  if (high)
    {
      EXPECT_LT(n->r.end, *high) << n->r;
    }
  // The left subtree needs a pointer to this value, so the page address is kept in a local.
  // r.start itself would not do, as it has the owner bits mixed in.
  uint32_t const s = n->r.start_page();
  int const hl = avl_check(n->left, low, &s);
  int const hr = avl_check(n->right, &n->r.end, high);
  EXPECT_LE(std::abs(hl - hr), 1) << n->r;
  // The side that must be marked follows from the two heights just measured: 2 on the left and 1
  // on the right gives Left_high. Just the low byte of balance takes part in the comparison.
  uint8_t const want = hl > hr ? Mem_map::Left_high : hr > hl ? Mem_map::Right_high : Mem_map::Even;
  EXPECT_EQ(n->balance & 0xff, want) << n->r;
  return 1 + std::max(hl, hr);
}

namespace {

TEST_F(Map_fixture, InsertMergesWithNeighboursOfTheSameOwnerAndKind)
{
  // Ranges merge when they touch and agree in both owner and kind. With 0x10000-0x10fff and
  // 0x12000-0x12fff present, inserting 0x11000-0x11fff leaves one node, 0x10000-0x12fff. A range
  // of owner 2 is a reservation: insert() reports success but stores no node.
  struct Case
  {
    char const *name;
    std::vector<R> before;
    R insert;
    bool ok;
    // In address order, whatever the order of insertion. For the refused rows it equals the
    // starting map.
    std::vector<R> after;
  } const cases[] = {
    {"both sides", {rng(0x10000, K, 4, 7), rng(0x12000, K, 4, 7)}, rng(0x11000, K, 4, 7), true,
     {rng(0x10000, 3 * K, 4, 7)}},
    {"other kind", {rng(0x10000, K, 4, 7)}, rng(0x11000, K, 4, 5), true,
     {rng(0x10000, K, 4, 7), rng(0x11000, K, 4, 5)}},
    {"other owner", {rng(0x10000, K, 4, 7)}, rng(0x11000, K, 12, 7), true,
     {rng(0x10000, K, 4, 7), rng(0x11000, K, 12, 7)}},
    {"not touching", {rng(0x10000, K, 4, 7)}, rng(0x12000, K, 4, 7), true,
     {rng(0x10000, K, 4, 7), rng(0x12000, K, 4, 7)}},
    {"at address 0", {rng(0x1000, K, 0, 6)}, rng(0, K, 0, 6), true, {rng(0, 2 * K, 0, 6)}},
    {"at the top", {rng(0xffffe000, K, 0, 6)}, R{0xfffff000, ~0U, 6}, true,
     {R{0xffffe000, ~0U, 6}}},
    {"reserved: nothing stored", {rng(0x10000, K, 0, 7)}, rng(0x11000, K, 2, 7), true,
     {rng(0x10000, K, 0, 7)}},
    // An overlap is reported, and the neighbour that would have merged
    // stays.
    {"overlap", {rng(0x10000, K, 4, 7), rng(0x11000, 2 * K, 12, 7)}, rng(0x11000, K, 4, 7), false,
     {rng(0x10000, K, 4, 7), rng(0x11000, 2 * K, 12, 7)}},
    {"overlap, same owner", {rng(0x10000, 2 * K, 4, 7)}, rng(0x11000, K, 4, 7), false,
     {rng(0x10000, 2 * K, 4, 7)}},
    {"empty range", {}, R{0x2000, 0x1fff, 7}, false, {}},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Maps_env e;
      for (auto const &r : c.before)
        ASSERT_TRUE(e.ram.insert(r));
      EXPECT_EQ(e.ram.insert(c.insert), c.ok);
      EXPECT_EQ(ranges(e.ram), c.after);
      // Both maps of a Maps_env take nodes from the same slab, so the counts agree because iomem
      // is empty here. A merge that forgot to free the absorbed node would show up as a surplus.
      EXPECT_EQ(e.slab.nodes_in_use(), c.after.size());   // no node lost
    }
}

TEST_F(Map_fixture, SetRangeInAllItsCases)
{
  R const node = rng(0x100000, 16 * K, 0, 7);     // a free node [0x100000, 0x10ffff]
  R const own = rng(0x100000, 16 * K, 4, 7);      // the same, the root task's
  // The outcome depends on who owns the overlapped node. Free memory gives way: taking the page
  // 0x104000 out of 16 free pages leaves 4 free, 1 owned and 11 free. The caller's own node stays
  // as it is when it covers the start of the range, and just the rest is added: 0x108000-0x117fff
  // of kind 5 over own memory up to 0x10ffff adds 0x110000-0x117fff. Another owner's node refuses
  // the whole operation.
  struct Case
  {
    char const *name;
    std::vector<R> before;
    // Owner 2 removes addresses instead of storing them. Reserving 0x102000-0x109fff cuts the end
    // off one free node and the beginning off the next, and the gap between them does no harm.
    R set;
    bool ok;
    std::vector<R> after;
  } const cases[] = {
    {"empty map", {}, rng(0x1000, K, 4, 7), true, {rng(0x1000, K, 4, 7)}},
    {"empty range", {node}, R{0x2000 | 4, 0x1fff, 7}, false, {node}},
    {"another client's", {rng(0x100000, 16 * K, 12, 7)}, rng(0x104000, K, 4, 7), false,
     {rng(0x100000, 16 * K, 12, 7)}},
    {"reserve another client's", {own}, rng(0x104000, K, 2, 7), false, {own}},
    {"own: inside, whatever the kind", {own}, rng(0x104000, K, 4, 5), true, {own}},
    {"own: covers the beginning", {own}, rng(0x108000, 16 * K, 4, 7), true,
     {rng(0x100000, 24 * K, 4, 7)}},
    {"own: covers the beginning, other kind", {own}, rng(0x108000, 16 * K, 4, 5), true,
     {own, rng(0x110000, 8 * K, 4, 5)}},
    {"own: inside the range takes its kind", {own}, rng(0xff000, 32 * K, 4, 5), true,
     {rng(0xff000, 32 * K, 4, 5)}},
    {"own: covers the end", {own}, rng(0xf8000, 16 * K, 4, 5), true,
     {rng(0xf8000, 8 * K, 4, 5), own}},
    {"free: equal, free and same kind", {node}, node, true, {node}},
    {"free: equal, other kind", {node}, rng(0x100000, 16 * K, 0, 6), true,
     {rng(0x100000, 16 * K, 0, 6)}},
    {"free: equal, client", {node}, own, true, {own}},
    {"free: inside the range", {node}, rng(0xfe000, 20 * K, 4, 7), true,
     {rng(0xfe000, 20 * K, 4, 7)}},
    {"free: begins inside and reaches behind", {node}, rng(0xfc000, 8 * K, 4, 7), true,
     {rng(0xfc000, 8 * K, 4, 7), rng(0x104000, 12 * K, 0, 7)}},
    {"free: ends inside", {node}, rng(0x10c000, 8 * K, 4, 7), true,
     {rng(0x100000, 12 * K, 0, 7), rng(0x10c000, 8 * K, 4, 7)}},
    {"free: range inside, free", {node}, rng(0x104000, K, 0, 5), true, {node}},
    {"free: range inside, client splits", {node}, rng(0x104000, K, 4, 5), true,
     {rng(0x100000, 4 * K, 0, 7), rng(0x104000, K, 4, 5), rng(0x105000, 11 * K, 0, 7)}},
    {"free: reserve inside leaves a hole", {node}, rng(0x104000, 2 * K, 2, 7), true,
     {rng(0x100000, 4 * K, 0, 7), rng(0x106000, 10 * K, 0, 7)}},
    {"reserve across two nodes and a gap",
     {rng(0x100000, 4 * K, 0, 7), rng(0x108000, 4 * K, 0, 7)}, rng(0x102000, 8 * K, 2, 7), true,
     {rng(0x100000, 2 * K, 0, 7), rng(0x10a000, 2 * K, 0, 7)}},
    // 128 MB of RAM with a reserved range 4 KB above its base.
    {"reserved 4 KB above the base", {rng(0x40000000, 128 * M, 0, 7)},
     rng(0x40001000, 2 * M, 2, 7), true,
     {rng(0x40000000, K, 0, 7), R{0x40201000, 0x47ffffff, 7}}},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Maps_env e;
      for (auto const &r : c.before)
        ASSERT_TRUE(e.ram.insert(r));
      EXPECT_EQ(e.ram.set_range(c.set), c.ok);
      EXPECT_EQ(ranges(e.ram), c.after);
      // Splitting adds nodes and absorbing removes them, so the tree may have been rebalanced. A
      // correct list of ranges alone would not reveal a wrong balance field.
      avl_check(e.ram.root());
    }
}

TEST_F(Map_fixture, Claim)
{
  struct Case
  {
    char const *name;
    R node;
    // The wanted rights are bits: 4 read, 2 write, 1 execute. Each wanted bit has to be in the
    // node's kind, so 5 is refused on kind 6, which lacks the 1.
    uint32_t owner, wanted;
    bool ok;
    // The rights of the node, not those asked for: a read claim (4) on free memory of kind 7
    // returns 7. Rows that are refused leave the loop before this is compared.
    uint32_t kind;
  } const cases[] = {
    {"free RAM, read", rng(0x40000000, 16 * K, 0, 7), 4, 4, true, 7},
    {"free RAM, write and fetch", rng(0x40000000, 16 * K, 0, 7), 12, 7, true, 7},
    {"own RWX, read", rng(0x40000000, 16 * K, 4, 7), 4, 4, true, 7},
    {"another client's", rng(0x40000000, 16 * K, 4, 7), 12, 4, false, 0},
    {"write on RX", rng(0x40000000, 16 * K, 4, 5), 4, 6, false, 0},
    {"fetch on RW", rng(0x40000000, 16 * K, 4, 6), 4, 5, false, 0},
    {"kind 0 refuses reading", rng(0x40000000, 16 * K, 4, 0), 4, 4, false, 0},
    {"RW, write", rng(0x40000000, 16 * K, 4, 6), 4, 6, true, 6},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Maps_env e;
      ASSERT_TRUE(e.ram.insert(c.node));
      uint32_t kind = 0;
      EXPECT_EQ(e.ram.claim(rng(0x40004000, K, c.owner, c.wanted), &kind), c.ok);
      if (!c.ok)
        {
          // A refused claim must not have split the node on the way.
          EXPECT_EQ(ranges(e.ram), std::vector<R>{c.node});
          continue;
        }
      EXPECT_EQ(kind, c.kind);
      // The lookup goes by address; owner and kind of the argument are 0 here and still find a
      // claimed node.
      R const *r = e.ram.find(rng(0x40004000, K, 0, 0));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->owner(), c.owner);
      EXPECT_EQ(r->kind, c.kind);
    }
}

TEST_F(Map_fixture, ClaimedNeighboursMergeBetweenFreeNodes)
{
  fill({rng(0x40000000, 16 * K, 0, 7)});
  uint32_t kind;
  ASSERT_TRUE(m.claim(rng(0x40004000, K, 4, 4), &kind));
  // The two claims want different rights, 4 and 6, yet end up in one node, because a claimed page
  // keeps the kind of the free node it came from. The 16 pages become 4 free, 2 owned and 10 free.
  ASSERT_TRUE(m.claim(rng(0x40005000, K, 4, 6), &kind));
  EXPECT_EQ(ranges(m), (std::vector<R>{rng(0x40000000, 4 * K, 0, 7), rng(0x40004000, 2 * K, 4, 7),
                                       rng(0x40006000, 10 * K, 0, 7)}));
  // A range over two nodes is not inside one.
  EXPECT_FALSE(m.claim(rng(0x40003000, 2 * K, 4, 4), &kind));
}

TEST_F(Map_fixture, AllocAnyIsAlignedToItsSize)
{
  // A free node 592 KB above a 1 MB boundary: the next boundary.
  fill({rng(0x40000000, 0x10000, 4, 7), rng(0x40000000 + 0x94000, 4 * M, 0, 7)});
  // The free node starts at 0x40094000. Rounding up to a multiple of 1 MB gives 0x40100000, and
  // the part below stays free for smaller requests.
  EXPECT_EQ(m.alloc_any(M, 12), 0x40100000u);
  R const *r = m.find(rng(0x40100000, M, 0, 0));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*r, rng(0x40100000, M, 12, 7));
  // The lowest fitting block: the head of the free node.
  EXPECT_EQ(m.alloc_any(4 * K, 12), 0x40094000u);
  // Too big for what is left.
  EXPECT_EQ(m.alloc_any(4 * M, 12), ~0U);
  // Three pages would fit, but the size is not a power of two, so there is no alignment to derive
  // from it. The failure value ~0U cannot be mistaken for a page address.
  EXPECT_EQ(m.alloc_any(3 * K, 12), ~0U);
  avl_check(m.root());
}

TEST_F(Map_fixture, AllocAnySkipsOwnedAndTooSmallNodesAndNeverWraps)
{
  // The lowest node is large enough but belongs to client 4. It is passed over even when client 4
  // itself asks, since allocation hands out free memory.
  fill({rng(0x10000, 2 * M, 4, 7), rng(0x300000, 8 * K, 0, 7), R{0xfff01000, ~0U, 7}});
  // 8 KB fits the free node; 1 MB would need to wrap past the top.
  EXPECT_EQ(m.alloc_any(M, 4), ~0U);
  EXPECT_EQ(m.alloc_any(8 * K, 4), 0x300000u);
  // Ends exactly on the last byte: 0xfff80000 + 0x7ffff = 0xffffffff. A check that compared the
  // end plus one would see 0 and refuse it.
  EXPECT_EQ(m.alloc_any(0x80000, 4), 0xfff80000u);
}

TEST_F(Map_fixture, AssignFailingForMemoryLeavesTheMapAsItWas)
{
  // The tail takes the slab's last node; the range itself finds none.
  Maps_env e(1);
  ASSERT_TRUE(e.ram.insert(rng(0x100000, 16 * K, 0, 7)));
  std::vector<Mem_map::Node *> hold;
  // The map's own node is part of the count, so the loop leaves one node. Cutting a page out of
  // the middle needs two: one for the range and one for the tail behind it.
  while (e.slab.nodes_in_use() < Node_slab::Nodes_per_page - 1)
    hold.push_back(e.slab.alloc());
  R *n = e.ram.find(rng(0x104000, K, 0, 0));
  EXPECT_FALSE(e.ram.assign(n, rng(0x104000, K, 4, 7)));
  // The free node had to be shortened for the split, so its old end must be restored when the
  // second node is missing.
  EXPECT_EQ(ranges(e.ram), (std::vector<R>{rng(0x100000, 16 * K, 0, 7)}));
  EXPECT_NE(e.out.text().find("TESSEL0: Out of memory\n"), std::string::npos);
  EXPECT_EQ(e.slab.nodes_in_use(), Node_slab::Nodes_per_page - 1);   // the tail is freed again
}

TEST_F(Map_fixture, AssignOnlyToFreeOrOwnNodes)
{
  fill({rng(0x100000, 16 * K, 12, 5)});
  R *n = m.find(rng(0x100000, K, 0, 0));
  EXPECT_FALSE(m.assign(n, rng(0x100000, K, 4, 5)));
  EXPECT_TRUE(m.assign(n, rng(0x100000, 16 * K, 12, 5)));   // no change
  EXPECT_FALSE(m.assign(n, rng(0x0ff000, 2 * K, 12, 7)));   // not inside
  EXPECT_EQ(ranges(m), std::vector<R>{rng(0x100000, 16 * K, 12, 5)});
  // alloc_range() answers with the start address, without owner bits, or with ~0U when the memory
  // belongs to another client.
  EXPECT_EQ(m.alloc_range(rng(0x104000, K, 4, 7)), ~0U);
  EXPECT_EQ(m.alloc_range(rng(0x104000, K, 12, 7)), 0x104000u);
}

// Without the second argument the range must lie within one node. With true an overlap is enough:
// 0x103000-0x104fff shares its first page with the node that ends at 0x103fff. A range in the gap
// or an empty one finds nothing either way.
TEST_F(Map_fixture, FindWholeOrPartial)
{
  fill({rng(0x100000, 4 * K, 0, 7), rng(0x108000, 4 * K, 4, 7)});
  EXPECT_EQ(m.find(rng(0x101000, K, 0, 0))->start_page(), 0x100000u);
  EXPECT_EQ(m.find(rng(0x103000, 2 * K, 0, 0)), nullptr);
  EXPECT_EQ(m.find(rng(0x103000, 2 * K, 0, 0), true)->start_page(), 0x100000u);
  EXPECT_EQ(m.find(rng(0x104000, 4 * K, 0, 0), true), nullptr);
  EXPECT_EQ(m.find(R{0x105000, 0x104fff, 0}, true), nullptr);
}

TEST_F(Map_fixture, AddFreeAbsorbsWhatItOverlaps)
{
  // The added range 0x102000-0x107fff reaches into both lower nodes. The result spans all three,
  // 0x100000-0x109fff, and takes owner 0 and kind 6 from the added range, whoever owned the parts
  // before.
  fill({rng(0x100000, 4 * K, 4, 5), rng(0x106000, 4 * K, 12, 7), rng(0x200000, K, 4, 7)});
  EXPECT_TRUE(m.add_free(rng(0x102000, 6 * K, 0, 6)));
  EXPECT_EQ(ranges(m), (std::vector<R>{rng(0x100000, 10 * K, 0, 6), rng(0x200000, K, 4, 7)}));
  // An empty range counts as success here, whereas insert() and set_range() refuse it.
  EXPECT_TRUE(m.add_free(R{0x5000, 0x4fff, 6}));
}

TEST_F(Map_fixture, PrintsRanges)
{
  m.dump();
  EXPECT_EQ(env.out.take(), "");
  // Ends are printed to the byte, so 402687ff is not rounded to a page. The owner appears in
  // decimal and missing rights as dashes.
  fill({R{0, 0x3fffffff, 6}, R{0x40240000 | 4, 0x402687ff, 7}, rng(0x50000000, K, 12, 1)});
  m.dump();
  EXPECT_EQ(env.out.take(),
            "[0:RW-:0;3fffffff]\n[4:RWX:40240000;402687ff]\n[12:--X:50000000;50000fff]\n");
}

TEST(Morecore, FeedsTheSlabFromTheTopOfTheRamMap)
{
  // Real host pages are needed because the slab writes its nodes into the page it gets from this
  // map.
  Host_pages ram(8);
  Maps_env e(1, true);
  ASSERT_TRUE(e.ram.add_free(R{ram.first(), ram.last_byte(), 7}));
  // Fill the seed page's nodes with ranges that cannot merge.
  unsigned i = 0;
  // A step of two pages leaves a hole after each range, which keeps them from merging. The RAM
  // map's node already occupies one place in the seed page.
  while (e.slab.nodes_in_use() < Node_slab::Nodes_per_page)
    ASSERT_TRUE(e.iomem.insert(rng(0x1000000 + 2 * K * i++, K, 0, 6)));
  e.out.take();

  ASSERT_TRUE(e.iomem.insert(rng(0x1000000 + 2 * K * i, K, 0, 6)));
  uint32_t const top = ram.page(7);
  char want[160];
  std::snprintf(want, sizeof(want),
                "TESSEL0: morecore: total=8kB avail=4kB: added [2:RWX:%x;%x]\n", top, top + 0xfff);
  EXPECT_EQ(e.out.take(), want);
  // Taking the page from the top just shortens the node. That needs no new node, which matters
  // because the slab is empty at this moment.
  EXPECT_EQ(ranges(e.ram), (std::vector<R>{R{ram.first(), top - 1, 7}}));
  EXPECT_EQ(e.slab.pages(), 2u);
}

TEST(Morecore, LeavesTheNodeBeingAssignedAlone)
{
  // The highest free node is being split when the slab runs dry: the page
  // for the slab comes from the next free node below it.
  Host_pages low(2);
  Maps_env e(1, true);
  ASSERT_TRUE(e.ram.insert(R{low.first(), low.last_byte(), 7}));
  // This range has no host pages behind it, so a slab page taken from here could not be written.
  // Shrinking it would also change the node that assign() is working on.
  ASSERT_TRUE(e.ram.insert(rng(0x70000000, 16 * K, 0, 7)));
  std::vector<Mem_map::Node *> hold;
  while (e.slab.nodes_in_use() < Node_slab::Nodes_per_page)
    hold.push_back(e.slab.alloc());
  e.out.take();

  R *n = e.ram.find(rng(0x70004000, K, 0, 0));
  ASSERT_TRUE(e.ram.assign(n, rng(0x70004000, K, 4, 7)));
  // The lower node gave its upper page to the slab, and the upper one is split into 4, 1 and 11
  // pages as requested.
  EXPECT_EQ(ranges(e.ram), (std::vector<R>{R{low.first(), low.first() + 0xfff, 7},
                                           rng(0x70000000, 4 * K, 0, 7), rng(0x70004000, K, 4, 7),
                                           rng(0x70005000, 11 * K, 0, 7)}));
  char want[160];
  std::snprintf(want, sizeof(want), "TESSEL0: morecore: total=8kB avail=4kB: added [2:RWX:%x;%x]\n",
                low.page(1), low.page(1) + 0xfff);
  EXPECT_EQ(e.out.take(), want);
}

TEST(Morecore, WithoutFreeRamTheInsertFails)
{
  Maps_env e(1, true);
  std::vector<Mem_map::Node *> hold;
  // Both maps are empty, so the slab's nodes are all held by the test and there is no RAM to take
  // a page from. The insert reports this twice, first from morecore and then as out of memory.
  while (e.slab.nodes_in_use() < Node_slab::Nodes_per_page)
    hold.push_back(e.slab.alloc());
  EXPECT_FALSE(e.iomem.insert(rng(0x1000, K, 0, 6)));
  EXPECT_EQ(e.out.take(),
            "TESSEL0: morecore did not find more free memory\nTESSEL0: Out of memory\n");
  EXPECT_TRUE(ranges(e.iomem).empty());
}

TEST(Fatal, AssertionGoesToTheLogThenTheThreadStops)
{
  Fake_ipc ipc;
  set_fatal_ipc(&ipc);
  EXPECT_THROW(T0_ASSERT(1 == 2), Fake_ipc::Stop);
  // ipc is local to the test, so the global pointer must be cleared before it goes out of scope.
  set_fatal_ipc(nullptr);
  std::string const log = ipc.log();
  EXPECT_NE(log.find(": Assertion `1 == 2' failed.\n"), std::string::npos) << log;
  // The message contains the source file's name, so renaming this file means changing this line.
  EXPECT_NE(log.find("mem_map_test.cc:"), std::string::npos) << log;
  // Exchange registers on itself: raise an exception, keep pc and sp.
  Fake_ipc::Call const &c = ipc.calls.back();
  EXPECT_EQ(c.selector, 0xfffff803u);
  EXPECT_EQ(c.tag.label(), -12);
  EXPECT_EQ(c.tag.words(), 3u);
  EXPECT_EQ(c.utcb.values[0], 0x20001u);
  EXPECT_EQ(c.utcb.values[1], ~0U);
  EXPECT_EQ(c.utcb.values[2], ~0U);
}

}
