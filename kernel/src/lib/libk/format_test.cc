/*
 * Runs the formatter over tables of formats and compares text and length with literal
 * expectations. Each table entry is formatted twice from the same arguments, by the kernel code
 * and by the host's vsnprintf, so that a wrong expectation shows up as well as a wrong result.
 * Entries where the two differ by design opt out of the second comparison. The last three tests
 * bypass the tables, to reach malformed formats, the sink interface and buffers that are too
 * small.
 */
#include "format.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The table holds flag combinations and null strings on purpose.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"

namespace {

// One formatting: ours, with its answered length, and the C library's.
struct Formatted
{
  std::string text;
  int len;
  std::string libc;
};

// The attribute makes the compiler treat the arguments as printf arguments, though the warnings
// this could raise are partly switched off above.
__attribute__((format(printf, 1, 2)))
Formatted fmt(char const *f, ...)
{
  char ours[256], libc[256];
  va_list a, b;
  va_start(a, f);
  // Reading a va_list uses it up, so the second formatter needs its own copy, made before the
  // first one runs.
  va_copy(b, a);
  int n = Format::vformat_buffer(ours, sizeof(ours), f, a);
  vsnprintf(libc, sizeof(libc), f, b);
  va_end(b);
  va_end(a);
  return {ours, n, libc};
}

// The got member is filled by the fmt call inside the table, so the formatting has already
// happened when check starts.
struct Case
{
  char const *want;
  Formatted got;
  bool like_libc = true;      // false where the kernel prints differently
};

void check(std::vector<Case> const &cases)
{
  for (auto const &c : cases)
    {
      EXPECT_EQ(c.got.text, c.want);
      // The length is held against the expected text and not against what vsnprintf answered, so
      // it is checked for the entries that opt out too.
      EXPECT_EQ(c.got.len, static_cast<int>(std::string(c.want).size())) << c.want;
      if (c.like_libc)
        {
          EXPECT_EQ(c.got.libc, c.want) << "the expectation differs from the C library";
        }
    }
}

// Covers how sign, width, zero flag and precision combine. In %7.4d the precision makes -0042,
// five characters, and the width adds two blanks in front. INT32_MIN checks that the magnitude is
// formed without overflow, and 0 checks the case that produces no digits of its own.
TEST(Format, Integers)
{
  check({
    {"42", fmt("%d", 42)},
    {"-42", fmt("%i", -42)},
    {"-2147483648", fmt("%d", INT32_MIN)},
    {"4294967295", fmt("%u", 0xffffffffu)},
    {"  42|42  |00042", fmt("%4d|%-4d|%05d", 42, 42, 42)},
    {"+42 +0 -1", fmt("%+d %+d %+d", 42, 0, -1)},
    {" 42 -42", fmt("% d % d", 42, -42)},
    {"-0042", fmt("%05d", -42)},
    {"  -0042", fmt("%7.4d", -42)},
    {"   042", fmt("%06.3d", 42)},            // a precision turns the 0 flag off
    {"|", fmt("%.0d|", 0)},                   // no digits for 0 at precision 0
    {"   |", fmt("%3.0u|", 0u)},
    {"0", fmt("%d", 0)},
  });
}

// The prefix counts towards the width: %#07x of 0x1f has two characters of prefix and two digits,
// which leaves three zeros. Zero gets no 0x under '#', and in octal its single 0 already satisfies
// the flag.
TEST(Format, HexAndOctal)
{
  check({
    {"deadbeef DEADBEEF", fmt("%x %X", 0xdeadbeefu, 0xdeadbeefu)},
    {"0x1f 0X1F 0", fmt("%#x %#X %#x", 0x1fu, 0x1fu, 0u)},
    {"0x0001f", fmt("%#07x", 0x1fu)},         // zeros go behind the prefix
    {"00001f", fmt("%06x", 0x1fu)},
    {"0x001f", fmt("%#.4x", 0x1fu)},
    {"17 017 0", fmt("%o %#o %#o", 15u, 15u, 0u)},
    {"0", fmt("%#.0o", 0u)},                  // '#' keeps one 0
    {"  0x1f", fmt("%#6x", 0x1fu)},
    {"0x1f  ", fmt("%-#6x", 0x1fu)},
    {"00000000", fmt("%08lx", 0UL)},
  });
}

// UINT64_MAX in octal gives 22 digits, the longest number the digit buffer has to hold.
// 10000000000 lies above 32 bits and so takes the 64-bit division, while 4294967295 is the last
// value on the 32-bit path.
TEST(Format, LengthModifiers)
{
  check({
    {"-1 255", fmt("%hhd %hhu", 255, 255)},
    {"-1 65535", fmt("%hd %hu", 65535, 65535)},
    {"-5 4294967295", fmt("%ld %lu", -5L, 0xffffffffUL)},
    {"-9223372036854775808", fmt("%lld", INT64_MIN)},
    {"18446744073709551615", fmt("%llu", UINT64_MAX)},
    {"123456789abcdef0", fmt("%llx", 0x123456789abcdef0ULL)},
    {"1777777777777777777777", fmt("%llo", UINT64_MAX)},
    {"10000000000", fmt("%llu", 10000000000ULL)},
    {"4096 -3 7", fmt("%zu %td %zd", sizeof(char[4096]), static_cast<ptrdiff_t>(-3),
                      static_cast<ssize_t>(7))},
    {"-7 ffffffffffffffff", fmt("%jd %jx", static_cast<intmax_t>(-7), UINTMAX_MAX)},
    // Arguments after a 64-bit one are still found.
    {"1 2 3", fmt("%d %lld %d", 1, 2LL, 3)},
  });
}

// The two null strings are kernel behaviour, since the C standard leaves %s with a null pointer
// undefined. The precision cuts the replacement text like any other string.
TEST(Format, CharactersAndStrings)
{
  check({
    {"x|  x|x  ", fmt("%c|%3c|%-3c", 'x', 'x', 'x')},
    {"hello", fmt("%s", "hello")},
    {"  hel|hel  |hello", fmt("%5.3s|%-5.3s|%.9s", "hello", "hello", "hello")},
    {"", fmt("%.0s", "hello")},
    {"(null)", fmt("%s", static_cast<char *>(nullptr)), false},
    {"(nu", fmt("%.3s", static_cast<char *>(nullptr)), false},
    {"100%", fmt("100%%")},
    {"a%%b", fmt("a%%%%b")},
  });
}

TEST(Format, StarWidthAndPrecision)
{
  check({
    {"   42", fmt("%*d", 5, 42)},
    {"42   |", fmt("%*d|", -5, 42)},           // a negative width is the - flag
    {"00042", fmt("%.*d", 5, 42)},
    {"42", fmt("%.*d", -1, 42)},               // a negative precision is none
    {"  hel", fmt("%*.*s", 5, 3, "hello")},
  });
}

// The null pointer is not compared with the C library, as the form of %p is left to the
// implementation.
TEST(Format, Pointers)
{
  check({
    {"0x1234", fmt("%p", reinterpret_cast<void *>(0x1234)), true},
    {"0x0", fmt("%p", static_cast<void *>(nullptr)), false},
    {"  0xf0005000", fmt("%12p", reinterpret_cast<void *>(0xf0005000)), true},
  });
}

TEST(Format, UnknownConversionsStayAsTheyAre)
{
  char buf[32];
  // The argument 1 is passed but not consumed, because an unknown conversion is copied without
  // fetching anything.
  auto f = [&](char const *s) {
    // Through a volatile format, so that the compiler does not check it.
    char const *volatile v = s;
    int n = Format::format_buffer(buf, sizeof(buf), v, 1);
    return std::make_pair(std::string(buf), n);
  };
  EXPECT_EQ(f("a%yb").first, "a%yb");
  EXPECT_EQ(f("a%-5yb").first, "a%-5yb");
  EXPECT_EQ(f("end%").first, "end%");
  EXPECT_EQ(f("end%5").first, "end%5");
  // The copied characters count towards the length like ordinary text: three letters, the % and
  // the 5.
  EXPECT_EQ(f("end%5").second, 5);
}

// A sink sees every piece, and the answer counts them all.
TEST(Format, SinkGetsAllPieces)
{
  std::string out;
  unsigned calls = 0;
  // A lambda without captures converts to the plain function pointer that Sink is, so its state
  // has to travel through ctx.
  auto sink = [](void *ctx, char const *s, size_t n) {
    auto *p = static_cast<std::pair<std::string *, unsigned *> *>(ctx);
    p->first->append(s, n);
    ++*p->second;
  };
  std::pair<std::string *, unsigned *> ctx{&out, &calls};
  auto run = [&](char const *f, ...) {
    va_list a;
    va_start(a, f);
    int n = Format::vformat(sink, &ctx, f, a);
    va_end(a);
    return n;
  };
  // The length is 1 + 5 + 1 + 40 + 1 = 48. The 39 blanks after the 7 exceed one run of 16, so this
  // also covers padding sent in several pieces.
  EXPECT_EQ(run("a%5sb%-40d|", "xy", 7), 48);
  EXPECT_EQ(out, "a   xyb7" + std::string(39, ' ') + "|");
  EXPECT_GT(calls, 3u);
  out.clear();
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(out, "");
}

// Size 0 must leave the buffer alone, even without a terminator. Size 8 cuts inside the second
// string: four characters leave room for three more. Size 9 is the smallest that holds the whole
// text.
TEST(Format, BufferIsCutAndTerminated)
{
  struct { size_t size; char const *want; } const cases[] = {
    {0, "untouched"},
    {1, ""},
    {4, "abc"},
    {8, "abcdefg"},
    {9, "abcdefgh"},
    {20, "abcdefgh"},
  };
  for (auto const &c : cases)
    {
      char buf[32] = "untouched";
      // The answer is 8 for every size, since it is the length of the uncut text.
      EXPECT_EQ(Format::format_buffer(buf, c.size, "%s%s", "abcd", "efgh"), 8) << c.size;
      EXPECT_STREQ(buf, c.want) << c.size;
    }
}

}
