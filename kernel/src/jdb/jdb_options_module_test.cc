#include <string>

#include "jdb_env.h"

namespace {

struct Options_test : Jdb_env::Test
{
  void TearDown() override
  {
    Jdb_env::terminal().on_write = nullptr;
    Jdb::set_prompt_color('g');
    Jdb_env::Test::TearDown();
  }

  // "J" and the keys that follow it, in short mode.
  int j(std::string const &k)
  {
    keys("J" + k);
    return Jdb::handle_command();
  }
};

TEST_F(Options_test, ScreenSizeColourAndInformation)
{
  EXPECT_EQ(j("w80\r"), 1);
  EXPECT_EQ(Jdb::screen_width, 80u);
  EXPECT_EQ(j("w132\r"), 1);
  EXPECT_EQ(Jdb::screen_width, 132u);
  EXPECT_EQ(j("h100\r"), 1);
  EXPECT_EQ(Jdb::screen_height, 25u);
  EXPECT_EQ(j("h50\r"), 1);
  EXPECT_EQ(Jdb::screen_height, 50u);
  output();
  Jdb::screen_width = 80;
  Jdb::screen_height = 25;
  EXPECT_EQ(j("i"), 1);
  EXPECT_EQ(output(), "\e[KJi\nScreen dimensions: 80x25 Cols: 9\n");

  EXPECT_EQ(j("cR"), 1);
  EXPECT_STREQ(Jdb::prompt_color, "\e[31;1m");
  EXPECT_EQ(output(), "\e[KJc promptcolor=R");
  EXPECT_EQ(j("cx"), 1);
  EXPECT_STREQ(Jdb::prompt_color, "\e[31;1m");
  output();

  EXPECT_EQ(j("d"), 3);
  EXPECT_EQ(output(), "\e[KJd\nDirect console not available");
  EXPECT_EQ(j("?"), 3);
  output();
}

// A terminal that reports its cursor: where it stands, then the corner the
// query moves it to.
struct Reporting_terminal
{
  std::string corner;
  unsigned queries = 0;
  std::string last_setup;

  void operator () (std::string const &s)
  {
    if (s == "\e[6n")
      {
        std::string r = queries++ ? corner : "\e[7;3R";
        for (char c : r)
          Jdb_env::terminal().keys.push_back(static_cast<unsigned char>(c));
      }
    else if (s[0] == '\e' && s.find('H') != std::string::npos)
      last_setup = s;
  }
};

TEST_F(Options_test, ScreenSizeFromTheTerminal)
{
  struct { char const *corner; unsigned height, width; char const *setup; } const cases[] = {
    {"\e[40;100R", 40, 100, "\e[1;40r\e[7;3H"},
    {"\e[4;100R", 25, 80, "\e[1;4r\e[7;3H"},            // too low for a viewer
    {"\e[40;1000R", 25, 80, "\e[1;40r\e[7;3H"},         // too wide for a status line
    {"\e[40x100R", 25, 80, "\e[1;199r\e[199;199H"},     // not a report
  };
  for (auto const &c : cases)
    {
      Jdb::screen_height = 25;
      Jdb::screen_width = 80;
      Reporting_terminal t{c.corner, 0, {}};
      Jdb_env::terminal().on_write = [&t](std::string const &s) { t(s); };
      EXPECT_EQ(j("S"), 1);
      Jdb_env::terminal().on_write = nullptr;
      EXPECT_EQ(Jdb::screen_height, c.height) << c.corner;
      EXPECT_EQ(Jdb::screen_width, c.width) << c.corner;
      EXPECT_EQ(t.queries, 2u) << c.corner;
      // The terminal's scroll region and cursor as they were.
      EXPECT_EQ(t.last_setup, c.setup) << c.corner;
      clear_keys();
      output();
    }

  // Without an answer nothing changes.
  EXPECT_EQ(j("S"), 1);
  EXPECT_EQ(Jdb::screen_height, 25u);
  EXPECT_EQ(output(), "\e[KJS\e[6n");
}

}
