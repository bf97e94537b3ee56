/*
 * Checks the allocator for map nodes, which cuts pages from a Page_pool into nodes and moves each
 * page between full, partly used and empty as nodes come and go. Up to two empty pages are kept
 * for reuse and a further one returns to the pool. The tests therefore watch the counters of slab
 * and pool together.
 */
#include <set>

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

TEST(Node_slab, PagesFillAndMoveBetweenLists)
{
  Host_pages h(4);
  Page_pool pool;
  for (unsigned i = 0; i < 4; ++i)
    pool.add(h.page(i));
  Node_slab s(&pool);

  std::vector<Mem_map::Node *> nodes;
  std::set<Mem_map::Node *> distinct;
  for (unsigned i = 0; i < Node_slab::Nodes_per_page + 1; ++i)
    {
      Mem_map::Node *n = s.alloc();
      ASSERT_NE(n, nullptr);
      // Cleared, inside the pool's pages, clear of the page header.
      EXPECT_EQ(n->r.start | n->r.end | n->r.kind, 0u);
      // The page header lies behind the nodes, so the last byte of a node must stay below its
      // offset within the page.
      EXPECT_LE(reinterpret_cast<uintptr_t>(n) % 4096 + sizeof(*n), unsigned(Node_slab::Header_offset));
      distinct.insert(n);
      nodes.push_back(n);
      n->r.end = ~0U;                          // used memory is not reused
    }
  EXPECT_EQ(distinct.size(), nodes.size());
  EXPECT_EQ(s.pages(), 2u);                    // 169 fill the first page
  EXPECT_EQ(s.empty_pages(), 0u);
  EXPECT_EQ(s.nodes_in_use(), Node_slab::Nodes_per_page + 1);

  for (auto *n : nodes)
    s.free(n);
  EXPECT_EQ(s.nodes_in_use(), 0u);
  EXPECT_EQ(s.empty_pages(), 2u);              // two empty pages are kept
  EXPECT_EQ(s.pages(), 2u);
  // Four pages were added and two of them remain with the slab, empty but not returned.
  EXPECT_EQ(pool.available(), 2 * 4096u);
}

TEST(Node_slab, AThirdEmptyPageGoesBackToThePool)
{
  Host_pages h(3);
  Page_pool pool;
  for (unsigned i = 0; i < 3; ++i)
    pool.add(h.page(i));
  Node_slab s(&pool);

  std::vector<Mem_map::Node *> nodes;
  // Exactly three full pages, 507 nodes, so the next request finds neither a free node nor a page.
  for (unsigned i = 0; i < 3 * Node_slab::Nodes_per_page; ++i)
    nodes.push_back(s.alloc());
  EXPECT_EQ(s.pages(), 3u);
  EXPECT_EQ(s.alloc(), nullptr);              // the pool is dry
  EXPECT_EQ(pool.available(), 0u);

  for (auto *n : nodes)
    s.free(n);
  EXPECT_EQ(s.pages(), 2u);
  EXPECT_EQ(s.empty_pages(), 2u);
  // One page came back. The total below still says three, since it counts what was added and not
  // where it is now.
  EXPECT_EQ(pool.available(), 4096u);
  EXPECT_EQ(pool.total(), 3 * 4096u);
}

TEST(Node_slab, ForeignNodesAreIgnored)
{
  Host_pages h(2);
  Page_pool pool;
  pool.add(h.page(0));
  Node_slab s(&pool), other(&pool);
  Mem_map::Node *n = s.alloc();
  // Both slabs use the same pool, so the node's page comes from familiar memory but belongs to the
  // other slab. Accepting it would damage the counts of both.
  other.free(n);
  EXPECT_EQ(s.nodes_in_use(), 1u);
  s.free(nullptr);
  s.free(n);
  EXPECT_EQ(s.nodes_in_use(), 0u);
}

TEST(Node_slab, CountsForTheDebugDump)
{
  // nodes in use = (pages - empty pages) * 169 - free nodes of partly used pages
  Host_pages h(3);
  Page_pool pool;
  for (unsigned i = 0; i < 3; ++i)
    pool.add(h.page(i));
  Node_slab s(&pool);
  std::vector<Mem_map::Node *> nodes;
  // 169 nodes fill the first page and 31 go to the second. Freeing 50 of the first leaves 119 + 31
  // = 150, or by the formula 2 * 169 - (50 + 138).
  for (unsigned i = 0; i < 200; ++i)
    nodes.push_back(s.alloc());
  for (unsigned i = 0; i < 50; ++i)
    s.free(nodes[i]);
  EXPECT_EQ(s.nodes_in_use(), 150u);
  EXPECT_EQ(s.pages(), 2u);
}

}
