#include "filter_console.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

enum : int { Esc = 27, Gap = -1 };
constexpr Mword In = Console::In, Out = Console::Out;

// A terminal line: answers reads from a script, where Gap is a read that
// finds nothing.
struct Line : Console
{
  explicit Line(Mword attr = Console::Uart | In | Out) : Console(Inenabled | Outenabled), attr(attr) {}

  int getchar(bool blocking) override
  {
    ++reads;
    blocking_reads += blocking;
    if (in.empty())
      return -1;
    int c = in.front();
    in.pop_front();
    return c;
  }
  int char_avail() const override { return in.empty() ? 0 : 1; }
  Mword get_attributes() const override { return attr; }
  int write(char const *s, size_t n) override { out.append(s, n); return n; }

  Mword attr;
  std::deque<int> in;
  std::string out;
  unsigned reads = 0, blocking_reads = 0;
};

// Everything the filter delivers from the script, read without blocking.
std::vector<int> decode(Filter_console &f, Line &l)
{
  std::vector<int> got;
  for (unsigned i = 0; i < 100 && !(l.in.empty() && f.char_avail() != 1); ++i)
    {
      int c = f.getchar(false);
      if (c != -1)
        got.push_back(c);
    }
  return got;
}

TEST(Filter_console, EscapeSequences)
{
  auto s = [](std::string const &t) {
    std::vector<int> v;
    for (char c : t)
      v.push_back(static_cast<unsigned char>(c));
    return v;
  };
  struct { std::vector<int> in; std::vector<int> want; } const cases[] = {
    {s("ab"), {'a', 'b'}},
    {s("\e[A\e[B\e[C\e[D"), {440, 434, 438, 436}},
    {s("\e[F\e[H\eOP\eOA"), {433, 439, 448, 440}},
    {s("\e[1~\e[2~\e[3~\e[4~"), {439, 432, 430, 433}},
    {s("\e[5~\e[6~\e[7~\e[8~\e[11~"), {441, 435, 439, 433, 448}},
    {s("\e[1;5~"), {439}},                          // only the first argument
    {s("\e[4;1;2;3;4;5;6~"), {433}},                 // more than four arguments
    {s("\e[9~x"), {'x'}},                            // unknown: dropped, read on
    {s("\e[12~\e[A"), {440}},
    {s("\e[Z"), {Esc, '[', 'Z'}},                    // not a key: replayed
    {s("\e[1;2Zq"), {Esc, '[', '1', ';', '2', 'Z', 'q'}},
    {s("\ex"), {Esc, 'x'}},
    {s("\e\e[A"), {Esc, 440}},                       // the second ESC starts anew
    {{Esc, Gap, Gap, '[', Gap, 'A'}, {440}},         // slow line, within the wait
    {{Esc, Gap, Gap, Gap, Gap, 'A'}, {257, 'A'}},    // too slow: ESC alone
    {{Esc}, {257}},
    {{'a', 0x441}, {'a', 0x441}},                    // error bits pass through
  };
  for (auto const &t : cases)
    {
      Line l;
      Filter_console f(&l, 3);
      l.in.assign(t.in.begin(), t.in.end());
      EXPECT_EQ(decode(f, l), t.want) << t.in.size() << " bytes starting " << t.in[0]
                                      << ", " << (t.in.size() > 1 ? t.in[1] : 0);
      EXPECT_EQ(l.blocking_reads, 0u);
    }
}

// An unknown key is dropped within the call: the same read goes on.
TEST(Filter_console, UnknownKeyIsSkippedInOneRead)
{
  for (bool blocking : {false, true})
    {
      Line l;
      Filter_console f(&l, 10);
      l.in = {Esc, '[', '9', '~', 'x'};
      EXPECT_EQ(f.getchar(blocking), 'x') << blocking;
      EXPECT_EQ(f.char_avail(), 0);
    }
}

TEST(Filter_console, LoneEscWaitsTheGivenCount)
{
  Line l;
  Filter_console f(&l, 10);
  l.in = {Esc};
  EXPECT_EQ(f.getchar(false), Filter_console::Key_esc);
  EXPECT_EQ(l.reads, 1u + 1u + 10u);              // ESC, then 1 + 10 tries
  // The buffer is empty again.
  EXPECT_EQ(f.char_avail(), 0);
  l.in = {'x'};
  EXPECT_EQ(f.getchar(false), 'x');
}

TEST(Filter_console, EscFromAConsoleThatIsNoTerminal)
{
  Line l(In | Out);
  Filter_console f(&l, 10);
  l.in = {Esc, '[', 'A'};
  EXPECT_EQ(f.getchar(false), Filter_console::Key_esc);
  EXPECT_EQ(l.reads, 1u);                         // at once
  EXPECT_EQ(f.getchar(false), '[');

  Line ux(Console::Ux | In | Out);
  Filter_console g(&ux, 10);
  ux.in = {Esc, '[', 'A'};
  EXPECT_EQ(g.getchar(false), Filter_console::Key_up);
}

TEST(Filter_console, BufferIsEmptyAfterAKey)
{
  for (char const *seq : {"\eOP", "\e[A"})
    {
      Line l;
      Filter_console f(&l, 10);
      for (char const *p = seq; *p; ++p)
        l.in.push_back(*p);
      EXPECT_NE(f.getchar(false), -1);
      EXPECT_EQ(f.char_avail(), 0) << seq + 1;     // the line's answer
      EXPECT_EQ(f.getchar(false), -1);
      l.in = {'q'};
      EXPECT_EQ(f.char_avail(), 1);
      EXPECT_EQ(f.getchar(false), 'q');
    }
}

TEST(Filter_console, SequenceGoesOnInTheNextCall)
{
  Line l;
  Filter_console f(&l, 10);
  l.in = {Esc, '[', '5'};
  EXPECT_EQ(f.getchar(false), -1);                 // gives up after its passes
  EXPECT_LE(l.reads, 3u + 10u + 101u);
  EXPECT_EQ(f.char_avail(), 1);                    // bytes are buffered
  l.in = {'~'};
  EXPECT_EQ(f.getchar(false), Filter_console::Key_pgup);

  // A blocking read that the line answers with nothing ends the call, the
  // sequence still pending.
  l.in = {Esc, '[', Gap, 'B'};
  EXPECT_EQ(f.getchar(true), -1);
  EXPECT_EQ(f.getchar(true), Filter_console::Key_down);
}

TEST(Filter_console, ReplayIsCutAtTheBufferSize)
{
  Line l;
  Filter_console f(&l, 10);
  l.in = {Esc, '['};
  for (int i = 0; i < 40; ++i)
    l.in.push_back('0' + i % 10);
  l.in.push_back('Z');
  std::vector<int> got = decode(f, l);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[0], Esc);
  EXPECT_EQ(got[31], '9');
}

TEST(Filter_console, FollowsTheLinesStates)
{
  Line l;
  Filter_console f(&l, 10);
  EXPECT_EQ(f.get_attributes(), Console::Uart | 3);
  EXPECT_EQ(f.write("ab", 2), 2);
  EXPECT_EQ(l.out, "ab");

  l.state(Console::Inenabled);                     // output off: swallowed
  EXPECT_EQ(f.write("cd", 2), 2);
  EXPECT_EQ(l.out, "ab");

  l.state(Console::Outenabled);                    // input off: nothing to read
  l.in = {'x'};
  EXPECT_EQ(f.getchar(true), -1);
  EXPECT_EQ(f.char_avail(), -1);
  EXPECT_EQ(l.reads, 0u);
}

}
