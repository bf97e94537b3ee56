#include "string_buffer.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(String_buffer, AppendsWhileItFits)
{
  char buf[16];
  std::memset(buf, 'z', sizeof(buf));
  String_buffer b(buf, sizeof(buf));
  EXPECT_TRUE(b.printf("%d:", 12));
  EXPECT_TRUE(b.printf("%s", "ab"));
  EXPECT_STREQ(buf, "12:ab");
  EXPECT_EQ(b.pos(), buf + 5);
  EXPECT_EQ(b.remaining(), 11);
  // An empty piece changes nothing and succeeds.
  EXPECT_TRUE(b.printf("%s", ""));
  EXPECT_EQ(b.pos(), buf + 5);
}

TEST(String_buffer, CutTextUsesTheBufferUp)
{
  char buf[8];
  std::memset(buf, 'z', sizeof(buf));
  String_buffer b(buf + 3, 5);
  // 5 bytes left, 7 characters: 4 of them and the terminator.
  EXPECT_FALSE(b.printf("%s", "abcdefg"));
  EXPECT_STREQ(buf + 3, "abcd");
  EXPECT_EQ(b.pos(), buf + 8);
  EXPECT_EQ(b.remaining(), 0);
  // Nothing left: refused at once, nothing written.
  EXPECT_FALSE(b.printf("x"));
  EXPECT_EQ(b.pos(), buf + 8);
  EXPECT_EQ(buf[2], 'z');
}

TEST(String_buffer, TextThatJustFillsTheRoomIsCut)
{
  // 4 characters into 4 bytes: no room for the terminator.
  char buf[4];
  String_buffer b(buf, 4);
  EXPECT_FALSE(b.printf("%s", "abcd"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(b.remaining(), 0);

  char none[1] = {'z'};
  String_buffer n(none, 0);
  EXPECT_FALSE(n.printf("a"));
  EXPECT_EQ(none[0], 'z');
}

}
