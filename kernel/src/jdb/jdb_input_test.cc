/*
 * Feeds scripted keys to the debugger's input functions and compares results and echoed output.
 * The pager, number, string and single-key readers are covered in turn. Keys and output pass
 * through the fixture, so a test has to fetch output it does not check before the next comparison.
 */
#include <string>

#include "jdb_env.h"

namespace {

using Input_test = Jdb_env::Test;

TEST_F(Input_test, PagerAsksAfterAPageAndGoesOnByLineOrPage)
{
  unsigned line = 0;
  unsigned shown = 0;
  auto run = [&](unsigned max) {
    unsigned n = 0;
    while (n < max && Jdb::new_line(line))
      ++n;
    return n;
  };
  shown = run(23);
  EXPECT_EQ(shown, 23u);
  EXPECT_EQ(output(), "");

  // Return: one more line, then the question again; space: a page.
  keys("\r");
  EXPECT_EQ(run(1), 1u);
  EXPECT_EQ(output(), "--- CR: line, SPACE: page, ESC: abort ---\r\e[K");
  keys(" ");
  // The space grants the line that asked and sets the count to 0, so 23 more follow.
  EXPECT_EQ(run(24), 24u);
  output();
  for (int k : {int('q'), int('^'), 27})
    {
      key(k);
      EXPECT_EQ(Jdb::new_line(line), 0);
      EXPECT_EQ(output(), "--- CR: line, SPACE: page, ESC: abort ---\r\e[K\n");
    }
}

TEST_F(Input_test, Numbers)
{
  struct { char const *keys; unsigned base; unsigned digits; int result; Mword value; char const *echo; }
  const cases[] = {
    {"0x1f\r", 16, 8, 1, 0x1f, "0\b \b1f"},
    {"1a2 ", 10, 8, 1, 12, "12"},
    {"\r", 16, 8, 0, 0, ""},
    {"12345", 10, 3, 1, 123, "123"},
    {"9\x7f" "8\r", 10, 8, 1, 8, "9\b \b8"},
    {"1\x1b", 16, 8, 0, 99, "1"},
    {"1A\r", 16, 8, 1, 1, "1"},
  };
  for (auto const &c : cases)
    {
      clear_keys();
      keys(c.keys);
      // A preset that no case types, so a 99 afterwards shows that Escape left the result
      // untouched.
      Mword v = 99;
      EXPECT_EQ(Jdb::input_num(&v, c.digits, c.base), c.result) << c.keys;
      EXPECT_EQ(v, c.value) << c.keys;
      EXPECT_EQ(output(), c.echo) << c.keys;
    }
  // A first key comes before any read.
  keys("\r");
  Mword v;
  EXPECT_EQ(Jdb::input_num(&v, 8, 10, '7'), 1);
  EXPECT_EQ(v, 7u);
  output();
}

TEST_F(Input_test, StringsEditedInPlace)
{
  char buf[6] = "ab";
  // The literal is split because c is a hex digit and would otherwise join the escape.
  keys("\x7f" "cdefg\n\r");
  EXPECT_EQ(Jdb::input_str(buf, sizeof(buf)), 1);
  // Six bytes hold five characters: b is erased, cdef fits, g is dropped and the newline ignored.
  EXPECT_STREQ(buf, "acdef");
  EXPECT_EQ(output(), "\b \bcdef");

  keys("x\x1b");
  EXPECT_EQ(Jdb::input_str(buf, sizeof(buf)), 0);
  EXPECT_EQ(output(), "\e[25;6H\e[K");
}

TEST_F(Input_test, PushedBackKeyAndLoneEscape)
{
  Jdb::next_char = 'z';
  key(Jdb::Key_esc_alone);
  EXPECT_EQ(Jdb::getchar(), 'z');
  EXPECT_EQ(Jdb::getchar(), 27);
  EXPECT_THROW(Jdb::getchar(), Jdb_env::Out_of_keys);
}

}
