/*
 * Drives Vgic_v2 against a fake GICH that logs its writes, so the tests can check their order as
 * well as their values. The fixture fills the type register and 16 list registers; a test then
 * sets registers or the record s, calls the driver and compares the record or the log. The
 * before_write hook changes the record in the middle of a load.
 */
#include "vgic_v2.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel_fakes.h"

namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;
using Zv::Vgic_state;
using Write = std::pair<unsigned long, Unsigned32>;

// GICH as a register file of 16 list registers that records every write;
// a hook may run before each write (another CPU at work).
struct Fake_gich : Zv::Io_register_block
{
  // Mutable because the register interface is const even for writes; a register that no test has
  // set reads as zero.
  mutable std::map<unsigned long, Unsigned32> regs;
  mutable std::vector<Write> writes;
  std::function<void()> before_write;

  uint8_t read8(unsigned long) const override { ADD_FAILURE(); return 0; }
  uint16_t read16(unsigned long) const override { ADD_FAILURE(); return 0; }
  uint32_t read32(unsigned long r) const override
  {
    // The 16 list registers start at 0x100 and take 4 bytes each, so 0x140 is the first offset
    // past them.
    EXPECT_LT(r, 0x140u);
    return regs[r];
  }
  void write8(unsigned long, uint8_t) const override { ADD_FAILURE(); }
  void write16(unsigned long, uint16_t) const override { ADD_FAILURE(); }
  void write32(unsigned long r, uint32_t v) const override
  {
    // The hook comes ahead of the logging, so with the first write the record has changed before
    // any value reaches the registers.
    if (before_write)
      before_write();
    writes.push_back({r, v});
    regs[r] = v;
  }
  unsigned long addr(unsigned long r) const override { return r; }
  void delay() const override {}
};

enum : Unsigned32
{
  Hcr = Vgic_v2::GICH_HCR, Vmcr = Vgic_v2::GICH_VMCR, Apr = Vgic_v2::GICH_APR,
  Lr0 = Vgic_v2::GICH_LR0, Lr1 = Lr0 + 4, Lr2 = Lr0 + 8, Lr3 = Lr0 + 12,
  Pending = 1U << 28,
};

struct Vgic_v2_test : testing::Test
{
  Fake_gich gich;
  Vgic_v2 vgic{&gich, 0x08040000};
  Vgic_state s{};

  void SetUp() override
  {
    gich.regs[Vgic_v2::GICH_VTR] = 0x90000003;
    // Distinct values show which list register ended up in which word of the record.
    for (unsigned i = 0; i < 16; ++i)
      gich.regs[Lr0 + 4 * i] = 0x100 + i;
  }
};

TEST_F(Vgic_v2_test, save_of_a_disabled_interface_leaves_the_record_alone)
{
  s.vmcr = 0x77;
  // Bit 0 is the enable bit, so 0x4 counts as disabled although the register is not zero.
  gich.regs[Hcr] = 0x4;                  // not enabled, other bits set
  EXPECT_FALSE(vgic.save(&s));
  EXPECT_EQ(s.vmcr, 0x77u);
  EXPECT_EQ(s.hcr, 0u);

  vgic.save_and_disable(&s);
  EXPECT_TRUE(gich.writes.empty());
}

TEST_F(Vgic_v2_test, save_takes_four_list_registers_and_their_empty_bits)
{
  gich.regs[Hcr] = 0x5;
  gich.regs[Vmcr] = 0xf8000001;
  gich.regs[Vgic_v2::GICH_MISR] = 0x2;
  gich.regs[Vgic_v2::GICH_EISR0] = 0x3;
  // Bits 4 to 15 belong to list registers that the kernel doesn't use: 0xfff6 & 0xf leaves 0x6, so
  // registers 1 and 2 are empty.
  gich.regs[Vgic_v2::GICH_ELRSR0] = 0xfff6;
  gich.regs[Apr] = 0x10;
  s.lr[4] = 0xdead;                      // beyond the four: untouched
  EXPECT_TRUE(vgic.save(&s));
  EXPECT_EQ(s.hcr, 0x5u);
  EXPECT_EQ(s.vmcr, 0xf8000001u);
  EXPECT_EQ(s.misr, 0x2u);
  EXPECT_EQ(s.eisr, 0x3u);
  EXPECT_EQ(s.elrsr, 0x6u);
  EXPECT_THAT(s.lr, ElementsAre(0x100, 0x101, 0x102, 0x103, 0xdead, 0, 0, 0));
  EXPECT_EQ(s.apr[0], 0x10u);

  vgic.save_and_disable(&s);
  EXPECT_THAT(gich.writes, ElementsAre(Write{Hcr, 0}));
}

TEST_F(Vgic_v2_test, load_writes_the_control_register_last)
{
  s.hcr = 0x1;
  s.vmcr = 0xf8000001;
  s.apr[0] = 0x8;
  s.lr[0] = Pending | 42;
  s.lr[1] = Pending | 43;
  vgic.load(&s, false);
  // The unused Lr2 and Lr3 are written as zero too; otherwise the 0x102 and 0x103 from SetUp would
  // stay behind for this guest.
  EXPECT_THAT(gich.writes, ElementsAre(Write{Vmcr, 0xf8000001}, Write{Apr, 0x8},
                                       Write{Lr0, Pending | 42}, Write{Lr1, Pending | 43},
                                       Write{Lr2, 0}, Write{Lr3, 0}, Write{Hcr, 0x1}));
}

TEST_F(Vgic_v2_test, load_of_a_disabled_record_writes_the_control_register_on_force_only)
{
  s.hcr = 0x4;
  s.lr[0] = Pending | 42;
  vgic.load(&s, false);
  EXPECT_TRUE(gich.writes.empty());
  vgic.load(&s, true);
  EXPECT_THAT(gich.writes, ElementsAre(Write{Hcr, 0x4}));
}

// A guest ends only virtual interrupts: the link to a physical one goes.
TEST_F(Vgic_v2_test, loaded_list_registers_lose_their_hardware_link)
{
  struct Case
  {
    Unsigned32 lr, loaded;
  };
  // In the second row bit 31 is clear, so bits 10 to 19 are no physical number and must survive.
  // In the last row bit 31 and the whole 0x3ff field go, while state and priority stay.
  Case const cases[] = {
    {Pending | 42, Pending | 42},                              // virtual only
    {Pending | 1U << 19 | 2U << 10 | 5, Pending | 1U << 19 | 2U << 10 | 5},  // EOI, SGI source
    {1U << 31 | Pending | 27U << 10 | 27, Pending | 27},       // linked to PPI 27
    {1U << 31 | 3U << 28 | 0x3ffU << 10 | 0x14U << 23 | 99, 3U << 28 | 0x14U << 23 | 99},
  };
  for (Case const &c : cases)
    {
      gich.writes.clear();
      s.hcr = 1;
      s.lr[2] = c.lr;
      vgic.load(&s, false);
      // Seven writes are VMCR, APR, four list registers and HCR; index 4 is therefore list
      // register 2.
      ASSERT_EQ(gich.writes.size(), 7u);
      EXPECT_EQ(gich.writes[4], (Write{Lr2, c.loaded})) << std::hex << c.lr;
    }
}

// Another thread of the vCPU's task may rewrite the record while the
// kernel loads it: what was checked is what is written.
TEST_F(Vgic_v2_test, load_reads_the_shared_record_once)
{
  s.hcr = 1;
  s.lr[0] = Pending | 42;
  // A second look at the record would find it disabled and list registers 0 and 1 linked to
  // physical interrupts; the log below must show none of that.
  gich.before_write = [&] {
    s.hcr = 0;
    s.lr[0] = 1U << 31 | Pending | 26U << 10 | 26;
    s.lr[1] = 1U << 31 | Pending | 30U << 10 | 30;
  };
  vgic.load(&s, false);
  EXPECT_THAT(gich.writes, ElementsAre(Write{Vmcr, 0}, Write{Apr, 0}, Write{Lr0, Pending | 42},
                                       Write{Lr1, 0}, Write{Lr2, 0}, Write{Lr3, 0},
                                       Write{Hcr, 1}));
}

TEST_F(Vgic_v2_test, setup_announces_four_list_registers)
{
  struct Case
  {
    Unsigned32 vtr, announced;
  };
  // The low six bits hold the number of list registers less one: 0x0f stands for 16 and is
  // announced as 3, for four. The upper bits pass unchanged.
  Case const cases[] = {
    {0x90000003, 0x90000003},
    {0x9000000f, 0x90000003},
    {0x3f, 0x3},
  };
  for (Case const &c : cases)
    {
      gich.regs[Vgic_v2::GICH_VTR] = c.vtr;
      // Non-zero fill makes any word that setup_state fails to clear show up.
      for (auto &w : s.lr)
        w = 7;
      for (auto &w : s.apr)
        w = 7;
      s.hcr = 1;
      vgic.setup_state(&s);
      EXPECT_EQ(s.vtr, c.announced);
      EXPECT_EQ(s.hcr, 0u);
      EXPECT_THAT(s.lr, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
      EXPECT_THAT(s.apr, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
    }
  EXPECT_TRUE(gich.writes.empty());
  EXPECT_EQ(vgic.vcpu_if_base(), 0x08040000u);
  EXPECT_EQ(vgic.version(), 2);
}

TEST_F(Vgic_v2_test, fewer_than_four_list_registers_stop_the_kernel)
{
  // A field of 2 means three list registers, one too few.
  gich.regs[Vgic_v2::GICH_VTR] = 0x90000002;
  EXPECT_THAT([&] { vgic.setup_state(&s); },
              ThrowsMessage<Kernel_stop>(
                StrEq("GIC implements less virtual line registers than required.")));
}

}
