/*
 * Tests the enable bit of lines, the software and pin-table chips, and the manager's way from an
 * interrupt number to a chip and pin. Recording_chip logs its operations as text, such as "unmask
 * 27@3" for pin 27 on CPU 3, and the tests compare that log in order. Many cases attach without
 * init, which keeps the attach itself out of the log.
 */
#include "irq_chip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "irq_chip_fake.h"
#include "irq_line.h"
#include "irq_mgr.h"

namespace {

using testing::ElementsAre;

// A hit reaches the handler even here, because hit() looks at neither the chip nor the enable bit.
TEST(Irq_line_test, starts_detached_and_disabled)
{
  Recording_line l;
  EXPECT_EQ(l.chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(l.pin(), 0u);
  EXPECT_FALSE(l.enabled());
  EXPECT_STREQ(l.chip()->chip_name(), "Soft");
  l.hit();
  EXPECT_THAT(l.hits, ElementsAre(0u));
}

// Two unmasks and two masks leave one log entry each, since the chip is called only when the bit
// changes. The ack does not depend on the bit and goes through while the line is disabled.
TEST(Irq_line_test, mask_and_unmask_follow_the_enable_bit)
{
  Recording_chip chip(16, 0);
  Recording_line l;
  ASSERT_TRUE(chip.attach(&l, 3, false));
  l.unmask();
  l.unmask();                            // already enabled: no second unmask
  EXPECT_TRUE(l.enabled());
  l.mask();
  l.mask();
  EXPECT_FALSE(l.enabled());
  l.ack();
  EXPECT_THAT(chip.ops, ElementsAre("unmask 3", "mask 3", "ack 3"));
}

// The line is detached from a local chip but must end at the static instance, which outlives it.
// The set_mode_percpu call runs the base-class default, which forwards to set_mode.
TEST(Soft_irq_chip_test, does_nothing_and_detaches_to_itself)
{
  Soft_irq_chip soft;
  Recording_line l;
  soft.mask(1);
  soft.unmask(1);
  soft.ack(1);
  EXPECT_EQ(soft.set_mode(1, Irq_chip::Mode::level()), 0);
  EXPECT_EQ(soft.set_mode_percpu(2, 1, Irq_chip::Mode::edge()), 0);
  EXPECT_TRUE(soft.is_edge_triggered(0));
  l.set_chip(&soft, 0);
  soft.detach_irq(&l);
  EXPECT_EQ(l.chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(l.pin(), 0u);
}

TEST(Irq_chip_test, per_cpu_defaults_drop_the_cpu)
{
  // Plain puts the base-class defaults back in place of the recording overrides. They pass on the
  // pin alone, so the log shows no "@3".
  struct Plain : Recording_chip
  {
    using Recording_chip::Recording_chip;
    void mask_percpu(unsigned cpu, Mword pin) override { Irq_chip::mask_percpu(cpu, pin); }
    void unmask_percpu(unsigned cpu, Mword pin) override { Irq_chip::unmask_percpu(cpu, pin); }
  } chip(4, 0);
  chip.mask_percpu(3, 1);
  chip.unmask_percpu(3, 2);
  EXPECT_THAT(chip.ops, ElementsAre("mask 1", "unmask 2"));
}

// Mode 5 is binary 101: bit 0 asks for a change and (5 >> 1) & 7 gives trigger 2. Mode 2 has a
// trigger bit but bit 0 clear, so it asks for no change.
TEST(Irq_chip_test, mode_words)
{
  EXPECT_EQ(Irq_chip::Mode::edge().raw, 1u);
  EXPECT_EQ(Irq_chip::Mode::level().raw, 3u);
  EXPECT_FALSE(Irq_chip::Mode(2).set());
  EXPECT_EQ(Irq_chip::Mode(3).trigger(), unsigned(Irq_chip::Mode::Level));
  EXPECT_EQ(Irq_chip::Mode(5).trigger(), 2u);
}

TEST(Pin_table_test, attach_irq_and_refusals)
{
  Recording_chip chip(16, 0);
  Recording_line a, b, c;
  EXPECT_EQ(chip.nr_irqs(), 16u);

  EXPECT_TRUE(chip.attach(&a, 5, false));
  EXPECT_EQ(a.chip(), &chip);
  EXPECT_EQ(a.pin(), 5u);
  EXPECT_EQ(chip.irq(5), &a);
  EXPECT_TRUE(chip.ops.empty()) << "no init, no pin operation";

  struct Case { char const *name; Mword pin; bool reserve_first; };
  Case const refused[] = {
    {"occupied by another line", 5, false},
    {"first pin out of range", 16, false},
    {"far out of range", ~0UL, false},
    {"reserved", 6, true},
  };
  // The same line b goes through every case, so each refusal must leave it detached for the next
  // one.
  for (Case const &k : refused)
    {
      if (k.reserve_first)
        {
          EXPECT_TRUE(chip.reserve(k.pin)) << k.name;
        }
      EXPECT_FALSE(chip.attach(&b, k.pin, false)) << k.name;
      EXPECT_EQ(b.chip(), &Soft_irq_chip::detached) << k.name;
      EXPECT_NE(chip.irq(k.pin), &b) << k.name;
    }
  EXPECT_EQ(chip.irq(5), &a);
  EXPECT_EQ(chip.irq(6), nullptr) << "a reserved pin has no line";
  EXPECT_EQ(chip.irq(16), nullptr);

  EXPECT_FALSE(chip.reserve(5)) << "occupied";
  EXPECT_FALSE(chip.reserve(6)) << "reserved already";
  EXPECT_FALSE(chip.reserve(16));
  // Pin 15 is the last one of 16, the counterpart of the refused pin 16.
  EXPECT_TRUE(chip.attach(&c, 15, false));
}

// Only the edge line is enabled beforehand, so init masks pin 2 and unmasks pin 9. Each line is
// also told its own pin's trigger mode, exactly once.
TEST(Pin_table_test, attach_with_init_selects_the_handler_and_masks)
{
  Recording_chip chip(16, 0);
  Recording_line level, edge;
  edge.set_enabled();
  ASSERT_TRUE(chip.attach(&level, 2, true));
  ASSERT_TRUE(chip.attach(&edge, 9, true));
  EXPECT_THAT(level.edge_choices, ElementsAre(false));
  EXPECT_THAT(edge.edge_choices, ElementsAre(true));
  EXPECT_THAT(chip.ops, ElementsAre("mask 2", "unmask 9"));
}

// The log must name pin 7, not 0, which holds only if the chip masks before it resets the line.
// Attaching b afterwards shows that the slot is free again.
TEST(Pin_table_test, detach_frees_the_pin)
{
  Recording_chip chip(16, 0);
  Recording_line a, b;
  ASSERT_TRUE(chip.attach(&a, 7, false));
  chip.detach_irq(&a);
  EXPECT_EQ(a.chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(a.pin(), 0u);
  EXPECT_EQ(chip.irq(7), nullptr);
  EXPECT_THAT(chip.ops, ElementsAre("mask 7"));
  EXPECT_TRUE(chip.attach(&b, 7, false));
}

// Pins that every CPU has of its own: each CPU number binds its own line,
// one line may serve all CPUs, and a CPU's pin stays its own.
TEST(Pin_table_test, per_cpu_pins_have_a_row_per_cpu)
{
  Recording_chip chip(48, 32);
  Recording_line ipi[Pin_table_chip::Cpu_rows], tick, other;
  EXPECT_TRUE(chip.is_percpu(31));
  EXPECT_FALSE(chip.is_percpu(32));

  for (unsigned cpu = 0; cpu < Pin_table_chip::Cpu_rows; ++cpu)
    {
      EXPECT_TRUE(chip.attach_percpu(cpu, &ipi[cpu], 2, false)) << cpu;
      // The slot already holds this line, so the repeated attach succeeds and changes nothing.
      EXPECT_TRUE(chip.attach_percpu(cpu, &ipi[cpu], 2, false)) << "again " << cpu;
      EXPECT_TRUE(chip.attach_percpu(cpu, &tick, 26, false)) << cpu;
    }
  for (unsigned cpu = 0; cpu < Pin_table_chip::Cpu_rows; ++cpu)
    {
      EXPECT_EQ(chip.irq_percpu(cpu, 2), &ipi[cpu]) << cpu;
      EXPECT_EQ(chip.irq_percpu(cpu, 26), &tick) << cpu;
      EXPECT_EQ(ipi[cpu].chip(), &chip);
      EXPECT_EQ(ipi[cpu].pin(), 2u);
    }
  EXPECT_FALSE(chip.attach_percpu(1, &other, 2, false)) << "CPU 1's pin 2 is taken";
  // Pin 3 is free in every row, so the refusal comes from the CPU number, one past the last row.
  EXPECT_FALSE(chip.attach_percpu(Pin_table_chip::Cpu_rows, &other, 3, false));
  EXPECT_EQ(chip.irq_percpu(Pin_table_chip::Cpu_rows, 2), nullptr);
  EXPECT_EQ(chip.irq(2), &ipi[0]) << "without a CPU: the boot CPU's row";

  // A shared pin is the same for every CPU.
  EXPECT_TRUE(chip.attach_percpu(3, &other, 40, false));
  // Pin 40 is entry 40 - 32 = 8 of the shared part, so the line attached for CPU 3 is also found
  // for CPU 0, and CPU 5 is refused.
  EXPECT_EQ(chip.irq_percpu(0, 40), &other);
  EXPECT_FALSE(chip.attach_percpu(5, &ipi[5], 40, false));

  // Detaching the shared tick frees it in every row; CPU 4's IPI goes alone.
  chip.detach_irq(&tick);
  // Release searches all rows but clears only slots that hold this very line, so the other CPUs
  // keep theirs on pin 2.
  chip.detach_irq(&ipi[4]);
  for (unsigned cpu = 0; cpu < Pin_table_chip::Cpu_rows; ++cpu)
    {
      EXPECT_EQ(chip.irq_percpu(cpu, 26), nullptr) << cpu;
      EXPECT_EQ(chip.irq_percpu(cpu, 2), cpu == 4 ? nullptr : &ipi[cpu]) << cpu;
    }
}

// Pin 27 is per CPU, so the unmask takes the per-CPU path and the log names CPU 3.
TEST(Pin_table_test, per_cpu_init_masks_for_that_cpu)
{
  Recording_chip chip(32, 32);
  Recording_line l;
  l.set_enabled();
  ASSERT_TRUE(chip.attach_percpu(3, &l, 27, true));
  EXPECT_THAT(chip.ops, ElementsAre("unmask 27@3"));
}

// One occupied row is enough to refuse pin 9. Reserving pin 10 names no CPU, yet the attach on CPU
// 7 fails because its row was marked too.
TEST(Pin_table_test, reserving_a_per_cpu_pin_takes_every_row)
{
  Recording_chip chip(32, 32);
  Recording_line a, b;
  ASSERT_TRUE(chip.attach_percpu(2, &a, 9, false));
  EXPECT_FALSE(chip.reserve(9)) << "taken on CPU 2";
  EXPECT_TRUE(chip.reserve(10));
  EXPECT_FALSE(chip.attach_percpu(7, &b, 10, false));
}

// Numbers 0-15 are chip A's pins, 16-31 chip B's pins 0-15; none above.
struct Two_chip_mgr : Irq_mgr
{
  // Chip A has four per-CPU pins, 0-3; all pins of chip B are shared.
  Two_chip_mgr() : a(16, 4), b(16, 0) {}
  Mword translate(Mword irq) const override { return irq; }
  Chip_pin chip_pin(Mword irq) const override
  {
    // The method is const but hands out a chip that callers change, hence the cast.
    if (irq < 16)
      return {const_cast<Recording_chip *>(&a), irq};
    if (irq < 32)
      return {const_cast<Recording_chip *>(&b), irq - 16};
    return {nullptr, 0};
  }
  Mword nr_irqs() const override { return 32; }
  Mword nr_msis() const override { return 0; }
  int msi_info(Mword, Unsigned64, Msi_info *) const override { return E_nosys; }

  Recording_chip a, b;
};

TEST(Irq_mgr_test, alloc_finds_the_chip_and_pin)
{
  Two_chip_mgr m;
  Recording_line l1, l2, l3, l4;
  struct Case { char const *name; Recording_line *line; Mword irq; bool ok; Recording_chip *chip; Mword pin; };
  // The order matters: "occupied" relies on the line that "chip B" put at 20. Number 20 becomes
  // pin 20 - 16 = 4, and l3 is refused each time, so it must still be detached after the loop.
  Case const cases[] = {
    {"chip A", &l1, 7, true, &m.a, 7},
    {"chip B", &l2, 20, true, &m.b, 4},
    {"occupied", &l3, 20, false, nullptr, 0},
    {"no chip", &l3, 32, false, nullptr, 0},
    {"no chip far out", &l3, ~0UL, false, nullptr, 0},
    {"last of B", &l4, 31, true, &m.b, 15},
  };
  for (Case const &c : cases)
    {
      EXPECT_EQ(m.alloc(c.line, c.irq, false), c.ok) << c.name;
      if (c.ok)
        {
          EXPECT_EQ(c.line->chip(), c.chip) << c.name;
          EXPECT_EQ(c.line->pin(), c.pin) << c.name;
          EXPECT_EQ(c.chip->irq(c.pin), c.line) << c.name;
        }
    }
  EXPECT_EQ(l3.chip(), &Soft_irq_chip::detached);

  m.set_cpu(20, 3);
  m.set_cpu(40, 3);                      // no chip: nothing
  EXPECT_THAT(m.b.ops, ElementsAre("set_cpu 4@3"));
}

// Number 2 is a per-CPU pin of chip A, so CPUs 0 and 1 bind different lines to it. Number 20 is
// shared pin 4 of chip B, where the CPU argument selects no row and plain irq(4) finds the line.
TEST(Irq_mgr_test, per_cpu_alloc)
{
  Two_chip_mgr m;
  Recording_line cpu0, cpu1, shared;
  EXPECT_TRUE(m.alloc_percpu(0, &cpu0, 2, false));
  EXPECT_TRUE(m.alloc_percpu(1, &cpu1, 2, false));
  EXPECT_FALSE(m.alloc_percpu(1, &cpu0, 2, false)) << "CPU 1 has its own line";
  EXPECT_FALSE(m.alloc_percpu(1, &shared, 40, false)) << "no chip";
  EXPECT_TRUE(m.alloc_percpu(2, &shared, 20, false)) << "a shared pin";
  EXPECT_EQ(m.a.irq_percpu(0, 2), &cpu0);
  EXPECT_EQ(m.a.irq_percpu(1, 2), &cpu1);
  EXPECT_EQ(m.b.irq(4), &shared);
}

}
