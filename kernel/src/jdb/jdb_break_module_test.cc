#include <string>

#include "debug_unit.h"
#include "jdb_env.h"
#include "string_buffer.h"

namespace {

using Debug_unit_fake::regs;

// "b" on the fake debug unit of QEMU's cortex-a15 (6 breakpoints, 4
// watchpoints), set up by the process's first command.
struct Break_test : Jdb_env::Test
{
  void SetUp() override
  {
    Jdb_env::Test::SetUp();
    regs = Debug_unit_fake::Regs();
    b("l");
    output();
  }

  int b(std::string const &k)
  {
    keys("b" + k);
    return Jdb::handle_command();
  }
};

TEST_F(Break_test, BreakpointsAndWatchpointsSetWithControlWordsThatFire)
{
  EXPECT_EQ(b("i40500014"), 1);
  EXPECT_EQ(regs.bvr[0], 0x40500014u);
  EXPECT_EQ(regs.bcr[0], 0x1e7u);
  EXPECT_EQ(output(), "\e[Kbi addr=40500014\nB#0: addr=40500014 type=0 LBN=0 mask=0\n");

  // The next free one; Thumb's second halfword.
  EXPECT_EQ(b("i40500016"), 1);
  EXPECT_EQ(regs.bvr[1], 0x40500014u);
  EXPECT_EQ(regs.bcr[1], 0x187u);

  EXPECT_EQ(b("w405030004"), 1);
  EXPECT_EQ(regs.wvr[0], 0x40503000u);
  EXPECT_EQ(regs.wcr[0], 0x1f7u);
  EXPECT_NE(output().find("\nW#0: addr=40503000 type=wr bas=len:4 priv= WT=0 LBN=0 mask=0\n"),
            std::string::npos);
  EXPECT_EQ(b("r405030008"), 1);
  EXPECT_EQ(regs.wcr[1], 0x1fefu);
  EXPECT_NE(output().find("type=rd bas=11111111 "), std::string::npos);
  // An odd address: its own bytes of the word.
  EXPECT_EQ(b("a405030012"), 1);
  EXPECT_EQ(regs.wvr[2], 0x40503000u);
  EXPECT_EQ(regs.wcr[2], 0x0dfu);
  EXPECT_NE(output().find("type=all bas=00000110 "), std::string::npos);

  // Nine bytes set nothing; bytes across a doubleword neither.
  EXPECT_EQ(b("w405030009"), 1);
  EXPECT_EQ(b("w405030064"), 1);
  EXPECT_EQ(regs.wcr[3], 0u);
  EXPECT_NE(output().find("No watchpoint covers 4 bytes at 40503006."), std::string::npos);

  EXPECT_EQ(b("-w1\r"), 1);
  EXPECT_EQ(regs.wcr[1], 0x1feeu);
  EXPECT_EQ(b("l"), 1);
  std::string const l = output();
  EXPECT_NE(l.find("\nB#1: addr=40500014 type=0 LBN=0 mask=0\nB#2: disabled\n"), std::string::npos) << l;
  EXPECT_NE(l.find("\nW#1: disabled\n"), std::string::npos) << l;
}

TEST_F(Break_test, WrongInputAndFullUnits)
{
  for (unsigned n = 0; n < 6; ++n)
    regs.bcr[n] = 1;
  EXPECT_EQ(b("i"), 1);
  EXPECT_EQ(output(), "\e[Kbi\nNo more breakpoints available.\n");
  EXPECT_EQ(b("-x"), 1);                   // neither b nor w: silently
  EXPECT_EQ(b("+b1\r"), 1);
  EXPECT_NE(output().find("'+' not yet handled\n"), std::string::npos);
  // Numbers beyond the unit reach no register.
  EXPECT_EQ(b("-w4\r"), 1);
  EXPECT_NE(output().find("No watchpoint 4."), std::string::npos);
  EXPECT_EQ(b("-bff"), 1);
  EXPECT_NE(output().find("No breakpoint 255."), std::string::npos);
  EXPECT_EQ(b("q"), 3);

  // Versions without a name: nothing but the message, for any command.
  for (Mword didr : {0x3500f021u, 0x3506f021u})
    {
      regs.didr = didr;
      output();
      EXPECT_EQ(b("i"), 1);
      EXPECT_EQ(output(), "\e[Kbi\nNo hardware debugging support available.");
    }
}

// The entry text of a hit, from the trap syndrome and fault address; what
// hit is disabled.
TEST_F(Break_test, HitsAreDecodedFromTheSyndromeAndFireOnce)
{
  ASSERT_EQ(b("i40500014"), 1);
  ASSERT_EQ(b("w405030004"), 1);
  ASSERT_EQ(b("w405030044"), 1);
  Jdb_entry_frame f{};
  Jdb_env::entry_frames[0] = &f;
  char msg[81];

  f.error = 0x30U << 26 | 0x22;            // breakpoint from a guest
  f.pc = 0x40500014;
  String_buffer sb(msg, sizeof(msg));
  EXPECT_EQ(Jdb::debug_event_text(0, &sb), 1);
  EXPECT_STREQ(msg, "Break");
  EXPECT_EQ(regs.bcr[0], 0x1e6u);

  f.error = 0x34U << 26 | 1U << 6 | 0x22;  // watchpoint, a store
  f.pfa = 0x40503006;
  f.pc = 0x40500054;
  String_buffer wb(msg, sizeof(msg));
  EXPECT_EQ(Jdb::debug_event_text(0, &wb), 1);
  EXPECT_STREQ(msg, "Break on wr at 40503006");
  EXPECT_EQ(regs.wcr[0], 0x1f7u);
  EXPECT_EQ(regs.wcr[1], 0x1f6u);
  // ARMv7 reports it as a data abort with the debug fault status.
  f.error = 0x24U << 26 | 0x22;
  f.pfa = 0x40503000;
  String_buffer rb(msg, sizeof(msg));
  Jdb::debug_event_text(0, &rb);
  EXPECT_STREQ(msg, "Break on rd at 40503000");
  EXPECT_EQ(regs.wcr[0], 0x1f6u);
  Jdb_env::entry_frames[0] = nullptr;
  output();
}

}
