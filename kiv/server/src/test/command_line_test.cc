/*
 * Tables of texts are run through the tokenizer and the option parser and compared with the
 * results expected. The parser writes what it finds into the globals debug_mask, init_path,
 * orvu_dbg and ldr_flags and returns the text left over as arguments, so a test sets the globals
 * it depends on before the call. Unit::output_of collects the warnings printed on the way. The
 * quoting test feeds the returned text back into the tokenizer.
 */
#include <string>
#include <vector>

#include "command_line.h"
#include "test_env.h"

using Kiv::Cstr;

namespace {

Cstr cs(char const *s) { return Cstr{s, unsigned(strlen(s))}; }
// An empty result may come with a null pointer, which std::string must not be given.
std::string str(Cstr c) { return std::string(c.p ? c.p : "", c.length()); }

TEST(CommandLine, NextToken)
{
  // An unquoted word takes the blank behind it along, so "abc def" leaves "def". A quoted word
  // ends at its own kind of quote and leaves what follows untouched, blank included. Without a
  // closing quote both parts are empty.
  struct { char const *text, *token, *rest; } const cases[] = {
    {"  abc def", "abc", "def"},
    {"abc", "abc", ""},
    {"abc\tdef  g", "abc", "def  g"},
    {"   ", "", ""},
    {"\"a b\" c", "a b", " c"},
    {"'x y'", "x y", ""},
    {"'unterminated", "", ""},
    {"'", "", ""},
    {"\"a'b\"rest", "a'b", "rest"},
  };
  for (auto const &c : cases)
    {
      Kiv::Token const t = Kiv::next_token(cs(c.text));
      EXPECT_EQ(str(t.token), c.token) << c.text;
      EXPECT_EQ(str(t.rest), c.rest) << c.text;
    }
  // A counted string ends at its first zero byte.
  char const z[] = "ab\0cd";
  EXPECT_EQ(str(Kiv::next_token(Cstr{z, 5}).token), "ab");
}

TEST(CommandLine, FlagsAndOptions)
{
  struct
  {
    char const *cmdline;
    uint32_t debug_mask;
    char const *init, *args, *warnings;
    uint32_t orvu_dbg = 2, ldr_flags = 0;
  } const cases[] = {
    {"kiv --debug=boot,ldr rom/hello-2.cfg", 0x84, "rom/vek", "rom/hello-2.cfg", ""},
    {"kiv --init=rom/hello", 3, "rom/hello", "", ""},
    {"kiv -- --debug=all", 3, "rom/vek", "--debug=all", ""},
    {"kiv --debug=info,bogus", 1, "rom/vek", "",
     "KIV: ignore unknown argument for --debug: 'bogus'\n"},
    {"kiv --debug=warn+boot|svr x", 0x16, "rom/vek", "x", ""},
    {"kiv --debug=a,,b", 0, "rom/vek", "",
     "KIV: ignore unknown argument for --debug: 'a'\n"},
    {"kiv --debug=all --verbose -ab -", 0xffffffff, "rom/vek", "",
     "KIV: unknown command-line option '--verbose'\n"
     "KIV: unknown command-line option 'a'\nKIV: unknown command-line option 'b'\n"
     "KIV: empty command-line option '-'\n"},
    {"kiv 'unterminated rest", 3, "rom/vek", "", ""},
    {"kiv \"a  b\" c", 3, "rom/vek", "\"a  b\" c", ""},
    {"kiv --init=rom/hello  'x y'", 3, "rom/hello", "'x y'", ""},
    {"", 3, "rom/vek", "", ""},
    {"kiv --orvu-dbg=ns,exc --ldr-flags=pre_alloc,exit,x", 3, "rom/vek", "",
     "KIV: ignore unknown argument for --ldr-flags: 'x'\n", 0x420, 0x11},
    {"kiv --debug=0", 0, "rom/vek", "", "KIV: ignore unknown argument for --debug: '0'\n"},
  };
  for (auto const &c : cases)
    {
      // The parser leaves a global alone when its option is missing, so values from the row before
      // would show through. Starting at 3 also tells replacing from adding: boot,ldr gives 0x84,
      // not 0x87.
      Kiv::debug_mask = 3;
      Kiv::init_path = cs("rom/vek");
      Kiv::orvu_dbg = 2;
      Kiv::ldr_flags = 0;
      Cstr args;
      std::string const out = Unit::output_of([&] { args = Kiv::process_command_line(cs(c.cmdline)); });
      EXPECT_EQ(Kiv::debug_mask, c.debug_mask) << c.cmdline;
      EXPECT_EQ(str(Kiv::init_path), c.init) << c.cmdline;
      EXPECT_EQ(str(args), c.args) << c.cmdline;
      EXPECT_EQ(out, c.warnings) << c.cmdline;
      EXPECT_EQ(Kiv::orvu_dbg, c.orvu_dbg) << c.cmdline;
      EXPECT_EQ(Kiv::ldr_flags, c.ldr_flags) << c.cmdline;
    }
}

// The argument text keeps the first word's quotes, so that the loader's
// split gives the quoted words whole and without their quotes.
TEST(CommandLine, QuotedArgumentsSplitWhole)
{
  struct { char const *cmdline; std::vector<std::string> words; } const cases[] = {
    {"kiv 'a b' c", {"a b", "c"}},
    {"kiv \"a  b\"", {"a  b"}},
    {"kiv --debug=info 'x' \"y z\" w", {"x", "y z", "w"}},
    {"kiv plain 'q r'", {"plain", "q r"}},
  };
  for (auto const &c : cases)
    {
      Kiv::debug_mask = 3;
      std::vector<std::string> words;
      Cstr const args = Kiv::process_command_line(cs(c.cmdline));
      // An empty token marks the end of the text.
      for (Kiv::Token t = Kiv::next_token(args); t.token.len; t = Kiv::next_token(t.rest))
        words.push_back(str(t.token));
      EXPECT_EQ(words, c.words) << c.cmdline;
    }
}

TEST(CommandLine, NoWarningsWithoutTheWarnFlag)
{
  // The kinds of unknown options that print warnings at mask 3 in the table above are silent at
  // mask 0.
  Kiv::debug_mask = 0;
  EXPECT_EQ(Unit::output_of([] { Kiv::process_command_line(cs("kiv --x -y")); }), "");
}

}
