/*
 * Tests the output stream and the back end's number formatting together. A recording back end
 * keeps the text of each write as a separate string, so a test can check both the joined output
 * and how many writes produced it. The fixture builds a fresh recorder and stream per test, so a
 * base set in one test does not reach the next.
 */
#include "basic_ostream.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The using-declaration is needed because overriding one write would hide the inherited number
// overloads.
struct Recorder : Zv::IOBackend
{
  void write(char const *text, int length) override
  { calls.emplace_back(text, length); }
  using Zv::IOBackend::write;

  std::string all() const
  { std::string s; for (auto const &c : calls) s += c; return s; }

  std::vector<std::string> calls;
};

struct Stream : ::testing::Test
{
  Recorder rec;
  Zv::BasicOStream os{&rec};
};

TEST(Board, RunsAsA32BitArmProgram)
{
  EXPECT_EQ(sizeof(void *), 4u);
  EXPECT_EQ(sizeof(long), 4u);
  EXPECT_EQ(alignof(std::uint64_t), 8u);
  // With 8-byte alignment b starts at offset 8, behind 4 bytes of padding, which gives 16.
  struct S { std::uint32_t a; std::uint64_t b; };
  EXPECT_EQ(sizeof(S), 16u);
#if !defined(__arm__)
  FAIL() << "not built for ARM";
#endif
}

TEST_F(Stream, SignedNumbers)
{
  // Negative numbers print as sign and magnitude in either base, so -255 in hex is -ff and not a
  // two's complement pattern.
  struct { long long v; bool hex; char const *text; } const cases[] = {
    {0, false, "0"},
    {0, true, "0"},
    {-1, false, "-1"},
    {-255, true, "-ff"},
    {LLONG_MIN, false, "-9223372036854775808"},
    {LLONG_MAX, true, "7fffffffffffffff"},
    {1234567890123LL, false, "1234567890123"},
  };
  for (auto const &c : cases)
    {
      rec.calls.clear();
      os << (c.hex ? Zv::hex : Zv::dec) << c.v;
      ASSERT_EQ(rec.calls.size(), 1u) << c.text;  // one back-end call a number
      EXPECT_EQ(rec.calls[0], c.text);
    }
}

TEST_F(Stream, UnsignedNumbers)
{
  os << ~0ULL;
  os << Zv::hex << ~0ULL << Zv::dec << " " << 0u << " " << 42ul;
  EXPECT_EQ(rec.all(), "18446744073709551615ffffffffffffffff 0 42");
}

TEST_F(Stream, FormattedNumbers)
{
  // Length 0 prints the digits as they are, and a larger length is capped at 30: asking for 40
  // with four digits gives 26 dots.
  struct { unsigned long long v; unsigned char base, len; char pad; char const *text; } const cases[] = {
    {0x1234, 16, 0, '0', "1234"},
    {0x1234, 16, 2, '0', "34"},
    {0x1234, 16, 6, '0', "001234"},
    {0x1234, 16, 40, '.', "..........................1234"},
    {0, 10, 3, ' ', "  0"},
    {0, 16, 0, ' ', "0"},
    {255, 2, 0, ' ', "11111111"},
    // Only the 30 lowest-order digits can appear.
    {~0ULL, 2, 0, ' ', "111111111111111111111111111111"},
  };
  for (auto const &c : cases)
    {
      rec.calls.clear();
      os << Zv::formatted(c.v, c.base, c.len, c.pad);
      ASSERT_EQ(rec.calls.size(), 1u) << c.text;
      EXPECT_EQ(rec.calls[0], c.text);
    }
}

TEST_F(Stream, FormattedIgnoresIntMode)
{
  os << Zv::hex << Zv::formatted(99, 10, 0, ' ');
  EXPECT_EQ(rec.all(), "99");
}

TEST_F(Stream, ModifiersAndPointers)
{
  Zv::IOModifier odd{7};
  // 7 matches neither base, so hex stays in force and 255 prints as ff.
  os << Zv::hex << odd << 255;                      // unknown modifier: no change
  os << " " << reinterpret_cast<void *>(0xabc) << " " << 255;   // pointer keeps hex
  os << Zv::dec << " " << reinterpret_cast<void *>(0x10) << " " << 16;
  EXPECT_EQ(rec.all(), "ff abc ff 10 16");
}

TEST_F(Stream, Text)
{
  os << "abc" << static_cast<char const *>(nullptr) << "";
  EXPECT_EQ(rec.all(), "abc(NULL)");
}

// Between the two writes to the back end, the stream has none: what it is
// given then reaches nothing, not even the back end's number base.
TEST_F(Stream, WithoutBackendDropsEverything)
{
  os << "a";
  os.iob = nullptr;
  Zv::BasicOStream &chained = os << "x" << 1 << -1 << 2U << Zv::hex
                                 << reinterpret_cast<void *>(1) << Zv::formatted(1, 10, 2);
  EXPECT_EQ(&chained, &os);
  os.iob = &rec;
  // Decimal output here shows that the hex given in between did not reach the recorder.
  os << 255;
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a", "255"}));
}

}
