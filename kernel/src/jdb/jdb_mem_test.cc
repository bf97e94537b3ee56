/*
 * Checks that the debugger's memory reads and writes translate a range page by page. The fixture
 * replaces the address translation with a small map from two neighbouring pages to two buffers,
 * and the tests use ranges that cross from one page to the next or run off the end.
 */
#include <cstring>
#include <map>

#include "jdb_env.h"

namespace {

// Virtual pages of a space behind buffers that lie apart.
struct Mem_test : Jdb_env::Test
{
  alignas(4096) unsigned char low[4096], high[4096];
  std::map<Address, unsigned char *> pages;
  unsigned writes_asked = 0;

  void SetUp() override
  {
    Jdb_env::Test::SetUp();
    std::memset(low, 'l', sizeof(low));
    std::memset(high, 'h', sizeof(high));
    pages = {{0x10000, low}, {0x11000, high}};
    Jdb_env::access_mem = [this](Jdb_address a, bool write) -> Address {
      writes_asked += write;
      auto p = pages.find(a.addr & ~Address(0xfff));
      // Zero is the answer for a page without a mapping, and the code under test takes it as a
      // failure.
      if (p == pages.end())
        return 0;
      return reinterpret_cast<Address>(p->second) + (a.addr & 0xfff);
    };
  }
};

TEST_F(Mem_test, EachPageOfARangeIsTranslated)
{
  char buf[8];
  // Four bytes are left in the first page at 0x10ffc, so the other four must come from the second
  // buffer.
  EXPECT_EQ(Jdb::peek_task({Jdb_address::Phys, 0x10ffc}, buf, 8), 0);
  EXPECT_EQ(std::memcmp(buf, "llllhhhh", 8), 0);

  EXPECT_EQ(Jdb::poke_task({Jdb_address::Phys, 0x10ffe}, "ABCD", 4), 0);
  EXPECT_EQ(std::memcmp(low + 0xffe, "AB", 2), 0);
  EXPECT_EQ(std::memcmp(high, "CD", 2), 0);
  // Made coherent piece by piece, where it was written.
  ASSERT_EQ(Jdb_env::coherent.size(), 2u);
  EXPECT_EQ(Jdb_env::coherent[0].addr, reinterpret_cast<Address>(low + 0xffe));
  EXPECT_EQ(Jdb_env::coherent[0].size, 2u);
  EXPECT_EQ(Jdb_env::coherent[1].addr, reinterpret_cast<Address>(high));
  EXPECT_EQ(Jdb_env::coherent[1].size, 2u);
}

TEST_F(Mem_test, NothingIsWrittenWhenAPageIsMissing)
{
  char buf[8];
  EXPECT_EQ(Jdb::peek_task({Jdb_address::Phys, 0x11ffc}, buf, 8), -1);
  // Two of the four bytes would fit at 0x11ffe, but page 0x12000 is missing; the write has to fail
  // before those two are stored.
  EXPECT_EQ(Jdb::poke_task({Jdb_address::Phys, 0x11ffe}, "ABCD", 4), -1);
  EXPECT_EQ(high[0xffe], 'h');
  EXPECT_TRUE(Jdb_env::coherent.empty());
  EXPECT_EQ(Jdb::peek_task({Jdb_address::Phys, 0x10000}, buf, 0), 0);
}

TEST_F(Mem_test, SpaceNames)
{
  char buf[20];
  EXPECT_STREQ(Jdb::space_name(Jdb_address::Kernel, buf, sizeof(buf)), "kernel");
  EXPECT_STREQ(Jdb::space_name(Jdb_address::Phys, buf, sizeof(buf)), "physical");
}

}
