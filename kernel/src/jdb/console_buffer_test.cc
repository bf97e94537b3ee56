/*
 * Drives the ring through allocation, wrap-around, listing, search and paging, and compares the
 * exact text that comes out. Text goes in through put(); output() yields what was printed since
 * its last call, so expectations in one test do not add up.
 */
#include "console_buffer.h"

#include <cstring>
#include <string>

#include "jdb_env.h"

namespace {

struct Buffer_test : Jdb_env::Test
{
  Console_buffer b;

  void TearDown() override
  {
    // Console_buffer has no destructor that would give the ring back, so each test ends with this
    // call.
    b.free();
    Jdb_env::Test::TearDown();
  }
  void put(std::string const &s) { b.write(s.data(), s.size()); }
};

TEST_F(Buffer_test, SizeInWholePages)
{
  b.alloc(1);
  EXPECT_EQ(b.size(), 4096u);
  b.alloc(0x2000);                 // only once
  EXPECT_EQ(b.size(), 4096u);
  b.free();
  b.alloc(0x2000);
  EXPECT_EQ(b.size(), 8192u);
  b.free();
  b.alloc(0);
  EXPECT_FALSE(b.has_ring());
  b.show(0);
  EXPECT_EQ(output(), "use -out_buf=<size> to enable output buffer\n");
}

TEST_F(Buffer_test, KeepsTheNewestBytesInOrderAcrossTheEnd)
{
  b.alloc(1);
  b.show(0);
  EXPECT_EQ(output(), "<empty>\n\n");

  put(std::string(4000, '.'));
  // The ring wraps here: 4000 bytes are stored, 96 of the 204 new ones fill it to its end, and 108
  // overwrite the oldest dots.
  put("0123456789" + std::string(190, '-') + "end\n");
  EXPECT_EQ(b.fill(), 4096u);
  Jdb::screen_height = 99;
  b.show(1);
  // The whole ring is one line: 3892 dots survive the 204 new bytes.
  EXPECT_EQ(output(), std::string(3892, '.') + "0123456789" + std::string(190, '-') + "end\n\n");

  b.set_recording(false);
  put("not kept");
  EXPECT_EQ(b.fill(), 4096u);
}

TEST_F(Buffer_test, LastLinesAndSearch)
{
  b.alloc(1);
  put("a\r\nb\r\nc\r\nd\r\n");
  b.show(3);
  EXPECT_EQ(output(), "b\nc\nd\n\n");
  b.show(9);
  EXPECT_EQ(output(), "a\nb\nc\nd\n\n");

  put("xabcyabc\r\nnone\r\nabc");
  b.search("abc");
  EXPECT_EQ(output(), "x\e[33;1mabc\e[my\e[33;1mabc\e[m\n\e[33;1mabc\e[m\n");
  put("\r\ntail without");
  b.search("abc");
  EXPECT_EQ(output(), "x\e[33;1mabc\e[my\e[33;1mabc\e[m\n\e[33;1mabc\e[m\n\n");
}

TEST_F(Buffer_test, AllOfItThroughThePager)
{
  b.alloc(1);
  for (int i = 0; i < 30; ++i)
    put("line " + std::to_string(i) + "\r\n");
  keys("q");
  b.show(0);
  std::string out = output();
  EXPECT_NE(out.find("line 23\n--- CR: line, SPACE: page, ESC: abort ---"), std::string::npos) << out;
  EXPECT_EQ(out.find("line 24"), std::string::npos);
}

}
