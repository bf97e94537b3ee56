/*
 * Runs parse_cmd_args on a stub module whose format, keys and answers each test chooses. Most
 * tests queue keys and then compare three things: the result code (0 leave, 1 stay, 2 flagged, 3
 * fail), the bytes left in the argument buffer and the echoed output. One test switches to long
 * mode and passes text instead. Keys that a conversion leaves unread stay queued, so tests that
 * stop early clear them before the next run.
 */
#include <cstring>
#include <functional>

#include "jdb_env.h"

namespace {

// A module whose one command has the format under test; its action
// records the buffer it saw and answers what the test wants.
struct Probe : Jdb_module
{
  Probe() : Jdb_module("MISC") {}

  // Only the address of buf is taken here, so it does not matter that buf is initialised after
  // cmd.
  Cmd cmd{0, "\x01", "probe", "", nullptr, buf};
  alignas(8) char buf[64] = {};
  unsigned calls = 0;
  // While empty, action() answers done, so a run makes one pass over the format and returns 1.
  std::function<Action_code(void *&, char const *&, int &)> act;

  Action_code action(int, void *&args, char const *&fmt, int &next) override
  {
    ++calls;
    return act ? act(args, fmt, next) : done;
  }
  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override { return &cmd; }

  // The -1 means that no character is pending. The buffer is not cleared between runs.
  int run(char const *format, char const *args = nullptr)
  {
    cmd.format = format;
    return parse_cmd_args(this, &cmd, args, -1);
  }
  // Copies the bytes from the start of buf, so T may be narrower than what was stored.
  template<typename T> T value() const
  {
    T v;
    std::memcpy(&v, buf, sizeof(v));
    return v;
  }
};

// The fixture is built anew for each test, so the probe starts with no calls and no act.
struct Parse_test : Jdb_env::Test
{
  Probe p;
};

struct Number_case
{
  char const *format;
  char const *keys;
  Unsigned64 value;          // 64 bits read; compared at the stored size
  unsigned size;
  char const *echo;
};

TEST_F(Parse_test, NumbersFromKeys)
{
  // Erasing divides by the base: 0x12 / 16 = 1, then 1 * 16 + 3 = 0x13. An x after a single
  // character drops it except in %i, so "5x7" reads as 7. %o shows a 0 of its own before the
  // digits.
  Number_case const cases[] = {
    {"%x", "0x1f\r", 0x1f, 4, "0\b \b1f"},
    {"%x", "12\x7f" "3\r", 0x13, 4, "12\b \b3"},
    {"%x", "\x7f" "7 ", 7, 4, "7"},
    {"%d", "-12\r", Unsigned32(-12), 4, "-12"},
    {"%d", "5x7\r", 7, 4, "5\b \b7"},
    {"%u", "1a9\r", 19, 4, "19"},
    {"%i", "0x1f\r", 0x1f, 4, "0x1f"},
    {"%i", "017\r", 15, 4, "017"},
    {"%i", "-0x10\r", Unsigned32(-16), 4, "-0x10"},
    {"%o", "17\r", 15, 4, "017"},
    {"%hx", "12345", 0x1234, 2, "1234"},
    {"%llx", "123456789\r", 0x123456789ULL, 8, "123456789"},
    {"%p", "f0001000", 0xf0001000, 4, "f0001000"},
    {"%lx", "deadbeef", 0xdeadbeef, 4, "deadbeef"},
    {"%3d", "12345", 123, 4, "123"},
  };
  for (Number_case const &c : cases)
    {
      // The fill makes a store beyond the value's size visible in the byte right behind it.
      std::memset(p.buf, 0xee, sizeof(p.buf));
      // %hx stops after four digits and %3d after three characters, which leaves "5" and "45"
      // queued.
      clear_keys();
      keys(c.keys);
      EXPECT_EQ(p.run(c.format), 1) << c.format << " " << c.keys;
      Unsigned64 v = c.size == 2 ? p.value<Unsigned16>() : c.size == 4 ? p.value<Unsigned32>()
                     : p.value<Unsigned64>();
      EXPECT_EQ(v, c.value) << c.format << " " << c.keys;
      EXPECT_EQ(static_cast<unsigned char>(p.buf[c.size]), 0xee) << "stored beyond its size";
      EXPECT_EQ(output(), c.echo) << c.format << " " << c.keys;
    }
}

TEST_F(Parse_test, EndsTheCommandOnEscapeNoDigitOrUnknownConversion)
{
  // A number needs at least one accepted character, so a bare line end fails. A lone "%" has no
  // conversion letter and ends in the same branch as an unregistered one.
  struct { char const *format; std::vector<int> keys; char const *echo; } const cases[] = {
    {"%x", {'1', 27}, "1"},
    {"%u", {'\r'}, ""},
    {"%c", {27}, ""},
    {"%10s", {'a', 27}, "a"},
    {"%z", {}, " unknown format! "},
    {"%", {}, " unknown format! "},
  };
  for (auto const &c : cases)
    {
      for (int k : c.keys)
        key(k);
      EXPECT_EQ(p.run(c.format), 3) << c.format;
      EXPECT_EQ(output(), c.echo) << c.format;
    }
  // A failed parse returns before the module's action is reached.
  EXPECT_EQ(p.calls, 0u);
}

TEST_F(Parse_test, CharactersStringsAndLiteralText)
{
  keys("ab");
  EXPECT_EQ(p.run(" [l]ist: %c%C"), 1);
  EXPECT_EQ(p.buf[0], 'a');
  EXPECT_EQ(p.buf[1], 'b');
  EXPECT_EQ(output(), " [l]ist: a");

  // At most width - 1 characters; a blank ends the string.
  keys("hello world");
  EXPECT_EQ(p.run("%5s"), 1);
  EXPECT_STREQ(p.buf, "hell");
  EXPECT_EQ(output(), "hell");
  // The blank ended the string, so "world" is still queued.
  clear_keys();

  keys("ab\x7fz\r");
  EXPECT_EQ(p.run("%8s"), 1);
  EXPECT_STREQ(p.buf, "az");
  EXPECT_EQ(output(), "ab\b \bz");

  // Neither conversion takes a key or a byte of the buffer.
  EXPECT_EQ(p.run("%t%%"), 1);
  EXPECT_EQ(output(), "%t is not supported...\n%");
}

TEST_F(Parse_test, LongModeReadsTheArgumentTextAndShowsNothing)
{
  Jdb::short_mode = false;
  // Literal text is skipped, not matched: the arguments hold no "x=". The blank that ends 1f is
  // consumed with it, so %d starts at the 1 of 12.
  EXPECT_EQ(p.run("x=%x y=%d", "1f 12"), 1);
  EXPECT_EQ(p.value<Unsigned32>(), 0x1fu);
  Unsigned32 y;
  std::memcpy(&y, p.buf + 4, 4);
  EXPECT_EQ(y, 12u);
  // The text's end reads as carriage return.
  EXPECT_EQ(p.run("%c", ""), 1);
  EXPECT_EQ(p.buf[0], '\r');
  EXPECT_EQ(p.run("%x", nullptr), 3);
  EXPECT_EQ(output(), "");
}

TEST_F(Parse_test, ActionResultsAndFurtherInput)
{
  // A code the parser does not know, such as 9, ends as 3.
  struct { Jdb_module::Action_code code; int result; } const map[] = {
    {Jdb_module::done, 1}, {Jdb_module::leave, 0}, {Jdb_module::done_flagged, 2},
    {Jdb_module::error, 3}, {Jdb_module::Action_code(9), 3},
  };
  for (auto const &m : map)
    {
      p.act = [&](void *&, char const *&, int &) { return m.code; };
      EXPECT_EQ(p.run(""), m.result);
    }

  // A first character, then a number: the character is kept as its first
  // digit, or dropped.
  int second = 0;
  for (auto mode : {Jdb_module::more_input_keep_char, Jdb_module::more_input})
    {
      p.calls = 0;
      p.act = [&](void *&args, char const *&fmt, int &next) {
        // The parser passes args and fmt by reference and loops with the new values, so the second
        // pass arrives with &second and is told apart by that.
        if (args == p.buf)
          {
            // With more_input the parser resets this to -1, so only the 4 is read; with
            // more_input_keep_char it is read again and gives 54.
            next = p.buf[0];
            args = &second;
            fmt = "%d";
            return mode;
          }
        return Jdb_module::done;
      };
      keys("54\r");
      EXPECT_EQ(p.run("%C"), 1);
      EXPECT_EQ(p.calls, 2u);
      EXPECT_EQ(second, mode == Jdb_module::more_input_keep_char ? 54 : 4);
      output();
    }
}

TEST_F(Parse_test, RegisteredInputRoutinesReadTheirOwnSize)
{
  // Static, because a lambda that converts to a plain function pointer cannot capture.
  static std::vector<int> sizes;
  Jdb::Input_fn *fn = [](char, int *size, char const **, void *buf) {
    sizes.push_back(*size);
    std::memset(buf, 0x11, *size);
    return 0;
  };
  EXPECT_EQ(Jdb::register_format('y', fn), 1);
  // A letter already taken is refused, and so is the capital below.
  EXPECT_EQ(Jdb::register_format('y', fn), 0);
  EXPECT_EQ(Jdb::register_format('A', fn), 0);

  std::memset(p.buf, 0, sizeof(p.buf));
  keys("q");
  // The sizes 2, 4 and 8 put the last routine byte at 13 and the character at 14.
  EXPECT_EQ(p.run("%hy%y%lly%C"), 1);
  EXPECT_EQ(sizes, (std::vector<int>{2, 4, 8}));
  // The routines' bytes in a row, then the character behind them.
  EXPECT_EQ(p.buf[13], 0x11);
  EXPECT_EQ(p.buf[14], 'q');
}

}
