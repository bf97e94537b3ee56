/*
 * Loggers are built from a tag and a colour, given text directly or as messages, and their output
 * is compared byte for byte, escape sequences included. An unfinished line outlives the call that
 * began it and another logger can interrupt it, so the order of writes within a test decides what
 * is expected.
 */
#include <string.h>

#include <string>

#include <zv/error_codes.h>
#include <zv/protocols.h>

#include "log.h"
#include "test_env.h"

namespace {

using Zv::Msg_tag;

std::string write(Kiv::LLog &l, char const *text)
{
  return Unit::output_of([&] { l.write(text, unsigned(strlen(text))); });
}

// The length counts the terminating byte, so "A" is passed as 2, and tag_length() is one less.
Kiv::LLog make(char const *tag, char const *colour)
{ return Kiv::LLog(tag, unsigned(strlen(tag)) + 1, Kiv::color_from_letter(colour)); }

TEST(Log, WholeLinesBeginWithTheColouredTag)
{
  Kiv::LLog a = make("hello-1", "r"), b = make("hello-2", "c");
  EXPECT_EQ(write(a, "one\n"), "\e[31mhello-1 | one\e[0m\n");
  EXPECT_EQ(write(b, "two\nthree\n"), "\e[36mhello-2 | two\e[0m\n\e[36mhello-2 | three\e[0m\n");
}

TEST(Log, AnInterruptedLineGoesOn)
{
  // B's write ends A's open line. A's next text then starts a line of its own, with ":" in place
  // of "|" to mark it as a continuation.
  Kiv::LLog a = make("A", ""), b = make("B", "");
  std::string out = write(a, "abc") + write(b, "line\n") + write(a, "def\n");
  // The merged text is written out line by line.
  EXPECT_EQ(out, "\e[0mA       | abc\e[0m\nB       | line\n\e[0mA       : def\n");
}

// Nothing may go on with a line whose object is gone.
TEST(Log, ALineLeftOpenEndsWithItsObject)
{
  // The logger is local to the lambda so that its destructor, which supplies the missing line end,
  // runs while output is still captured.
  std::string const out = Unit::output_of([] {
    Kiv::LLog a = make("A", "");
    a.write("abc", 3);
  });
  EXPECT_EQ(out, "\e[0mA       | abc\n");
}

TEST(Log, TagsArePaddedOrCut)
{
  struct { char const *tag; unsigned len; char const *line; } const cases[] = {
    {"averylongtag", 13, "\e[0maverylon| x\n"},
    {"ab", 3, "\e[0mab      | x\n"},
    {"", 0, "\e[0m        | x\n"},       // no terminating byte: an empty tag
    {"", 1, "\e[0m        | x\n"},
  };
  for (auto const &c : cases)
    {
      Kiv::LLog l(c.tag, c.len, 0);
      // The full length is kept: 13 gives 12 for "averylongtag", though eight characters are
      // shown. A length of 0 must not wrap when one is taken off.
      EXPECT_EQ(l.tag_length(), c.len ? c.len - 1 : 0) << c.tag;
      EXPECT_EQ(write(l, "x\n"), c.line) << c.tag;
    }
}

TEST(Log, Colours)
{
  // The first letter decides, so "red" is 1 like "r". R, C and W lie 8 above their small letters,
  // and an unknown letter gives 0.
  struct { char const *s; uint8_t colour; } const cases[] = {
    {"r", 1}, {"g", 2}, {"y", 3}, {"b", 4}, {"m", 5}, {"c", 6}, {"w", 7}, {"N", 8},
    {"R", 9}, {"C", 14}, {"W", 15}, {"x", 0}, {"", 0}, {"red", 1},
  };
  for (auto const &c : cases)
    EXPECT_EQ(Kiv::color_from_letter(c.s), c.colour) << c.s;
  Kiv::LLog l = make("t", "G");
  EXPECT_EQ(write(l, "x\n"), "\e[01;32mt       | x\e[0m\n");
}

TEST(Log, Protocol)
{
  Kiv::LLog l = make("p", "");
  Zv::Utcb u{};
  // MR1 larger than the words carry: only the bytes present count; a zero
  // byte ends the write.
  u.values[0] = 0;
  // Three words leave one behind MR0 and MR1, so 4 of the claimed 100 bytes count: "hi" and its
  // newline go out, and "X" stays open.
  u.values[1] = 100;
  memcpy(&u.values[2], "hi\nX", 4);
  std::string out = Unit::output_of([&] {
    EXPECT_EQ(l.dispatch(Msg_tag(ZV_PROTO_LOG, 3, 0, 0), 0, &u).label(), -ZV_ENOREPLY);
  });
  EXPECT_EQ(out, "\e[0mp       | hi\n");
  memcpy(&u.values[2], "a\0b\n", 4);
  out = Unit::output_of([&] { l.dispatch(Msg_tag(ZV_PROTO_LOG, 3, 0, 0), 0, &u); });
  EXPECT_EQ(out, "");                   // the open line "X", "a" waits for its end

  struct { long label; unsigned words, items; uint32_t mr0; long reply; } const cases[] = {
    {ZV_PROTO_LOG, 1, 0, 0, -ZV_EINVAL}, {ZV_PROTO_LOG, 2, 0, 1, -ZV_ENOSYS},
    {ZV_PROTO_IRQ, 0, 0, 0, -ZV_EMSGTOOSHORT}, {ZV_PROTO_IRQ, 2, 1, 0, -ZV_ENOSYS},
    {ZV_PROTO_IRQ, 2, 0, 1, -ZV_EMSGTOOSHORT}, {ZV_PROTO_IRQ, 1, 0, 2, -ZV_ENOSYS},
    {ZV_PROTO_IRQ, 3, 0, 3, -ZV_EMSGTOOSHORT}, {ZV_PROTO_IRQ, 4, 0, 3, -ZV_ENOSYS},
    {ZV_PROTO_IRQ, 1, 0, 4, -ZV_ENOREPLY}, {ZV_PROTO_IRQ, 2, 0, 6, -ZV_EMSGTOOSHORT},
    {ZV_PROTO_IRQ, 3, 0, 6, -ZV_ENOSYS}, {ZV_PROTO_IRQ, 1, 0, 7, -ZV_ENOSYS},
    {ZV_PROTO_META, 2, 0, 2, 1}, {0x4001, 1, 0, 0, -ZV_EBADPROTO},
  };
  for (auto const &c : cases)
    {
      // Both words are set again for each row because a reply may overwrite them, as the last
      // request here does with word 0.
      u.values[0] = c.mr0;
      u.values[1] = uint32_t(ZV_PROTO_IRQ_MUX);
      EXPECT_EQ(l.dispatch(Msg_tag(c.label, c.words, c.items, 0), 0, &u).label(), c.reply)
        << c.label << " " << c.mr0;
    }
  u.values[0] = 1;
  u.values[1] = 0;
  l.dispatch(Msg_tag(ZV_PROTO_META, 2, 0, 0), 0, &u);
  EXPECT_STREQ(reinterpret_cast<char const *>(&u.values[2]), "N2Zv4VconE");
  EXPECT_EQ(u.values[0], uint32_t(ZV_PROTO_LOG));
}

}
