#include "jdb_regex.h"

#include <gtest/gtest.h>

#include "simple_malloc_heap.h"

namespace {

struct Jdb_regex_test : ::testing::Test
{
  void SetUp() override { simple_malloc_ready(); }
};

TEST_F(Jdb_regex_test, FindsWhereTheExpressionMatches)
{
  Jdb_regex re;
  char const text[] = "ipc call to gate 0x1f";
  char const *start = nullptr, *end = nullptr;
  EXPECT_FALSE(re.find(text, &start, &end));     // nothing compiled yet

  ASSERT_TRUE(re.start("gate 0x[0-9a-f]+"));
  ASSERT_TRUE(re.find(text, &start, &end));
  EXPECT_EQ(start, text + 12);
  EXPECT_EQ(end, text + 21);
  EXPECT_TRUE(re.find(text, nullptr, nullptr));
  EXPECT_FALSE(re.find("IPC CALL", &start, &end));   // case-sensitive

  // An empty or null pattern keeps the expression in force.
  EXPECT_TRUE(re.start(""));
  EXPECT_TRUE(re.start(nullptr));
  EXPECT_TRUE(re.find(text, nullptr, nullptr));

  // A pattern that does not compile leaves no expression.
  EXPECT_FALSE(re.start("gate)"));
  EXPECT_FALSE(re.find(text, &start, &end));

  ASSERT_TRUE(re.start("call"));
  re.finish();
  EXPECT_FALSE(re.find(text, &start, &end));
}

TEST_F(Jdb_regex_test, ReplacedAndDestroyedExpressionsAreFreed)
{
  // Each start releases the expression before; so does the destructor.
  Jdb_regex kept;
  for (unsigned i = 0; i < 2000; ++i)
    {
      ASSERT_TRUE(kept.start("(thread|task)[0-9]{1,4}")) << i;
      Jdb_regex scoped;
      ASSERT_TRUE(scoped.start("x*(y|z)+")) << i;
    }
}

}
