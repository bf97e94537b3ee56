/*
 * Drives the matcher through compile, search and release and checks match offsets, refused
 * patterns, sub-match entries, stack depth and heap use. The tests share a fixture whose find runs
 * a whole round and folds the result into a string, so the tables can hold their expectations as
 * text. Stack depth is measured by running a call on a painted stack and looking for the deepest
 * byte it changed.
 */
#include "simple_regex.h"

#include <ucontext.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "simple_malloc_heap.h"

namespace {

using Match = Simple_regex::Match;

int const Plain = 1, Icase = Plain | Simple_regex::Icase, Newline = Plain | Simple_regex::Newline;

struct Regex : ::testing::Test
{
  Simple_regex r;

  void SetUp() override { simple_malloc_ready(); }
  // A failing ASSERT leaves the test at once, so a pattern still compiled then is given back here.
  void TearDown() override { r.release(); }

  // "start,end" of the first match, "none", or "refused".
  std::string find(char const *pattern, char const *text, int flags = Plain, int eflags = 0)
  {
    r.release();
    if (r.compile(pattern, flags) != 0)
      return "refused";
    Match m{};
    if (r.search(text, 1, &m, eflags) != 0)
      return "none";
    return std::to_string(m.start) + "," + std::to_string(m.end);
  }
};

TEST_F(Regex, Matches)
{
  // Longer than the 255 at which a repetition ends, and kept in a variable because the table holds
  // only the pointer from c_str.
  std::string const a300(300, 'a');
  // The end is one past the last character: "abc" in "xabcx" gives 1,4. A row without flags gets
  // Plain. A repetition gives characters back when the rest fails: a{2,3}ab on "aaab" can settle
  // for two a and ends at 4; on "aab" two is the least it may take, so nothing is left for the
  // last a.
  struct { char const *pattern, *text, *found; int flags = Plain; } const cases[] = {
    // extended syntax
    {"abc", "xabcx", "1,4"},
    {"a.c", "xa\nc", "1,4"},
    {"ab|cd|e", "xxcde", "2,4"},
    {"(ab)+", "xababa", "1,5"},
    {"ba*", "baaac", "0,4"},
    {"ba?c", "bc", "0,2"},
    {"a{3}", "aaaa", "0,3"},
    {"a{2,}", "aaaaab", "0,5"},
    {"a{1,2}b", "aaab", "1,4"},
    {"xa{0}y", "xay xy", "4,6"},
    {"[abc]+", "xxbcaz", "2,5"},
    {"[a-z]+[0-9]", "AB cd5", "3,6"},
    {"[^a-z]", "abC", "2,3"},
    {"[z-a]", "az", "none"},
    {"a\\.\\*", "a.x a.*", "4,7"},
    {"a\\", "a\\", "0,2"},
    {"x{y}", "x{y} xy}", "5,8"},
    {"a{x", "ax", "0,2"},
    {"a{}", "a}", "0,2"},
    {"{1}", "{1}", "0,3"},
    {"a+?", "aa?", "0,3"},
    {"", "abc", "0,0"},
    {"()", "abc", "0,0"},
    {"a|", "xyz", "0,0"},
    // anchors and word boundaries
    {"^ab", "abab", "0,2"},
    {"^b", "ab", "none"},
    {"ab$", "abab", "2,4"},
    {"$", "abc", "3,3"},
    {"^$", "", "0,0"},
    {"a$", "a\nb", "0,1"},
    {"\\<foo\\>", "a foo b", "2,5"},
    {"\\<foo\\>", "afoo", "none"},
    {"\\<foo\\>", "foox", "none"},
    {"\\<b", "a_b", "2,3"},
    {"o\\>", "foo", "2,3"},
    // no backtracking into groups, repetitions end at 255
    {"(a|ab)c", "abc", "none"},
    {"(ab|a)c", "abc", "0,3"},
    {"(a*)ab", "aaab", "none"},
    {"(a)", "b", "none"},
    {"(a|)", "xyz", "0,0"},
    {"a*", a300.c_str(), "0,255"},
    {"a{2,3}ab", "aab", "none"},
    {"a{2,3}ab", "aaab", "0,4"},
    {"(ab|a)*c", "abaabc", "0,6"},
    {"(a|)*b", "aab", "0,3"},
    {"(ab)?abc", "abc", "0,3"},
    {"(ab){2,4}abc", "abababc", "0,7"},
    {"**", "x", "0,0"},
    {"**", "***", "0,3"},
    {"a**", "aa", "none"},
    {"a**", "aa*", "0,3"},
    // brackets
    {"[^a]", " ", "0,1"},
    {"[ ]", "x y", "1,2"},
    {"[]a]", "x]", "1,2"},
    {"[]a]", "xa", "1,2"},
    {"[a-]", "x-", "1,2"},
    {"[]-a]", "^", "0,1"},
    {"[\\n]", "n", "0,1"},
    // flags
    {"abc", "ABC", "none"},
    {"abc", "ABC", "0,3", Icase},
    {"ABC", "abc", "0,3", Icase},
    {"[A-C]+", "xbB", "1,3", Icase},
    {"[^a]", "A", "none", Icase},
    {"a.b", "a\nb", "none", Newline},
    {"[^x]", "\n", "none", Newline},
  };
  for (auto const &c : cases)
    EXPECT_EQ(find(c.pattern, c.text, c.flags), c.found) << '"' << c.pattern << "\" in \"" << c.text << '"';
}

// A pattern compiles as a whole or not at all.
TEST_F(Regex, RefusedPatterns)
{
  for (char const *p : {")", "a)b", "a|b)", "(", "a(b", "((a)", "[", "ab[c", "[]", "[^]",
                        "[a-", "a{2", "a{2,", "a{2,3", "a{2x}", "a{2,3x}", "a{256}", "a{1,256}"})
    EXPECT_EQ(find(p, "a"), "refused") << p;
  for (char const *p : {"|", "a{255}", "a{0,255}"})
    EXPECT_NE(find(p, "a"), "refused") << p;
}

TEST_F(Regex, MatchEntriesAndSearchFlags)
{
  ASSERT_EQ(r.compile("((a)b)(x)?(c)", Plain), 0);
  EXPECT_EQ(r.groups(), 4u);
  Match m[6];
  ASSERT_EQ(r.search("zabc", 6, m, 0), 0);
  // Groups count by their opening parenthesis: ((a)b) is 1, (a) is 2, the x that takes no part is
  // 3 and gets -1, (c) is 4. Entry 5 has no group and is set to -1 too.
  std::pair<int, int> const want[6] = {{1, 4}, {1, 3}, {1, 2}, {-1, -1}, {3, 4}, {-1, -1}};
  for (unsigned i = 0; i < 6; ++i)
    EXPECT_EQ(std::make_pair(m[i].start, m[i].end), want[i]) << i;

  // Without sub-matches nothing is copied out.
  r.release();
  ASSERT_EQ(r.compile("b", Plain | Simple_regex::Nosub), 0);
  // Offsets no match in "ab" could give, so a write to the entry would show.
  m[0] = {7, 7};
  EXPECT_EQ(r.search("ab", 1, m, 0), 0);
  EXPECT_EQ(m[0].start, 7);

  EXPECT_EQ(find("^a", "a", Plain, Simple_regex::Not_bol), "none");
  EXPECT_EQ(find("a$", "a", Plain, Simple_regex::Not_eol), "none");
  EXPECT_EQ(find("a$", "a\n", Plain, Simple_regex::Not_eol), "none");
}

// Stack bytes f takes, run on a painted stack of its own.
template<typename F>
size_t stack_use(F f)
{
  enum : size_t { Size = 64 * 1024 };
  static unsigned char stack[Size];
  // Static, because the function given to makecontext gets no arguments here and its lambda
  // captures nothing.
  static F *fn;
  static unsigned char const *entry;
  std::memset(stack, 0xa5, Size);
  fn = &f;
  ucontext_t here, there;
  // makecontext needs a context that getcontext has filled, with its stack and link set in
  // between.
  getcontext(&there);
  there.uc_stack.ss_sp = stack;
  there.uc_stack.ss_size = Size;
  // When the lambda returns, control goes on in here, just behind swapcontext.
  there.uc_link = &here;
  makecontext(&there, [] {
    unsigned char mark;
    // Use is counted from this address, which leaves out what the context start itself put on the
    // stack.
    entry = &mark;
    (*fn)();
  }, 0);
  swapcontext(&here, &there);
  // The stack grows down, so the first changed byte from the low end is the deepest one reached:
  // with entry at offset 65000 and that byte at 64200 the result is 800.
  size_t untouched = 0;
  while (untouched < Size && stack[untouched] == 0xa5)
    ++untouched;
  return entry - (stack + untouched);
}

std::string repeat(std::string const &s, unsigned n)
{
  std::string r;
  while (n--)
    r += s;
  return r;
}

// The deepest patterns that compile, of each shape that costs depth,
// match within 1 KB of stack; one level more does not compile.
TEST_F(Regex, StackBound)
{
  // The third shape uses up one b in each round, so its text of 12 is enough for 11 rounds.
  struct { std::string deepest, deeper, text; } const shapes[] = {
    {repeat("(", 7) + "a" + repeat(")", 7), repeat("(", 8) + "a" + repeat(")", 8), "a"},
    {repeat("a*", 21), repeat("a*", 22), "b"},
    {repeat("a*b", 11), repeat("a*b", 12), repeat("b", 12)},
    {repeat("(a)*", 18), repeat("(a)*", 19), "b"},
  };
  for (auto const &s : shapes)
    {
      EXPECT_EQ(find(s.deeper.c_str(), "a"), "refused") << s.deeper;
      // Neither 0 nor -1, so a lambda that did not run cannot pass for a result.
      int compiled = -2;
      EXPECT_LE(stack_use([&] { compiled = r.compile(s.deepest.c_str(), Plain); }), 1024u);
      ASSERT_EQ(compiled, 0) << s.deepest;
      int found = -2;
      size_t const used = stack_use([&] {
        Match m;
        found = r.search(s.text.c_str(), 1, &m, 0);
      });
      EXPECT_EQ(found, 0) << s.deepest;
      EXPECT_LE(used, 1024u) << s.deepest;
      r.release();
    }
  // Parsing stops as soon as the nesting is too deep.
  std::string const nested = repeat("(", 5000);
  EXPECT_LE(stack_use([&] { EXPECT_EQ(r.compile(nested.c_str(), Plain), -1); }), 1024u);
}

TEST_F(Regex, HeapIsGivenBack)
{
  // What one compile takes, release gives back: the heap never fills.
  for (unsigned i = 0; i < 2000; ++i)
    {
      ASSERT_EQ(r.compile("(ab|[^c]d)*e{2,5}|\\<x(y(z)+)?", Plain), 0) << i;
      r.release();
    }
  // A pattern the heap cannot hold is refused, not cut short.
  std::string const huge(4000, 'a');
  EXPECT_EQ(r.compile(huge.c_str(), Plain), -1);
  EXPECT_EQ(find("a{3}", "aaaa"), "0,3");
}

}
