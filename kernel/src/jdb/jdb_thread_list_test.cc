/*
 * Checks the timeout column's text for microsecond values on both sides of each unit change, from
 * negative through zero to past 99 seconds; every expected text is five characters wide.
 */
#include "jdb_thread_list.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Thread_list, TimeoutColumn)
{
  struct Case { Signed64 left_us; char const *text; };
  Case const cases[] = {
    {-1, " over"}, {0, "   0u"}, {999, " 999u"}, {1000, "   1m"}, {50000, "  50m"},
    {999999, " 999m"}, {1000000, "   1s"}, {99999999, "  99s"}, {100000000, " >99s"},
  };
  for (Case const &c : cases)
    {
      char buf[12];
      Jdb_thread_list::timeout_text(c.left_us, buf, sizeof(buf));
      EXPECT_EQ(std::string(buf), c.text) << c.left_us;
    }
}

}
