/*
 * Checks the exact text of the debugger's number, time and CPU set formatters, of the status line
 * and of the prompt colour. The formatters run from tables into a local String_buffer, while
 * status lines go through the console and are read back with output(). Each of those checks
 * expects just the latest line, so output() must start afresh after every read. The expected
 * positions rest on a screen of 25 lines and 80 columns.
 */
#include <string>

#include "jdb_env.h"
#include "string_buffer.h"

namespace {

using Screen_test = Jdb_env::Test;

std::string fmt(int (*f)(String_buffer *, Signed64, bool), Signed64 v, bool sign)
{
  char buf[40] = {};
  String_buffer b(buf, sizeof(buf));
  f(&b, v, sign);
  // Copied into the returned string before buf goes out of scope.
  return buf;
}

TEST_F(Screen_test, TimesAndNumbers)
{
  struct { int (*f)(String_buffer *, Signed64, bool); Signed64 v; bool sign; char const *text; }
  const cases[] = {
    {Jdb::write_ns, -1500, true, "-  1.500 u "},
    {Jdb::write_ns, 90000000000LL, false, " 90.000 s "},
    {Jdb::write_ns, 1500000000000LL, false, " 25:00 M  "},
    {Jdb::write_ns, 7200000000000000LL, true, ">999 h "},
    {Jdb::write_ns, 60000000000000LL, false, " 16:40 h  "},
    {Jdb::write_ns, 2500000, false, "  2.500 ms"},
    {Jdb::write_ns, 0, true, "   0       "},
    {Jdb::write_ll_dec, 100000000000LL, true, "    >= 10^11"},
    {Jdb::write_ll_dec, 0, true, "           0"},
    {Jdb::write_ll_dec, -42, true, "         -42"},
    {Jdb::write_ll_dec, 42, false, "          42"},
    {Jdb::write_ll_hex, -0x123456789aLL, true, "-0123456789a"},
    {Jdb::write_ll_hex, 0x123456789aLL, false, "00123456789a"},
  };
  for (auto const &c : cases)
    EXPECT_EQ(fmt(c.f, c.v, c.sign), c.text) << c.v;
}

TEST_F(Screen_test, CpuSets)
{
  // A run with a single CPU behind it, one CPU, gaps only, one run, and the empty set.
  struct { Mword set; char const *text; } const cases[] = {
    {0x8007, "0-2,15"}, {0x1, "0"}, {0x2a, "1,3,5"}, {0xf, "0-3"}, {0, ""},
  };
  for (auto const &c : cases)
    {
      char buf[40] = {};
      String_buffer b(buf, sizeof(buf));
      Jdb::print_cpu_set(&b, c.set);
      EXPECT_STREQ(buf, c.text);
    }
}

TEST_F(Screen_test, StatusLineFitsTheFreeWidth)
{
  // Title "T" and ": " leave 77 columns.
  std::string const fits(75, 'r'), too_long(76, 'r');
  // 75 is below 77 - 1, so two blanks pad it; 76 is not, so 77 - 4 = 73 characters remain before
  // the dots.
  Jdb::printf_statline("T", fits.c_str(), nullptr);
  EXPECT_EQ(output(), "\e[25;1H\e[32mT: \e[m  " + fits);
  Jdb::printf_statline("T", too_long.c_str(), nullptr);
  EXPECT_EQ(output(), "\e[25;1H\e[32mT: \e[m " + too_long.substr(0, 73) + "...");

  // Without title the prompt; the format is cut to the free width.
  Jdb::printf_statline(nullptr, nullptr, "%s", std::string(100, 'f').c_str());
  // The prompt's five characters leave 75 columns, and the NUL takes one of them.
  EXPECT_EQ(output(), "\e[25;1H\e[32mjdb: \e[m" + std::string(74, 'f') + "\e[K");
  EXPECT_EQ(Jdb::visible_len("\e[1;32mab\e[mc\e["), 3u);
}

TEST_F(Screen_test, PromptColour)
{
  EXPECT_EQ(Jdb::set_prompt_color('R'), 1);
  EXPECT_STREQ(Jdb::prompt_color, "\e[31;1m");
  // An unknown letter must leave the colour set before.
  EXPECT_EQ(Jdb::set_prompt_color('x'), 0);
  EXPECT_STREQ(Jdb::prompt_color, "\e[31;1m");
  EXPECT_EQ(Jdb::set_prompt_color('g'), 1);
  EXPECT_STREQ(Jdb::prompt_color, "\e[32m");
}

}
