#include <cstring>
#include <string>

#include "jdb_env.h"

namespace {

// "d" over one page of physical memory at 0x40001000.
struct Dump_test : Jdb_env::Test
{
  alignas(4096) Unsigned32 page[1024] = {};

  void SetUp() override
  {
    Jdb_env::Test::SetUp();
    page[0] = 0;
    page[1] = 0xffffffff;
    page[2] = 0x207f0041;                  // "A", 0, 0x7f, blank
    page[3] = 0x12345678;
    Jdb_env::access_mem = [this](Jdb_address a, bool) -> Address {
      if (a.space != Jdb_address::Phys || (a.addr & ~Address(0xfff)) != 0x40001000)
        return 0;
      return reinterpret_cast<Address>(page) + (a.addr & 0xfff);
    };
  }

  // The command with its keys; escape leaves the dump and the address
  // input that follows it.
  std::string d(std::string const &k)
  {
    keys("d" + k + "\e\e");
    EXPECT_EQ(Jdb::handle_command(), 3);
    return output();
  }
};

bool has(std::string const &s, std::string const &part) { return s.find(part) != std::string::npos; }

TEST_F(Dump_test, PlacesOfTheAddressPrompt)
{
  struct { char const *keys; char const *status; } const cases[] = {
    {"\r", "d<00000000> kernel"},
    {"p4000100c", "d<4000100c> physical"},
    {"4000100c", "d<4000100c> physical"},      // no current thread: physical
    {"x40001008", "d<40001008> physical"},     // other keys are passed over
    {"px40001004", "d<40001004> physical"},
  };
  for (auto const &c : cases)
    EXPECT_TRUE(has(d(c.keys), std::string("dump: \e[m") + c.status)) << c.keys;
}

TEST_F(Dump_test, WordsBytesAndCharacters)
{
  std::string const words = d("p40001000");
  EXPECT_TRUE(has(words, "40001000:       0       -1 207f0041 12345678        0")) << words;
  // Unreadable words are dashes.
  EXPECT_TRUE(has(d("p40000fe0"), "40000fe0:-------- -------- --------")) ;

  std::string const modes = d("p40001000  ");
  EXPECT_TRUE(has(modes, "40001000:00000000 ffffffff 41007f20 78563412")) << modes;
  EXPECT_TRUE(has(modes, "40001000:.... .... A.. "));
  EXPECT_TRUE(has(modes, "dump: \e[mc<40001000> physical"));
}

TEST_F(Dump_test, AnEditedWordIsWrittenAndMadeCoherent)
{
  std::string const out = d("p4000100ce1234abcd");
  EXPECT_EQ(page[3], 0x1234abcdu);
  EXPECT_TRUE(has(out, "edit <4000100c> = 12345678")) << out;
  ASSERT_EQ(Jdb_env::coherent.size(), 1u);
  EXPECT_EQ(Jdb_env::coherent[0].addr, reinterpret_cast<Address>(&page[3]));
  // End: to the page's last word; Home: back to its first.
  keys("dp40001004");
  key(Jdb::Key_end);
  keys("\e\e");
  EXPECT_EQ(Jdb::handle_command(), 3);
  EXPECT_TRUE(has(output(), "d<40001ffc> physical"));
  keys("dp40001ff8");
  key(Jdb::Key_home);
  keys("\e\e");
  EXPECT_EQ(Jdb::handle_command(), 3);
  EXPECT_TRUE(has(output(), "d<40001000> physical"));
}

}
