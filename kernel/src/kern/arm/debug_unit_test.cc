#include "debug_unit.h"

#include <gtest/gtest.h>

namespace {

using namespace Debug_unit;

TEST(Debug_unit, IdentificationOfQemusCortexA15)
{
  Mword const didr = 0x3515f021;
  EXPECT_EQ(breakpoints(didr), 6u);
  EXPECT_EQ(watchpoints(didr), 4u);
  EXPECT_EQ(context_cmps(didr), 2u);
  EXPECT_STREQ(version_name(version(didr)), "v7.1");
  EXPECT_EQ(variant(didr), 2u);
  EXPECT_EQ(revision(didr), 1u);
  // No hardware debugging without a named version.
  for (unsigned v : {0u, 6u, 7u, 8u, 15u})
    EXPECT_EQ(version_name(v), nullptr) << v;
}

// Both privilege levels match (the control fields that select none never
// fire), and the byte selects pick the instruction's halfword.
TEST(Debug_unit, BreakpointControlWordsFire)
{
  struct { Address a; Mword bvr, bcr; } const cases[] = {
    {0x40500014, 0x40500014, 0x1e7},     // ARM: the whole word
    {0x40500016, 0x40500014, 0x187},     // Thumb, second halfword
    {0x40500014 | 1, 0x40500014, 0x1e7}, // a Thumb function pointer's bit 0
  };
  for (auto const &c : cases)
    {
      EXPECT_EQ(bvr_for(c.a), c.bvr) << std::hex << c.a;
      EXPECT_EQ(bcr_for(c.a), c.bcr) << std::hex << c.a;
      EXPECT_EQ(bp_addr(bvr_for(c.a), bcr_for(c.a)), c.a & ~Address(1)) << std::hex << c.a;
      EXPECT_EQ(bcr_for(c.a) & 6, Pl0_and_pl1);
    }
}

TEST(Debug_unit, WatchpointsCoverTheirBytesWherever)
{
  struct { Address a; unsigned len, lsc; bool ok; Mword wvr, wcr; } const cases[] = {
    {0x40503000, 4, 2, true, 0x40503000, 0x1f7},          // stores of a word
    {0x40503000, 1, 1, true, 0x40503000, 0x02f},
    {0x40503001, 2, 3, true, 0x40503000, 0x0df},          // bytes 1-2 of the word
    {0x40503002, 4, 2, true, 0x40503000, 0x797},          // bytes 2-5 of the doubleword
    {0x40503000, 8, 1, true, 0x40503000, 0x1fef},
    {0x40503004, 4, 3, true, 0x40503004, 0x1ff},
    {0x40503006, 4, 2, false, 0, 0},                      // across a doubleword
    {0x40503004, 8, 2, false, 0, 0},
    {0x40503000, 9, 2, false, 0, 0},
    {0x40503000, 0, 2, false, 0, 0},
  };
  for (auto const &c : cases)
    {
      Mword wvr = 0, wcr = 0;
      EXPECT_EQ(watch_regs(c.a, c.len, c.lsc, &wvr, &wcr), c.ok) << std::hex << c.a << " " << c.len;
      if (!c.ok)
        continue;
      EXPECT_EQ(wvr, c.wvr) << std::hex << c.a << " " << c.len;
      EXPECT_EQ(wcr, c.wcr) << std::hex << c.a << " " << c.len;
      // Exactly the asked bytes.
      for (Address b = c.a - 8; b < c.a + 16; ++b)
        EXPECT_EQ(wp_covers(wvr, wcr, b), b >= c.a && b < c.a + c.len) << std::hex << b;
    }
}

}
