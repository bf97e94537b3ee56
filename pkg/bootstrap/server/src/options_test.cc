/*
 * Checks the option search and the size parser on small tables, comparing positions as distances
 * from the start of the text.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckArg, FindsAnywhereAndToleratesNull)
{
  EXPECT_EQ(check_arg(nullptr, "-wait"), nullptr);
  char const *line = "boot x-wait";
  // Found inside x-wait: unlike check_arg_str, this search ignores word boundaries.
  EXPECT_EQ(check_arg(line, "-wait"), line + 6);
  EXPECT_EQ(check_arg(line, "-nowhere"), nullptr);
}

TEST(CheckArgStr, WordsOnly)
{
  struct { char const *line; long pos; } const cases[] = {
    {"-noserial", 0},
    {"bootstrap -noserial", 10},
    {"bootstrap\t-noserial", 10},
    {"bootstrap x-noserial", -1},               // inside another word only
    {"a-noserial -noserial", 11},                // later as a word of its own
    {"bootstrap -noserialfoo", 10},              // no delimiter needed behind
    {"", -1},
  };
  for (auto const &c : cases)
    {
      char const *r = check_arg_str(c.line, "-noserial");
      // A null result becomes -1, the table's mark for not found.
      EXPECT_EQ(r ? r - c.line : -1, c.pos) << c.line;
    }
  EXPECT_EQ(check_arg_str(nullptr, "-noserial"), nullptr);
}

TEST(ParseMemvalue, SuffixesAndBases)
{
  // The used count includes the suffix: 128M@ stops at 4, which leaves the @ to the caller. The
  // literal of all ones fits the type but still answers 1, as it equals the overflow result.
  struct { char const *text; int ret; unsigned long long value; long used; } const cases[] = {
    {"128M@", 0, 128ULL << 20, 4},
    {"4G", 0, 4ULL << 30, 2},
    {"64K", 0, 64ULL << 10, 3},
    {"64k", 0, 64ULL << 10, 3},
    {"0x1000", 0, 0x1000, 6},
    {"010", 0, 8, 3},
    {"100x", 0, 100, 3},                         // other characters: bytes
    {"0xffffffffffffffff", 1, ~0ULL, 18},
    {"99999999999999999999999", 1, ~0ULL, 23},   // overflow
  };
  for (auto const &c : cases)
    {
      unsigned long long v = 0;
      char const *end = nullptr;
      EXPECT_EQ(parse_memvalue(c.text, &v, &end), c.ret) << c.text;
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(end - c.text, c.used) << c.text;
    }
}

}
