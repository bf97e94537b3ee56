/*
 * Checks the MSI chip against a real Gic_its on simulated hardware, by the commands the hardware
 * received, the configuration bytes and the end-of-interrupt writes. SetUp brings up the ITS with
 * collections for two CPUs and then builds the chip over fresh records. Taking the command log
 * also empties it, so each expectation covers just the commands since the take before. The tests
 * follow a pin from unbound through bound and moved to detached.
 */
#include "gic_msi_chip.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gic_its.h"
#include "gic_v3_cpuif_fake.h"
#include "irq_chip_fake.h"
#include "its_fake.h"
#include "kmem_alloc.h"
#include "sim_cpus.h"
#include "stdout_of.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

struct Gic_msi_chip_test : testing::Test
{
  enum { Count = 16 };

  Fake_its hw;
  Gic_its its;
  Gic_mem_chunk cfg;
  std::vector<Msi_lpi> lpis;
  std::vector<Irq_line *> table = std::vector<Irq_line *>(Count);
  Gic_msi_chip *chip = nullptr;
  // The chip is built in this buffer with placement new; TearDown runs no destructor for it.
  alignas(Gic_msi_chip) unsigned char chip_mem[sizeof(Gic_msi_chip)];
  Kmem_alloc *saved = nullptr;

  // Only index 0 has an ITS; another index gives null, which msi_info answers with E_range.
  static Gic_its *lookup(void *data, unsigned index)
  { return index == 0 ? static_cast<Gic_its *>(data) : nullptr; }

  void SetUp() override
  {
    saved = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    Proc::fake = Proc::Fake_cpu();
    Gic_v3_cpuif_fake::reset();
    stdout_of([&] { its.init(&hw, 0x08080000, Count); });
    for (unsigned cpu = 0; cpu < 2; ++cpu)
      its.map_collection(cpu, 0x080a0000 + cpu * 0x20000, cpu);
    // Drops the commands of the set-up, so that tests see only their own.
    hw.take();

    ASSERT_TRUE(cfg.alloc(8192, 4096));
    // 0xa0 is Cfg_disabled, so each LPI starts out disabled.
    std::memset(cfg.virt(), 0xa0, 8192);
    lpis.reserve(Count);
    for (unsigned i = 0; i < Count; ++i)
      lpis.emplace_back(i);
    chip = new (chip_mem) Gic_msi_chip(lpis.data(), Count, table.data(), &cfg, lookup, &its);
  }

  void TearDown() override
  {
    cfg.free();
    Kmem_alloc::_alloc = saved;
  }

  Unsigned8 cfg_byte(unsigned pin) const { return cfg.virt<Unsigned8>()[pin]; }
  std::vector<Unsigned32> &eoir() { return Gic_v3_cpuif_fake::cpu().eoir; }

  int info(Mword pin, Unsigned32 dev = 0, unsigned its_index = 0, Irq_mgr::Msi_info *out = nullptr)
  {
    Irq_mgr::Msi_info i{};
    return chip->msi_info(pin, dev, its_index, out ? out : &i);
  }
};

TEST_F(Gic_msi_chip_test, before_binding_only_the_enable_flag_changes)
{
  chip->unmask(3);
  EXPECT_TRUE(chip->lpi(3).enabled);
  chip->ack(3);
  chip->mask_and_ack(3);
  EXPECT_FALSE(chip->lpi(3).enabled);
  chip->set_cpu(3, 1);
  EXPECT_EQ(chip->lpi(3).cpu, 1u);
  // The unmask above did not reach the table, because write_config runs only for a record with an
  // ITS.
  EXPECT_EQ(cfg_byte(3), 0xa0);
  EXPECT_THAT(eoir(), IsEmpty());
  EXPECT_THAT(hw.take(), IsEmpty());

  // Pins beyond the count are ignored.
  chip->unmask(Count);
  chip->set_cpu(Count, 1);
  EXPECT_EQ(chip->irq(Count), nullptr);
  EXPECT_EQ(info(Count), -34);

  EXPECT_EQ(chip->set_mode(3, Irq_chip::Mode::level()), 0);
  EXPECT_TRUE(chip->is_edge_triggered(3));
  EXPECT_STREQ(chip->chip_name(), "GIC-MSI");
  EXPECT_EQ(chip->nr_irqs(), Mword(Count));
}

TEST_F(Gic_msi_chip_test, binding_maps_the_event_to_the_cpu_known_before)
{
  Recording_line l;
  l.set_enabled();
  ASSERT_TRUE(chip->attach(&l, 5, true));
  EXPECT_THAT(l.edge_choices, ElementsAre(true));
  EXPECT_TRUE(chip->lpi(5).enabled) << "an enabled line unmasks its MSI";
  chip->set_cpu(5, 1);
  EXPECT_THAT(hw.take(), IsEmpty());

  EXPECT_EQ(info(5, 0, 1), -34) << "no second ITS";
  // The failed lookup returns before the record is touched, so the pin can still be bound below.
  EXPECT_EQ(chip->lpi(5).its, nullptr);

  Irq_mgr::Msi_info m{};
  EXPECT_EQ(info(5, 0x21, 0, &m), 0);
  EXPECT_EQ(m.addr, 0x08090040u);
  EXPECT_EQ(m.data, 5u);
  EXPECT_EQ(cfg_byte(5), 0xa1);
  // Device 0x21 is 33 and pin 5 is LPI 8192 + 5 = 8197. The event is mapped straight to collection
  // 1, as set_cpu named CPU 1 before there was a device.
  EXPECT_THAT(hw.take(), ElementsAre("MAPD 33 bits=4", "MAPTI 33 5 intid=8197 icid=1", "SYNC rd=1"));

  // Bound: the configuration byte follows the mask, and the
  // redistributor is told to read it again.
  chip->mask(5);
  EXPECT_EQ(cfg_byte(5), 0xa0);
  chip->unmask(5);
  EXPECT_EQ(cfg_byte(5), 0xa1);
  chip->mask_and_ack(5);
  EXPECT_EQ(cfg_byte(5), 0xa0);
  chip->ack(5);
  // One INV each for mask, unmask and mask_and_ack; the plain ack leaves the byte alone. The two
  // acknowledging calls give the two end-of-interrupt writes.
  EXPECT_THAT(hw.take(), ElementsAre("INV 33 5", "INV 33 5", "INV 33 5"));
  EXPECT_THAT(eoir(), ElementsAre(8197u, 8197u));

  // Routed elsewhere: the event moves.
  chip->set_cpu(5, 0);
  EXPECT_THAT(hw.take(), ElementsAre("MOVI 33 5 icid=0", "SYNC rd=0"));
  EXPECT_EQ(hw.ites[std::make_pair(33U, 5U)].second, 0u);
  EXPECT_THAT(hw.errors, IsEmpty());
}

TEST_F(Gic_msi_chip_test, detach_discards_the_translation_and_frees_the_pin)
{
  Recording_line l, other;
  ASSERT_TRUE(chip->attach(&l, 2, true));
  chip->set_cpu(2, 0);
  chip->unmask(2);
  ASSERT_EQ(info(2), 0);
  hw.take();

  chip->detach_irq(&l);
  // Event 2 was the device's only one, so the device itself is unmapped after it.
  EXPECT_THAT(hw.take(), ElementsAre("DISCARD 0 2", "MAPD 0 unmap"));
  EXPECT_EQ(cfg_byte(2), 0xa1) << "the byte stays";
  EXPECT_EQ(l.chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(l.pin(), 0u);
  Msi_lpi const &r = chip->lpi(2);
  EXPECT_EQ(r.its, nullptr);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.collection, nullptr);
  EXPECT_EQ(r.cpu, Msi_lpi::No_cpu);
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(chip->irq(2), nullptr);

  // The pin is free again, and starts from scratch: no CPU, no event.
  ASSERT_TRUE(chip->attach(&other, 2, false));
  ASSERT_EQ(info(2), 0);
  // The old byte 0xa1 is overwritten at binding, since detaching had cleared the enable flag.
  EXPECT_EQ(cfg_byte(2), 0xa0);
  // With no CPU known the device is mapped but the event is not: there is no MAPTI.
  EXPECT_THAT(hw.take(), ElementsAre("MAPD 0 bits=4"));

  EXPECT_TRUE(chip->reserve(9));
  EXPECT_FALSE(chip->attach(&l, 9, false)) << "reserved";
  EXPECT_FALSE(chip->attach(&l, 2, false)) << "taken";
  EXPECT_THAT(hw.errors, IsEmpty());
}

TEST_F(Gic_msi_chip_test, a_new_device_moves_the_event_with_its_cpu)
{
  Recording_line l;
  ASSERT_TRUE(chip->attach(&l, 4, false));
  chip->set_cpu(4, 1);
  ASSERT_EQ(info(4, 1), 0);
  hw.take();
  Irq_mgr::Msi_info m{};
  ASSERT_EQ(info(4, 2, 0, &m), 0);
  // The ITS stays the same, so bind_lpi alone makes the move. The record keeps its collection,
  // which is why the new mapping goes to CPU 1 without another set_cpu.
  EXPECT_THAT(hw.take(), ElementsAre("DISCARD 1 4", "MAPD 1 unmap", "MAPD 2 bits=4",
                                     "MAPTI 2 4 intid=8196 icid=1", "SYNC rd=1"));
  EXPECT_EQ(m.data, 4u);
  EXPECT_THAT(hw.errors, IsEmpty());
}

}
