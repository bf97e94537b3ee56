// The balanced tree against a model (an ordered map of non-overlapping
// ranges) under random inserts, removals and look-ups; after every step
// the tree's order, heights and balance marks are checked.

#include <stdint.h>

#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "avl_tree.h"

namespace {

struct Range_node : cxx::Avl_tree_node
{
  uint32_t start, end;                  // end inclusive
};

using Tree = cxx::Avl_tree<Range_node, cxx::Avl_range_traits<Range_node>>;
using Model = std::map<uint32_t, uint32_t>;   // start -> end
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// The height of the subtree; fails the test on a wrong balance mark.
int checked_height(cxx::Avl_tree_node const *n)
{
  if (!n)
    return 0;
  int const l = checked_height(n->left()), r = checked_height(n->right());
  EXPECT_LE(abs(r - l), 1);
  EXPECT_EQ(n->balance(), r - l);
  return 1 + (l > r ? l : r);
}

void check(Tree const &t, Model const &m)
{
  Pairs got;
  t.for_each([&](Range_node const *n) { got.push_back({n->start, n->end}); });
  ASSERT_EQ(got, Pairs(m.begin(), m.end()));
  checked_height(t.root());
}

// The model's range that overlaps [s, e] first, or end().
Model::const_iterator first_overlap(Model const &m, uint32_t s, uint32_t e)
{
  auto it = m.upper_bound(s);
  if (it != m.begin() && std::prev(it)->second >= s)
    --it;
  return it != m.end() && it->first <= e ? it : m.end();
}

TEST(AvlTree, RandomOperationsAgainstModel)
{
  for (uint32_t seed : {1U, 2U, 3U, 0x5eedU})
    {
      SCOPED_TRACE(seed);
      std::mt19937 rng(seed);
      std::vector<Range_node> pool(600);
      std::vector<Range_node *> free_nodes;
      for (auto &n : pool)
        free_nodes.push_back(&n);
      Tree t;
      Model m;
      // A small key space makes collisions frequent.
      auto point = [&] { return uint32_t(rng() % 4000); };
      for (unsigned step = 0; step < 6000; ++step)
        {
          uint32_t const s = point(), e = s + rng() % 40;
          switch (rng() % 4)
            {
            case 0:
            case 1:
              if (!free_nodes.empty())
                {
                  Range_node *n = free_nodes.back();
                  n->start = s;
                  n->end = e;
                  Range_node *c = t.insert(n);
                  auto const o = first_overlap(m, s, e);
                  ASSERT_EQ(c == nullptr, o == m.end());
                  if (c)
                    ASSERT_TRUE(c->end >= s && c->start <= e);
                  else
                    {
                      m[s] = e;
                      free_nodes.pop_back();
                    }
                }
              break;
            case 2:
              {
                Range_node *n = t.remove({s, s});
                auto const o = first_overlap(m, s, s);
                ASSERT_EQ(n != nullptr, o != m.end());
                if (n)
                  {
                    ASSERT_EQ(n->start, o->first);
                    m.erase(o);
                    free_nodes.push_back(n);
                  }
              }
              break;
            default:
              {
                Range_node *f = t.find({s, e});
                ASSERT_EQ(f != nullptr, first_overlap(m, s, e) != m.end());
                // The first range not below [s, e]: the first that ends
                // at or after s.
                Range_node *lb = t.lower_bound({s, e});
                auto it = m.upper_bound(s);
                if (it != m.begin() && std::prev(it)->second >= s)
                  --it;
                ASSERT_EQ(lb ? lb->start : ~0U, it == m.end() ? ~0U : it->first);
                Range_node *nx = lb ? t.next(lb) : nullptr;
                if (lb)
                  ++it;
                ASSERT_EQ(nx ? nx->start : ~0U, it == m.end() ? ~0U : it->first);
              }
              break;
            }
          check(t, m);
        }
      unsigned n = 0;
      t.clear([&](Range_node *) { ++n; });
      EXPECT_EQ(n, m.size());
      EXPECT_TRUE(t.empty());
    }
}

// Ascending inserts (the worst case of a plain search tree) keep the
// height logarithmic, and removing every other node keeps it balanced.
TEST(AvlTree, SortedInsertsStayShallow)
{
  std::vector<Range_node> pool(4095);
  Tree t;
  for (uint32_t i = 0; i < pool.size(); ++i)
    {
      pool[i].start = pool[i].end = i;
      ASSERT_EQ(t.insert(&pool[i]), nullptr);
    }
  EXPECT_EQ(checked_height(t.root()), 12);
  for (uint32_t i = 0; i < pool.size(); i += 2)
    ASSERT_EQ(t.remove({i, i}), &pool[i]);
  EXPECT_LE(checked_height(t.root()), 12);
  EXPECT_EQ(t.first()->start, 1U);
}

}
