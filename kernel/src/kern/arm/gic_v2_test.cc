/*
 * Runs the GICv2 driver against a simulated distributor and CPU interfaces, and checks the
 * registers it leaves and the lines it hits. The driver reaches the fake through two register
 * windows, and the fake sends an access to shared state or to the bank of the interface in iface.
 * play chooses that interface and the processor's affinity, so it must come before calls made as
 * another CPU. boot initialises the chip and boot_three adds CPUs 1 and 2. Interrupts are fed in
 * through the iar queues; the driver's answers appear in eoir, sgir and dist_writes.
 */
#include "gic_v2.h"

#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gic_dist_fake.h"
#include "ipi.h"
#include "irq_chip_fake.h"
#include "irq_handler.h"
#include "irq_line.h"
#include "kernel_fakes.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StrEq;
using testing::ThrowsMessage;

// A GICv2 as far as the driver uses it. The enable bits sit behind their
// set and clear registers; the registers of pins 0-31 are banked per CPU
// interface, and the first target words read as the accessing interface's
// own mask. SGIs are edge triggered in hardware.
struct Fake_gic : Fake_gic_dist
{
  // A target byte has one bit per interface, hence eight.
  enum { Ifaces = 8 };

  unsigned iface = 0;                    // the CPU interface that accesses
  bool uniprocessor = false;             // target registers read as zero

  // Gives (2 + 1) * 32 = 96 pins.
  Unsigned32 typer = 2;
  Unsigned32 pidr2 = 0x2b;
  Unsigned32 dist_ctlr = 0;
  Unsigned32 enable0[Ifaces] = {};
  Unsigned32 group0[Ifaces] = {};
  Unsigned8 prio0[Ifaces][32] = {};
  Unsigned8 targets[Pins] = {};
  Unsigned32 cfg0 = 0;                   // SGIs: edge, read-only
  Unsigned32 cfg1[Ifaces] = {};
  std::vector<Unsigned32> sgir;

  Unsigned32 cpu_ctlr[Ifaces] = {};
  Unsigned32 pmr[Ifaces] = {};
  // Acknowledge values waiting at each interface, taken from the front.
  std::deque<Unsigned32> iar[Ifaces];
  std::vector<Unsigned32> eoir[Ifaces];

  // Word 0 covers pins 0-31 and depends on the accessing interface; the later words are shared.
  Unsigned32 &enable_word(unsigned i) override { return i ? enable[i] : enable0[iface]; }
  Unsigned32 &group_word(unsigned i) override { return i ? group[i] : group0[iface]; }
  Unsigned8 &prio_byte(unsigned pin) override { return pin < 32 ? prio0[iface][pin] : prio[pin]; }
  Unsigned32 &cfg_word(unsigned i) override
  {
    // Set afresh at each access, so a write to the SGI word does not last. Each two-bit field then
    // holds 2, which is edge. Word 1, for pins 16-31, is banked.
    cfg0 = 0xaaaaaaaa;
    return i == 0 ? cfg0 : i == 1 ? cfg1[iface] : cfg[i];
  }

  Unsigned8 target_byte(unsigned pin) const
  {
    if (uniprocessor)
      return 0;
    // Interface 5 reads 0x20 for each of its banked pins, whatever was written. The driver learns
    // its own mask this way.
    return pin < 32 ? 1U << iface : targets[pin];
  }
  Unsigned32 dist_read(unsigned long r)
  {
    Unsigned32 v = 0;
    if (r == 0x000) return dist_ctlr;
    if (r == 0x004) return typer;
    if (r == 0xfe8) return pidr2;
    if (r >= 0x800 && r < 0xc00)
      {
        // Put together from byte reads, low byte first: interface 5 reads the first target word as
        // 0x20202020.
        for (unsigned b = 0; b < 4; ++b)
          v |= Unsigned32(dist_read8(r + b)) << (8 * b);
        return v;
      }
    if (common_read(r, &v))
      return v;
    // A register the fake does not know fails the test instead of quietly reading as zero.
    ADD_FAILURE() << "read of distributor register " << std::hex << r;
    return 0;
  }

  void dist_write(unsigned long r, Unsigned32 v)
  {
    // Logged before it is decoded, so a test can also find writes of which the fake keeps nothing,
    // such as clearing pending SGIs.
    dist_writes.emplace_back(r, v);
    if (r == 0x000)
      dist_ctlr = v;
    else if (r >= 0x280 && r < 0x400)
      ;                                  // pending and active: nothing kept
    else if (r >= 0x800 && r < 0xc00)
      for (unsigned b = 0; b < 4; ++b)
        dist_write8(r + b, v >> (8 * b));
    else if (common_write(r, v))
      ;
    else if (r == 0xf00)
      sgir.push_back(v);
    else if (r >= 0xf10 && r < 0xf20)
      ;
    else
      ADD_FAILURE() << "write of distributor register " << std::hex << r;
  }

  Unsigned8 dist_read8(unsigned long r)
  {
    if (r >= 0x400 && r < 0x800)
      return prio_byte(r - 0x400);
    if (r >= 0x800 && r < 0xc00)
      return target_byte(r - 0x800);
    ADD_FAILURE() << "byte read of distributor register " << std::hex << r;
    return 0;
  }

  void dist_write8(unsigned long r, Unsigned8 v)
  {
    if (r >= 0x400 && r < 0x800)
      prio_byte(r - 0x400) = v;
    else if (r >= 0x800 && r < 0xc00)
      {
        if (r - 0x800 >= 32 && !uniprocessor)   // the banked ones are read-only
          targets[r - 0x800] = v;
      }
    else
      ADD_FAILURE() << "byte write of distributor register " << std::hex << r;
  }

  Unsigned32 frame_read(unsigned long r)
  {
    switch (r)
      {
      case 0x00: return cpu_ctlr[iface];
      case 0x04: return pmr[iface];
      case 0x0c:
        {
          // An empty queue reads as 1023, the spurious ID, which handle drops without ending it.
          if (iar[iface].empty())
            return 1023;
          Unsigned32 v = iar[iface].front();
          iar[iface].pop_front();
          return v;
        }
      }
    ADD_FAILURE() << "read of CPU-interface register " << std::hex << r;
    return 0;
  }

  Unsigned8 frame_read8(unsigned long r)
  {
    ADD_FAILURE() << "byte read of CPU-interface register " << std::hex << r;
    return 0;
  }

  void frame_write8(unsigned long r, Unsigned8)
  { ADD_FAILURE() << "byte write of CPU-interface register " << std::hex << r; }

  void frame_write(unsigned long r, Unsigned32 v)
  {
    switch (r)
      {
      case 0x00: cpu_ctlr[iface] = v; return;
      case 0x04: pmr[iface] = v; return;
      case 0x10: eoir[iface].push_back(v); return;
      }
    ADD_FAILURE() << "write of CPU-interface register " << std::hex << r;
  }
};

typedef Fake_gic_regs<Fake_gic> Regs;

// Backs the pin table of the chip set up last. The next table_alloc replaces the contents, so an
// earlier chip must not be used after that.
std::vector<char> table_memory;

void *table_alloc(size_t n)
{
  // The table must come zero-filled: a null entry is a free pin.
  table_memory.assign(n, 0);
  return table_memory.data();
}

void *no_memory(size_t) { return nullptr; }

// Logical CPUs are played on other interface numbers and affinities than
// their own numbers, so that no mix-up goes unseen.
struct Cpu { unsigned iface; Mword affinity; };
// The target masks are 0x04 for CPU 0, 0x20 for CPU 1 and 0x01 for CPU 2.
Cpu const boot_cpu{2, 0x100}, cpu1{5, 0x101}, cpu2{0, 0x102};

struct Gic_v2_test : testing::Test
{
  Fake_gic hw;
  // Two windows on the same fake: true selects the distributor, false the CPU interface. They are
  // declared before the chip, which keeps pointers to them.
  Regs dist{hw, true}, cpu{hw, false};
  Gic_chip chip{&dist, &cpu};
  std::string boot_output;

  void SetUp() override
  {
    Proc::fake = Proc::Fake_cpu();
    play(boot_cpu);
  }

  void TearDown() override
  {
    // init pointed the manager at this fixture's chip, which is gone after the test.
    Irq_mgr::mgr = nullptr;
    set_irq_handler(invalid_irq_handler);
  }

  void play(Cpu c)
  {
    // The two change together: the fake picks its banks by interface, while the driver tells CPUs
    // apart by affinity.
    hw.iface = c.iface;
    Proc::fake.affinity = c.affinity;
  }

  void boot(Unsigned32 typer = 2)
  {
    hw.typer = typer;
    // Set-up prints the pin count, which is captured to keep it out of the test's output.
    testing::internal::CaptureStdout();
    chip.init(table_alloc);
    std::fflush(stdout);
    boot_output = testing::internal::GetCapturedStdout();
  }

  // Boot, then CPUs 1 and 2 come up.
  void boot_three()
  {
    boot();
    play(cpu1);
    chip.init_cpu(1, false);
    play(cpu2);
    chip.init_cpu(2, false);
    play(boot_cpu);
  }

  bool shared_register_written() const
  {
    // The ranges leave out the banked start of each register group. Configuration, for example,
    // counts from 0xc08, because the two words at 0xc00 and 0xc04 belong to pins 0-31; priorities
    // and targets count from byte 32.
    for (auto const &[r, v] : hw.dist_writes)
      if ((r >= 0x084 && r < 0x100) || (r >= 0x104 && r < 0x180) || (r >= 0x184 && r < 0x200)
          || (r >= 0x420 && r < 0x800) || (r >= 0x820 && r < 0xc00) || (r >= 0xc08 && r < 0xd00))
        return true;
    return false;
  }
};

TEST_F(Gic_v2_test, boot_set_up_by_pin_count)
{
  struct Case { Unsigned32 typer; Mword pins; };
  // The smallest and largest counts and one between. With 32 pins there are no shared ones, so no
  // shared register may be written.
  for (Case c : {Case{0, 32}, Case{2, 96}, Case{31, 1024}})
    {
      Fake_gic fresh;
      // Assigned in place, because the register windows refer to hw itself.
      hw = fresh;
      // Preset to ones, so that a pin the driver cleared can be told from one it never touched.
      for (unsigned i = 1; i < Fake_gic::Pins / 32; ++i)
        hw.enable[i] = hw.group[i] = ~0U;
      for (unsigned i = 2; i < Fake_gic::Pins / 16; ++i)
        hw.cfg[i] = ~0U;
      play(boot_cpu);
      Gic_chip g(&dist, &cpu);
      hw.typer = c.typer;
      testing::internal::CaptureStdout();
      g.init(table_alloc);
      std::fflush(stdout);
      std::string out = testing::internal::GetCapturedStdout();
      SCOPED_TRACE(c.pins);

      EXPECT_EQ(out, "Number of IRQs available at this GIC: " + std::to_string(c.pins) + "\n");
      EXPECT_EQ(g.nr_irqs(), c.pins);
      EXPECT_EQ(static_cast<Irq_mgr *>(&g)->nr_irqs(), c.pins);
      EXPECT_EQ(hw.dist_writes.front(), std::make_pair(0x000UL, 0U)) << "distributor off first";
      EXPECT_EQ(hw.dist_ctlr, 1u);
      EXPECT_EQ(hw.cpu_ctlr[boot_cpu.iface], 1u);
      EXPECT_EQ(hw.pmr[boot_cpu.iface], 0xf0u);
      EXPECT_EQ(shared_register_written(), c.pins > 32);

      for (Mword p = 32; p < Fake_gic::Pins; ++p)
        {
          // Pins below the count must have been set up; those beyond it must still show the preset
          // ones and zero priority and target.
          bool in = p < c.pins;
          ASSERT_EQ(hw.prio[p], in ? 0xa0 : 0) << p;
          ASSERT_EQ(hw.targets[p], in ? 1U << boot_cpu.iface : 0) << p;
          ASSERT_EQ(hw.enabled(p), !in) << p;
          ASSERT_EQ(bool(hw.group[p / 32] & (1U << (p % 32))), !in) << p;
          // Sixteen pins share a word, two bits each: pin 40 is bits 16 and 17 of word 2.
          ASSERT_EQ(bool(hw.cfg[p / 16] & (3U << (2 * (p % 16)))), !in) << p;
        }

      // The boot CPU's own pins: the four IPIs on, priority 0xa0.
      EXPECT_EQ(hw.enable0[boot_cpu.iface], 0x1eu);
      EXPECT_EQ(hw.group0[boot_cpu.iface], 0u);
      for (unsigned p = 0; p < 32; ++p)
        EXPECT_EQ(hw.prio0[boot_cpu.iface][p], 0xa0) << p;
      // Interface 2 has mask 4, which gives 0x40000.
      EXPECT_EQ(g.sgi_target(0), Unsigned32(1U << boot_cpu.iface) << 16);

      EXPECT_EQ(Irq_mgr::mgr, static_cast<Irq_mgr *>(&g));
      EXPECT_EQ(Gic::kernel_gic(), static_cast<Gic *>(&g));
      EXPECT_EQ(irq_handler_word, &Gic_chip::handle_irq);
      EXPECT_EQ(g.current_cpu(), 0u);
    }
}

TEST_F(Gic_v2_test, boot_without_memory_for_the_pin_table_stops)
{
  // boot is not used here, so the count in the message comes from the fake's default typer.
  EXPECT_THAT([&] { chip.init(no_memory); },
              ThrowsMessage<Kernel_stop>(StrEq("GIC: no memory for 96 pins")));
}

TEST_F(Gic_v2_test, application_cpu_sets_up_its_own_interface)
{
  boot();
  hw.enable0[boot_cpu.iface] = 0x10006;  // the boot CPU's state stays
  play(cpu1);
  // Leftover enables and groups, which init_cpu must replace with the IPIs alone.
  hw.enable0[cpu1.iface] = 0xffff0001;
  hw.group0[cpu1.iface] = ~0U;
  // Leaves only the writes of init_cpu for the checks on shared registers below.
  hw.dist_writes.clear();
  chip.init_cpu(1, false);

  EXPECT_EQ(hw.enable0[cpu1.iface], 0x1eu);
  EXPECT_EQ(hw.group0[cpu1.iface], 0u);
  EXPECT_EQ(hw.enable0[boot_cpu.iface], 0x10006u);
  for (unsigned p = 0; p < 32; ++p)
    EXPECT_EQ(hw.prio0[cpu1.iface][p], 0xa0) << p;
  EXPECT_EQ(hw.cpu_ctlr[cpu1.iface], 1u);
  EXPECT_EQ(hw.pmr[cpu1.iface], 0xf0u);
  EXPECT_EQ(chip.sgi_target(1), Unsigned32(1U << cpu1.iface) << 16);
  EXPECT_EQ(chip.current_cpu(), 1u);
  EXPECT_FALSE(shared_register_written());
  // A first start clears what was pending or active on the private pins, and the pending SGIs from
  // each source in four words.
  for (unsigned long r : {0x280UL, 0x380UL, 0xf10UL, 0xf14UL, 0xf18UL, 0xf1cUL})
    EXPECT_THAT(hw.dist_writes, testing::Contains(std::make_pair(r, ~0U))) << std::hex << r;

  // A resume keeps the pins' state and only switches the interface on.
  hw.enable0[cpu1.iface] = 0x5;
  hw.cpu_ctlr[cpu1.iface] = 0;
  hw.pmr[cpu1.iface] = 0;
  hw.dist_writes.clear();
  chip.init_cpu(1, true);
  EXPECT_EQ(hw.enable0[cpu1.iface], 0x5u);
  EXPECT_THAT(hw.dist_writes, IsEmpty());
  EXPECT_EQ(hw.cpu_ctlr[cpu1.iface], 1u);
  EXPECT_EQ(hw.pmr[cpu1.iface], 0xf0u);
  EXPECT_EQ(chip.sgi_target(1), Unsigned32(1U << cpu1.iface) << 16);
}

TEST_F(Gic_v2_test, masking)
{
  boot();
  struct Case { char const *op; Mword pin; bool enabled; std::vector<Unsigned32> eoir; };
  // The rows run in order on one chip: each mask has the unmask before it to undo.
  Case const cases[] = {
    {"unmask", 40, true, {}},
    {"mask", 40, false, {}},
    {"unmask", 95, true, {}},
    {"mask_and_ack", 95, false, {95}},
    {"unmask", 26, true, {}},
    {"mask_and_ack", 26, false, {26}},
    {"unmask", 5, true, {}},
    {"mask", 5, false, {}},
    {"ack", 33, false, {33}},
  };
  for (Case const &c : cases)
    {
      hw.eoir[boot_cpu.iface].clear();
      std::string op = c.op;
      if (op == "mask")
        chip.mask(c.pin);
      else if (op == "unmask")
        chip.unmask(c.pin);
      else if (op == "ack")
        chip.ack(c.pin);
      else
        chip.mask_and_ack(c.pin);
      EXPECT_EQ(hw.enabled(c.pin), c.enabled) << c.op << " " << c.pin;
      EXPECT_EQ(hw.eoir[boot_cpu.iface], c.eoir) << c.op << " " << c.pin;
    }
  // Pin 5 shares a word with the IPIs, but the set and clear registers act only on the bits
  // written as one.
  EXPECT_EQ(hw.enable0[boot_cpu.iface], 0x1eu) << "the IPIs stayed on";

  // With interrupts on, masking is a broken invariant.
  Proc::sti();
  // ack is left out, as it has no such assertion: it writes just the CPU interface.
  for (auto f : {&Gic_chip::mask, &Gic_chip::unmask, &Gic_chip::mask_and_ack})
    EXPECT_THAT([&] { (chip.*f)(40); },
                ThrowsMessage<Kernel_stop>(StrEq("assertion: Proc::irqs_disabled()")));
  Proc::cli();
}

TEST_F(Gic_v2_test, trigger_modes)
{
  boot();
  struct Case { Mword pin; Mword mode; int result; bool edge_after; };
  // Bit 0 of a mode asks for a change; 1 is edge and 3 is level. The rows build on each other: the
  // edge set on pin 40 must outlast the following row with mode 0.
  Case const cases[] = {
    {5, 1, -22, false},                  // SGIs have no mode
    {15, 3, -22, false},
    {40, 0, 0, false},                   // no change asked: level stays
    {40, 1, 0, true},
    {40, 0, 0, true},                    // nor does edge
    {40, 3, 0, false},
    {40, 5, -22, false},
    {40, 0xf, -22, false},
    {41, 1, 0, true},
    {26, 1, 0, true},                    // a PPI
    {26, 3, 0, false},
    {95, 1, 0, true},
  };
  for (Case const &c : cases)
    {
      Unsigned32 const cfg2 = hw.cfg[2];
      // Changing a mode must leave the processor's interrupt state as it was before the call.
      Proc::Status const psr = Proc::fake.psr;
      EXPECT_EQ(chip.set_mode(c.pin, Irq_chip::Mode(c.mode)), c.result) << c.pin << "/" << c.mode;
      EXPECT_EQ(chip.is_edge_triggered(c.pin), c.edge_after) << c.pin << "/" << c.mode;
      EXPECT_EQ(Proc::fake.psr, psr);
      // Word 2 holds pins 32-47. A refused mode, a mode that asks for nothing or a pin outside
      // that range must leave it unchanged.
      if (c.result || !(c.mode & 1) || c.pin >= 48 || c.pin < 32)
        {
          EXPECT_EQ(hw.cfg[2], cfg2) << c.pin << "/" << c.mode;
        }
    }
  // Pin 41's field sits beside pin 40's and was left alone by its changes.
  EXPECT_EQ(hw.cfg[2], 0x80000u);
  // Pin 95 has the last field of word 5, so its edge value 2 sets bit 31.
  EXPECT_EQ(hw.cfg[5], 0x80000000u);
  // Pin 42 is shared, so a change made in the name of CPU 1 is seen from the boot CPU too.
  EXPECT_EQ(chip.set_mode_percpu(1, 42, Irq_chip::Mode::edge()), 0);
  EXPECT_TRUE(chip.is_edge_triggered(42));

  // The fake's SGI fields say edge, yet the driver answers false for pins below 16 without reading
  // them.
  for (Mword sgi = 0; sgi < 16; ++sgi)
    EXPECT_FALSE(chip.is_edge_triggered(sgi)) << sgi;
}

TEST_F(Gic_v2_test, priorities_targets_and_priority_mask)
{
  // set_cpu takes a CPU's mask from what its init_cpu recorded, so the other CPUs must have come
  // up first.
  boot_three();
  chip.set_priority(40, 0x80);
  chip.set_priority(3, 0x10);
  EXPECT_EQ(hw.prio[40], 0x80);
  EXPECT_EQ(hw.prio0[boot_cpu.iface][3], 0x10);
  EXPECT_EQ(chip.get_priority(40), 0x80);
  EXPECT_EQ(chip.get_priority(41), 0xa0);
  EXPECT_EQ(chip.get_priority(3), 0x10);

  chip.set_pmr(0x80);
  EXPECT_EQ(hw.pmr[boot_cpu.iface], 0x80u);
  EXPECT_EQ(chip.get_pmr(), 0x80u);

  struct Case { unsigned cpu; unsigned target; };
  // The order matters for the last row: set_cpu ignores the number of no CPU, so the target stays
  // as the row for CPU 0 left it.
  for (Case c : {Case{1, 1U << cpu1.iface}, Case{2, 1U << cpu2.iface}, Case{0, 1U << boot_cpu.iface},
                 Case{Cpu_number::nil(), 1U << boot_cpu.iface}})
    {
      chip.set_cpu(40, c.cpu);
      EXPECT_EQ(hw.targets[40], c.target) << c.cpu;
    }
  static_cast<Irq_mgr &>(chip).set_cpu(41, 2);
  EXPECT_EQ(hw.targets[41], 1U << cpu2.iface);
}

TEST_F(Gic_v2_test, ipis_are_sgis_to_a_cpus_interface)
{
  boot_three();
  chip.send_ipi(1, Ipi::Request);
  chip.send_ipi(0, Ipi::Debug);
  chip.send_ipi(2, Ipi::Global_request);
  chip.send_ipi_others(Ipi::Timer);
  chip.send_ipi_raw(Ipi::Request, 0x02000000);
  // CPU 1 on interface 5 gives 0x20 << 16 | 2 = 0x200002. The raw target is already in the
  // register's layout and is only combined with the SGI number.
  EXPECT_THAT(hw.sgir, ElementsAre((1U << cpu1.iface) << 16 | 2, (1U << boot_cpu.iface) << 16 | 3,
                                   (1U << cpu2.iface) << 16 | 1, 0x01000004u, 0x02000002u));
}

// A GIC of one CPU has no target registers; its SGIs still need the
// interface in their target list.
TEST_F(Gic_v2_test, ipis_on_a_gic_of_one_cpu)
{
  hw.uniprocessor = true;
  boot();
  // The target word reads as zero, so own_targets falls back to 0x01010101, of which bits 16-23
  // are kept.
  EXPECT_EQ(chip.sgi_target(0), 0x10000u);
  chip.send_ipi(0, Ipi::Request);
  EXPECT_THAT(hw.sgir, ElementsAre(0x10002u));
  // The same fallback goes to the shared target registers. Only the log shows it, since the fake
  // drops the values.
  EXPECT_THAT(hw.dist_writes, testing::Contains(std::make_pair(0x820UL, 0x01010101U)));
}

TEST_F(Gic_v2_test, irq_entry)
{
  boot_three();
  Recording_line ipi0, ipi1, tick, dev;
  // Pin 2 gets a different line on each of the first two CPUs, while the tick is one line on both.
  // CPU 2 is left without lines for the cases that find none.
  ASSERT_TRUE(chip.attach(&ipi0, Ipi::Request, false));
  ASSERT_TRUE(chip.attach_percpu(1, &ipi1, Ipi::Request, false));
  ASSERT_TRUE(chip.attach_percpu(0, &tick, 26, false));
  ASSERT_TRUE(chip.attach_percpu(1, &tick, 26, false));
  ASSERT_TRUE(chip.attach(&dev, 41, false));

  struct Case
  {
    char const *name;
    Cpu on;
    Unsigned32 iar;
    std::vector<Unsigned32> eoir;
    Recording_line *hit;
  };
  // An SGI is ended at once with its source CPU: 3 << 10 | 2 = 3074 must be written back whole.
  // Other interrupts are left for their line to end, and handle ends them itself only if there is
  // no line.
  Case const cases[] = {
    {"spurious 1023", boot_cpu, 1023, {}, nullptr},
    {"spurious 1022", boot_cpu, 1022, {}, nullptr},
    {"spurious 1020", boot_cpu, 1020, {}, nullptr},
    {"SGI from CPU 3", boot_cpu, 3 << 10 | 2, {3 << 10 | 2}, &ipi0},
    {"SGI on CPU 1", cpu1, 2, {2}, &ipi1},
    {"SGI without line", boot_cpu, 1 << 10 | 5, {1 << 10 | 5}, nullptr},
    {"SGI without line on CPU 2", cpu2, 2, {2}, nullptr},
    {"PPI", boot_cpu, 26, {}, &tick},
    {"PPI on CPU 1", cpu1, 26, {}, &tick},
    {"PPI without line", cpu2, 26, {26}, nullptr},
    {"SPI", boot_cpu, 41, {}, &dev},
    {"SPI without line", boot_cpu, 40, {40}, nullptr},
    {"SPI without line, out of range", boot_cpu, 1000, {1000}, nullptr},
  };
  for (Case const &c : cases)
    {
      play(c.on);
      hw.eoir[c.on.iface].clear();
      hw.iar[c.on.iface].push_back(c.iar);
      std::vector<Mword> *hits[] = {&ipi0.hits, &ipi1.hits, &tick.hits, &dev.hits};
      for (auto *h : hits)
        h->clear();

      // Goes through the installed handler, so the way from the static entry to the primary chip
      // is tested as well.
      irq_handler_word();

      EXPECT_EQ(hw.eoir[c.on.iface], c.eoir) << c.name;
      // Only the expected line may be hit, and just once; with a null hit none may be.
      for (Recording_line *l : {&ipi0, &ipi1, &tick, &dev})
        EXPECT_EQ(l->hits, l == c.hit ? std::vector<Mword>{0} : std::vector<Mword>{}) << c.name;
      EXPECT_TRUE(hw.iar[c.on.iface].empty()) << c.name;
    }
}

TEST_F(Gic_v2_test, pending_ends_sgis_at_once)
{
  boot();
  struct Case { Unsigned32 iar; Mword id; std::vector<Unsigned32> eoir; };
  // 15 is the last SGI and is ended; 16 is the first ID that pending leaves for the caller to end.
  for (Case const &c : {Case{1 << 10 | 2, 2, {1 << 10 | 2}}, Case{15, 15, {15}}, Case{16, 16, {}},
                        Case{40, 40, {}}, Case{1023, 1023, {}}})
    {
      hw.eoir[boot_cpu.iface].clear();
      hw.iar[boot_cpu.iface].push_back(c.iar);
      EXPECT_EQ(chip.pending(), c.id) << c.iar;
      EXPECT_EQ(hw.eoir[boot_cpu.iface], c.eoir) << c.iar;
    }
}

TEST_F(Gic_v2_test, manager_face)
{
  boot();
  Irq_mgr &m = chip;
  // Numbers past the 96 pins are translated too; the limit is applied only when a line is bound.
  for (Mword irq : {0UL, 33UL, 95UL, 96UL, 5000UL})
    {
      EXPECT_EQ(m.translate(irq), irq);
      Irq_mgr::Chip_pin cp = m.chip_pin(irq);
      // The chip has several base classes, whose addresses in the object may differ, so the
      // pointers are compared as the same base.
      EXPECT_EQ(cp.chip, static_cast<Pin_table_chip *>(&chip));
      EXPECT_EQ(cp.pin, irq);
    }
  EXPECT_EQ(m.nr_irqs(), 96u);
  EXPECT_EQ(m.nr_msis(), 0u);
  Irq_mgr::Msi_info info{};
  EXPECT_EQ(m.msi_info(40, 0, &info), -38);
  EXPECT_EQ(chip.version(), 2);
  EXPECT_STREQ(chip.chip_name(), "GIC");

  Recording_line l;
  EXPECT_EQ(chip.irq(96), nullptr);
  // With 96 pins, 96 is the first number refused and 95 the last accepted.
  EXPECT_FALSE(m.alloc(&l, 96, false));
  EXPECT_TRUE(m.alloc(&l, 95, false));
  EXPECT_EQ(chip.irq(95), &l);
}

TEST_F(Gic_v2_test, attach_and_detach)
{
  boot();
  Recording_line ipi, dev, other;

  ASSERT_TRUE(chip.attach(&ipi, 2, false));
  EXPECT_TRUE(chip.attach(&ipi, 2, false)) << "the same per-CPU line again";
  EXPECT_EQ(chip.irq(2), &ipi);
  EXPECT_FALSE(chip.attach(&other, 2, false));

  dev.set_enabled();
  ASSERT_TRUE(chip.attach(&dev, 40, true));
  EXPECT_TRUE(hw.enabled(40)) << "init unmasks an enabled line";
  EXPECT_FALSE(chip.attach(&other, 40, false));
  EXPECT_EQ(chip.irq(40), &dev);

  chip.detach_irq(&dev);
  EXPECT_EQ(dev.chip(), &Soft_irq_chip::detached);
  EXPECT_EQ(dev.pin(), 0u);
  // The line had been unmasked when it was attached, so detaching must also mask the pin.
  EXPECT_FALSE(hw.enabled(40));
  EXPECT_EQ(chip.irq(40), nullptr);
  EXPECT_TRUE(chip.attach(&other, 40, false));
}

// Every CPU binds its own IPI and virtual-timer lines, on itself or for
// itself from another CPU; the scheduling tick is one line for all.
TEST_F(Gic_v2_test, per_cpu_lines_are_bound_once_per_cpu)
{
  boot_three();
  Cpu const cpus[] = {boot_cpu, cpu1, cpu2};
  Recording_line ipi[3], vtimer[3], tick, stray;

  for (unsigned n = 0; n < 3; ++n)
    {
      // alloc binds a private pin for the CPU it runs on, so the CPU must be switched first.
      play(cpus[n]);
      EXPECT_TRUE(Irq_mgr::mgr->alloc(&ipi[n], Ipi::Request, false)) << n;
      EXPECT_TRUE(Irq_mgr::mgr->alloc(&tick, 26, false)) << n;
      // This CPU's entry for the IPI is taken by its own line, and a different line may not
      // replace it.
      EXPECT_FALSE(Irq_mgr::mgr->alloc(&stray, Ipi::Request, false)) << n;
    }
  play(boot_cpu);
  // Bound from the boot CPU: the number passed in chooses the row here, not the CPU that runs.
  for (unsigned n = 0; n < 3; ++n)
    EXPECT_TRUE(Irq_mgr::mgr->alloc_percpu(n, &vtimer[n], 27, false)) << n;
  EXPECT_TRUE(Irq_mgr::mgr->alloc_percpu(Cpu_number::nil(), &stray, 27, false))
    << "the CPU number of none has its row too";

  // A CPU whose interface is not set up yet has no row to bind into.
  play(Cpu{7, 0x107});
  EXPECT_FALSE(Irq_mgr::mgr->alloc(&stray, 3, false));

  for (unsigned n = 0; n < 3; ++n)
    {
      play(cpus[n]);
      EXPECT_EQ(chip.irq(Ipi::Request), &ipi[n]) << n;
      EXPECT_EQ(chip.irq(26), &tick) << n;
      EXPECT_EQ(chip.irq(27), &vtimer[n]) << n;

      // Each handle_irq takes one value from the queue, so three calls deliver the IPI, the
      // virtual timer and the tick.
      hw.iar[cpus[n].iface] = {2, 27, 26};
      for (int i = 0; i < 3; ++i)
        Gic_chip::handle_irq();
    }
  for (unsigned n = 0; n < 3; ++n)
    {
      // The same three IDs came in on each CPU, so a single hit per line shows that no CPU reached
      // another's row.
      EXPECT_THAT(ipi[n].hits, ElementsAre(0u)) << n;
      EXPECT_THAT(vtimer[n].hits, ElementsAre(0u)) << n;
    }
  // The shared tick line collects one hit from each of the three CPUs.
  EXPECT_THAT(tick.hits, ElementsAre(0u, 0u, 0u));
  // It was bound only in the row of no CPU, which no interrupt here looks up.
  EXPECT_THAT(stray.hits, IsEmpty());
}

}
