#include <cstring>
#include <string>

#include "jdb_env.h"
#include "kernel_console.h"
#include "push_console.h"

namespace {

using Loop_test = Jdb_env::Test;

std::string name_of(Jdb_cmd_ref r) { return r.cmd ? r.cmd->long_name : "(none)"; }

TEST_F(Loop_test, ShortAndLongNamesAreMatchedExactly)
{
  EXPECT_EQ(name_of(Jdb::find_cmd("t")), "tcb");
  EXPECT_EQ(name_of(Jdb::find_cmd("l")), "list");
  Jdb::short_mode = false;
  EXPECT_EQ(name_of(Jdb::find_cmd("t")), "(none)");
  EXPECT_EQ(name_of(Jdb::find_cmd("tcb 5")), "tcb");
  EXPECT_EQ(name_of(Jdb::find_cmd("tcbdump")), "tcbdump");
  EXPECT_EQ(name_of(Jdb::find_cmd("tc")), "(none)");

  struct { char const *name, *typed; bool exact, match; } const cases[] = {
    {"tcb", "tcb", true, true}, {"tcb", "tcb 1", true, true}, {"tcb", "tc", true, false},
    {"tcb", "tc", false, true}, {"tcb", "tc 1", false, false}, {"tcb", "tcbx", false, false},
    {"", "", false, false}, {nullptr, "x", false, false}, {"x", nullptr, false, false},
  };
  for (auto const &c : cases)
    EXPECT_EQ(Jdb::cmd_name_matches(c.name, c.typed, c.exact), c.match)
      << (c.name ? c.name : "null") << " / " << (c.typed ? c.typed : "null");
}

TEST_F(Loop_test, CompletionListsMatchesAndTheirCommonPrefix)
{
  bool several;
  EXPECT_EQ(name_of(Jdb::complete_cmd("time", &several)), "timeouts");
  EXPECT_TRUE(several);
  EXPECT_EQ(Jdb::list_completions("time"), 8u);
  EXPECT_EQ(output(), "timeouts \ntimeoutsdump \n");
  EXPECT_EQ(name_of(Jdb::complete_cmd("timeoutsd", &several)), "timeoutsdump");
  EXPECT_FALSE(several);
  EXPECT_EQ(Jdb::complete_cmd("nothing", &several).cmd, nullptr);

  // At the line editor: tab lists and completes to the common prefix, then
  // to the one match and a blank.
  Jdb::short_mode = false;
  keys("time\td\t\r");
  EXPECT_EQ(Jdb::handle_command(), 1);
  std::string out = output();
  EXPECT_NE(out.find("\ntimeouts \ntimeoutsdump \n\e[32mjdb# \e[mtimeouts"), std::string::npos) << out;
  EXPECT_NE(out.find("\e[Kdump \n\e[33;1m  type"), std::string::npos) << out;
  // Nothing matches: nothing changes.
  keys("zz\t\r\r");
  EXPECT_EQ(Jdb::handle_command(), 1);
  EXPECT_EQ(output(), "\e[Kz\e[Kz\nunknown command: 'zz'\n\e[32mjdb# \e[m\n");
}

TEST_F(Loop_test, LongModeLineEditor)
{
  Jdb::short_mode = false;
  // Backspace on an empty line prints nothing; an unknown word is named and
  // the line starts anew; an empty line is no command.
  keys("\x7f" "fo\x7fx\r\r");
  Jdb::banner_shown = true;
  EXPECT_EQ(Jdb::handle_command(), 1);
  EXPECT_FALSE(Jdb::banner_shown);
  EXPECT_EQ(output(), "\e[Kf\e[Ko\e[1D\e[K\e[Kx\nunknown command: 'fx'\n\e[32mjdb# \e[m\n");

  // The line stops growing at 255 characters.
  keys(std::string(300, 'a') + "\r\r");
  EXPECT_EQ(Jdb::handle_command(), 1);
  EXPECT_NE(output().find("unknown command: '" + std::string(255, 'a') + "'\n"),
            std::string::npos);
}

TEST_F(Loop_test, ShortModeKeys)
{
  // Control keys and keys beyond the bytes are ignored, other keys echoed;
  // F1 is help; "g" leaves.
  key(1);
  key(Jdb::Key_up);
  keys("xg");
  EXPECT_EQ(Jdb::handle_command(), 0);
  EXPECT_EQ(output(), "\e[Kx\e[Kg\n");

  Jdb::screen_height = 99;
  key(Jdb::Key_f1);
  EXPECT_EQ(Jdb::handle_command(), 1);
  EXPECT_NE(output().find("[GENERAL]"), std::string::npos);

  Jdb::banner_shown = true;
  keys("\r");
  EXPECT_EQ(Jdb::handle_command(), 1);
  EXPECT_FALSE(Jdb::banner_shown);
  output();

  keys("*");
  EXPECT_EQ(Jdb::handle_command(), 1);
  EXPECT_FALSE(Jdb::short_mode);
  EXPECT_EQ(output(), "\e[K*\ntoggle mode: now in long command mode (use 'mode' to switch back)\n");
  keys("mode\r");
  EXPECT_EQ(Jdb::handle_command(), 1);
  EXPECT_TRUE(Jdb::short_mode);
  EXPECT_NE(output().find("now in short command mode (use '*' to switch back)"), std::string::npos);
}

TEST_F(Loop_test, NextCommandKey)
{
  EXPECT_EQ(Jdb::set_next_command_key('x'), 0);
  EXPECT_EQ(Jdb::set_next_command_key('j'), 1);
  EXPECT_EQ(Jdb::set_next_command_key('g'), 1);
  // The loop runs it without reading a key.
  EXPECT_EQ(Jdb::handle_command(), 0);
  output();
}

TEST_F(Loop_test, ExecuteCommandInEitherMode)
{
  keys("i");
  EXPECT_FALSE(Jdb::execute_command("J"));
  EXPECT_EQ(output(), "i\nScreen dimensions: 80x25 Cols: 9\n");
  Jdb::screen_height = 99;
  EXPECT_FALSE(Jdb::execute_long_command("help"));
  EXPECT_TRUE(Jdb::short_mode);
  EXPECT_NE(output().find("[GENERAL]"), std::string::npos);
  EXPECT_FALSE(Jdb::execute_command("nothing"));
}

TEST_F(Loop_test, CommandStrings)
{
  struct { char const *text; int result; unsigned height; } const cases[] = {
    {"Jh30", 1, 30},
    {"Jh31 Jh40", 1, 40},          // the blank ends the number
    {"Jh31  Jh40", 1, 31},         // and a second one the string
    {"", 1, 25},
    {"g", 0, 25},                  // not a command-string key
    {"Jx", 0, 25},                 // a failing command
    {"Jh34", 1, 34},
    {"Jh", 0, 25},                 // no digits
  };
  for (auto const &c : cases)
    {
      Jdb::screen_height = 25;
      EXPECT_EQ(Jdb::execute_command_string(c.text, std::strlen(c.text)), c.result) << c.text;
      EXPECT_EQ(Jdb::screen_height, c.height) << c.text;
      // Silent, and nothing of it left for the next reader.
      EXPECT_EQ(output(), "") << c.text;
      EXPECT_FALSE(Jdb::push_console()->char_avail()) << c.text;
    }
  // The length bounds the string.
  EXPECT_EQ(Jdb::execute_command_string("Jh30g", 4), 1);
  EXPECT_EQ(Jdb::screen_height, 30u);

  // Output comes back on for every console but the gzip kind.
  static Scripted_console gz(Console::Gzip | Console::Out);
  static bool registered = Kernel_console::console()->register_console(&gz, 7);
  ASSERT_TRUE(registered);
  gz.state(0);
  EXPECT_EQ(Jdb::execute_command_string("Jh30", 4), 1);
  EXPECT_EQ(gz.state() & Console::Outenabled, 0u);
  EXPECT_NE(Jdb_env::terminal().state() & Console::Outenabled, 0u);
}

}
