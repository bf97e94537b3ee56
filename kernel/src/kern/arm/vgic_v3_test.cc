/*
 * Tests Vgic_v3 on faked ICH registers that log each write as a letter: V for the control state, A
 * for active priorities, L for list registers and H for the final control register. The fixture
 * resets the fake before each test, and the tests set registers or the record s, call the driver
 * and compare the results.
 */
#include "vgic_v3.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gic_v3_cpuif_fake.h"
#include "kernel_fakes.h"

namespace {

using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;
using Zv::Vgic_state;

struct Vgic_v3_test : testing::Test
{
  Vgic_state s{};

  void SetUp() override { Gic_v3_cpuif_fake::reset(); }
  Gic_v3_cpuif_fake::Cpu_regs &regs() { return Gic_v3_cpuif_fake::cpu(); }
  std::string writes() { return std::string(regs().ich_writes.begin(), regs().ich_writes.end()); }
};

// One pair of active-priority registers per 32 preemption levels.
TEST_F(Vgic_v3_test, ActivePriorityPairsFollowThePreemptionBits)
{
  struct Case
  {
    Unsigned32 vtr;
    unsigned pairs;
  };
  // Bits 26 to 28 hold the preemption bits less one: 0xd4000003 has 5 there, so 6 bits, 64 levels
  // and two pairs.
  Case const cases[] = {
    {0x90000003, 1},                   // 5 priority and 5 preemption bits
    {0xd0000003, 1},                   // 7 priority bits, 5 preemption bits
    {0xd4000003, 2},                   // 6 preemption bits
    {0xd8000003, 4},                   // 7 preemption bits
  };
  for (Case const &c : cases)
    {
      Gic_v3_cpuif_fake::reset();
      // The type register must be set before v is built, because the constructor reads it to fix
      // the number of pairs.
      regs().ich_vtr = c.vtr;
      Vgic_v3 v;
      EXPECT_EQ(v.apr_pairs(), c.pairs) << std::hex << c.vtr;
      for (unsigned i = 0; i < 4; ++i)
        {
          regs().ich_ap0r[i] = 0x10 + i;
          regs().ich_ap1r[i] = 0x20 + i;
        }
      regs().ich_hcr = 1;
      s = Vgic_state{};
      ASSERT_TRUE(v.save(&s));
      for (unsigned i = 0; i < 4; ++i)
        {
          EXPECT_EQ(s.apr[2 * i], i < c.pairs ? 0x10 + i : 0) << i;
          EXPECT_EQ(s.apr[2 * i + 1], i < c.pairs ? 0x20 + i : 0) << i;
        }
      regs().ich_writes.clear();
      v.load(&s, false);
      // Each pair gives two writes: with two pairs the log reads VAAAALLLLH.
      EXPECT_EQ(writes(), "V" + std::string(2 * c.pairs, 'A') + "LLLLH") << std::hex << c.vtr;
    }
}

TEST_F(Vgic_v3_test, SaveTakesListRegistersAsPairs)
{
  Vgic_v3 v;
  regs().ich_hcr = 0;
  s.vmcr = 0x77;
  EXPECT_FALSE(v.save(&s));
  EXPECT_EQ(s.vmcr, 0x77u);
  v.save_and_disable(&s);
  EXPECT_TRUE(regs().ich_writes.empty());

  regs().ich_hcr = 0x5;
  regs().ich_vmcr = 0xf8000001;
  regs().ich_lr[0] = 0x500000a000000029ULL;
  regs().ich_lr[3] = 0x1000000000000001ULL;
  ASSERT_TRUE(v.save(&s));
  // List register i fills words 2 * i and 2 * i + 1, so register 0 splits into 0x29 and
  // 0x500000a0, and register 3 lands in words 6 and 7.
  EXPECT_THAT(s.lr, ElementsAre(0x29, 0x500000a0, 0, 0, 0, 0, 1, 0x10000000));
  EXPECT_EQ(s.vmcr, 0xf8000001u);
  EXPECT_EQ(s.elrsr, 0xfu);
  v.save_and_disable(&s);
  EXPECT_EQ(regs().ich_hcr, 0u);
}

TEST_F(Vgic_v3_test, LoadedListRegistersLoseTheirHardwareLink)
{
  struct Case
  {
    Unsigned32 lrc, loaded;
  };
  // The third row loses bit 29 and the number 0x1b. The second keeps 0x200, since without bit 29
  // the low bits are no physical number.
  Case const cases[] = {
    {0x10a00000, 0x10a00000},                          // pending, virtual only
    {0x10a00200, 0x10a00200},                          // with EOI maintenance
    {0x30a0001b, 0x10a00000},                          // linked to PPI 27
    {0x7fff1fff, 0x5fff0000},
  };
  Vgic_v3 v;
  for (Case const &c : cases)
    {
      s.hcr = 1;
      // Words 4 and 5 make up list register 2.
      s.lr[4] = 42;
      s.lr[5] = c.lrc;
      v.load(&s, false);
      EXPECT_EQ(regs().ich_lr[2], Unsigned64(c.loaded) << 32 | 42) << std::hex << c.lrc;
    }
}

TEST_F(Vgic_v3_test, DisabledRecordsWriteTheControlRegisterOnForceOnly)
{
  Vgic_v3 v;
  s.hcr = 0x4;
  s.lr[0] = 42;
  v.load(&s, false);
  EXPECT_EQ(writes(), "");
  v.load(&s, true);
  EXPECT_EQ(writes(), "H");
  EXPECT_EQ(regs().ich_hcr, 0x4u);
  EXPECT_EQ(regs().ich_lr[0], 0u);
}

TEST_F(Vgic_v3_test, SetupAnnouncesFourListRegistersAndNoPage)
{
  regs().ich_vtr = 0x9000000f;
  Vgic_v3 v;
  s.lr[0] = s.apr[7] = 9;
  v.setup_state(&s);
  EXPECT_EQ(s.vtr, 0x90000003u);
  EXPECT_EQ(s.lr[0], 0u);
  EXPECT_EQ(s.apr[7], 0u);
  EXPECT_EQ(v.vcpu_if_base(), 0u);
  EXPECT_EQ(v.version(), 3);

  // setup_state reads the type register afresh, so the same object sees the change: a field of 1
  // means two list registers.
  regs().ich_vtr = 0x90000001;
  EXPECT_THAT([&] { v.setup_state(&s); },
              ThrowsMessage<Kernel_stop>(
                StrEq("GIC implements less virtual line registers than required.")));
}

}
