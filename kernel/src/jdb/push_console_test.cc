/*
 * Checks key delivery, the underscore translation and the full ring through the console's public
 * methods, each test on a fresh console.
 */
#include "push_console.h"

#include <gtest/gtest.h>

namespace {

TEST(Push_console, DeliversPushedKeysUnderscoreAsReturn)
{
  Push_console p;
  EXPECT_EQ(p.get_attributes(), 0x22u);
  EXPECT_EQ(p.char_avail(), 0);
  p.push('t');
  p.push('_');
  EXPECT_EQ(p.char_avail(), 1);
  EXPECT_EQ(p.getchar(), 't');
  EXPECT_EQ(p.getchar(), '\r');
  EXPECT_EQ(p.getchar(), -1);
  EXPECT_EQ(p.write("ignored", 7), 7);
}

TEST(Push_console, HoldsAtMost255AndDropsTheRest)
{
  Push_console p;
  // The first round leaves both indices at 255, so the second fills and drains across the wrap.
  for (int round = 0; round < 2; ++round)      // the indices wrap
    {
      for (int i = 0; i < 300; ++i)
        p.push(char('a' + i % 26));
      int n = 0;
      for (int c; (c = p.getchar()) != -1; ++n)
        EXPECT_EQ(c, 'a' + n % 26);
      EXPECT_EQ(n, 255);
    }
  p.push('x');
  p.clear();
  EXPECT_EQ(p.getchar(), -1);
}

}
