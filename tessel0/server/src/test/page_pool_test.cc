#include <gtest/gtest.h>

#include "test_env.h"

namespace {

TEST(Page_pool, AddMergesTouchingBlocksAndCountsTotal)
{
  Host_pages h(4);
  Page_pool p;
  EXPECT_EQ(p.take_page(), 0u);
  p.add(h.page(2));
  p.add(h.page(0));
  EXPECT_EQ(p.total(), 2 * 4096u);
  EXPECT_EQ(p.available(), 2 * 4096u);
  p.add(h.page(1));                           // joins both into one block
  EXPECT_EQ(p.available(), 3 * 4096u);
  // Lowest first, and the block gives its pages one by one.
  EXPECT_EQ(p.take_page(), h.page(0));
  EXPECT_EQ(p.take_page(), h.page(1));
  EXPECT_EQ(p.take_page(), h.page(2));
  EXPECT_EQ(p.take_page(), 0u);
  EXPECT_EQ(p.total(), 3 * 4096u);            // never decreases
}

TEST(Page_pool, GiveBackIsNotCounted)
{
  Host_pages h(2);
  Page_pool p;
  p.add(h.page(0));
  uint32_t const pg = p.take_page();
  p.give_back(pg);
  p.give_back(h.page(1));
  EXPECT_EQ(p.total(), 4096u);
  EXPECT_EQ(p.available(), 2 * 4096u);
}

}
