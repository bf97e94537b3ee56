#include <sstream>
#include <string>
#include <vector>

#include "jdb_env.h"

namespace {

using Help_test = Jdb_env::Test;

std::vector<std::string> lines_of(std::string const &s)
{
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    v.push_back(l);
  return v;
}

// Every command of the table under its category, in the order of the
// module list; one syntax column per help line.
TEST_F(Help_test, CategoriesInOrderModulesNewestFirst)
{
  Jdb::screen_height = 99;
  keys("h");
  EXPECT_EQ(Jdb::handle_command(), 1);
  std::vector<std::string> lines = lines_of(output());

  std::vector<std::string> got;
  for (std::string const &l : lines)
    {
      if (l.rfind("\e[1m[", 0) == 0)
        {
          got.push_back(l);
          continue;
        }
      if (l.size() < 2 || l.compare(0, 2, "  "))
        continue;
      // The explanation starts at column 27, or one blank behind a longer
      // syntax.
      std::string syntax = l.substr(2, 25);
      size_t end = syntax.find_last_not_of(' ');
      got.push_back(end == std::string::npos ? "" : syntax.substr(0, end + 1));
      if (syntax.size() == 25 && syntax.back() != ' ')
        ADD_FAILURE() << "no room before the explanation: " << l;
    }

  std::vector<std::string> const expected = {
    "\e[1m[GENERAL]\e[0m general debugger commands",
    "B[<lines>|/<str>]", "Jc<color>", "", "", "", "Jd{+|-}", "Jh", "Jw", "JS", "Ji", "Jo",
    "J{B,b}", "^", "h", "g", "Return", "*|mode",
    "\e[1m[INFO]\e[0m information about kernel state",
    "M", "p[<taskno>]", "ipi", "cpucalls", "senderlist", "rcupdate", "cpustate all|<cpunum>",
    "z<thread>", "k", "lt", "m[i]<pfn>", "dumpmapdbobjs", "d[t<taskno>|p]<addr>",
    "Y{c}|report <compressed>", "l{r|p}", "t[<threadid>]", "t{+|-}", "s", "K<kobj_ptr>", "Q",
    "R{l}",
    "\e[1m[MONITORING]\e[0m monitoring kernel events",
    "O", "I{+|-|*|R{+|-}|T{+|-}}", "IS{+|-}", "Ir{t|T|a|A|s|-}", "P{+|-|*}", "Pr{t|T|x|-}",
    "T{P{+|-|k|u|<event>}}", "C{l|r}",
    "\e[1m[DEBUGGING]\e[0m real debugging stuff",
    "b{i|a|r|w}<addr>", "b-{b|w}<nr>", "bl", "bI",
  };
  EXPECT_EQ(got, expected);
  // The line of the key, the first category right below, an empty line at
  // the end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "\e[Kh");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[2], "  B[<lines>|/<str>]        show (last n lines of) console buffer/search");
}

TEST_F(Help_test, PagedAtTheDefaultHeightAndAborted)
{
  keys("h");
  keys("q");
  EXPECT_EQ(Jdb::handle_command(), 1);
  std::string out = output();
  std::vector<std::string> lines = lines_of(out);
  // 23 lines (the first ends the key's line), then the question, which the
  // abort clears.
  ASSERT_EQ(lines.size(), 24u) << out;
  EXPECT_EQ(lines[23], "--- CR: line, SPACE: page, ESC: abort ---\r\e[K");
}

}
