/*
 * Runs the GICv3 driver against simulated hardware and checks the registers it leaves, the text it
 * prints and the messages it stops with. Driver accesses go through Regs into the dist_ and frame_
 * functions of Fake_gic_v3, which keep register state and fail the test on a register they do not
 * model. The CPU that "runs" is whichever affinity Proc::fake holds, so a test switches CPUs with
 * play() before it calls the driver. The boot CPU's init comes first, then init_cpu for the
 * others. The ITS probe records and the CPU interface fake are globals, which SetUp resets for
 * each test.
 */
#include "gic_v3.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gic_dist_fake.h"
#include "gic_its.h"
#include "gic_msi_chip.h"
#include "gic_v3_cpuif.h"
#include "gic_v3_cpuif_fake.h"
#include "gic_v3_irq_mgr.h"
#include "ipi.h"
#include "irq_chip_fake.h"
#include "irq_handler.h"
#include "its_fake.h"
#include "kernel_fakes.h"
#include "kmem_alloc.h"
#include "sim_cpus.h"
#include "stdout_of.h"

#include <mem_unit.h>                    // the recording fake

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

std::string const Warn = "\n\e[31mKERNEL\e[m: Warning: ";

// A GICv3 as far as the driver uses it: a distributor with affinity
// routing and a region of redistributors, each an RD frame and an SGI
// frame (0x20000 bytes, 0x40000 with virtual LPIs). Enable bits sit
// behind their set and clear registers; RWP reads as clear unless stuck;
// a redistributor wakes when told to unless it stays asleep.
struct Fake_gic_v3 : Fake_gic_dist
{
  // The low field counts pins in blocks of 32, less one: 7 gives 8 * 32 = 256. The field at bit 19
  // holds the ID bits less one. A field at bit 11, zero here, can limit the LPIs further.
  Unsigned32 typer = 7 | 1 << 17 | 15 << 19;   // 256 pins, LPIs, 16 ID bits
  Unsigned32 ctlr = 0;
  // Grows with each read of the control register, where RWP sits; the masking test uses it to see
  // that the driver waited after a disable.
  unsigned dist_ctlr_reads = 0;
  Unsigned64 irouter[Pins] = {};

  struct Rd
  {
    Rd(Mword aff, unsigned proc) : affinity(aff), proc(proc) {}

    Mword affinity;
    unsigned proc;
    bool vlpis = false, last = false, plpis = true;
    Unsigned32 pidr2 = 0x3b;
    Unsigned32 ctlr = 0;
    unsigned ctlr_reads = 0;
    Unsigned32 waker = 6;                // asleep
    bool stays_asleep = false;
    Unsigned64 propbaser = 0, pendbaser = 0;
    // -1 leaves the driver's value alone. A value from 0 up replaces bits 10-11 on each write of a
    // low half, so the driver reads back another shareability than it asked for.
    int force_share = -1;                // what shareability reads back as
    Unsigned32 enable0 = 0, group0 = 0;
    // Two bits per pin, the upper one meaning edge: the SGIs in word 0 start as edge-triggered,
    // the PPIs in word 1 as level.
    Unsigned32 cfg[2] = {0xaaaaaaaa, 0};
    Unsigned8 prio0[32] = {};
    // Offsets are relative to the SGI frame, so 0x280 stands for 0x10280 in the redistributor. An
    // empty list shows that the driver left this CPU's private pins alone.
    std::vector<std::pair<unsigned long, Unsigned32>> writes;   // of the SGI frame

    unsigned long size() const { return vlpis ? 0x40000 : 0x20000; }
    // The affinity fills the upper word and the processor number starts at bit 8; bit 4 marks the
    // last redistributor, bit 1 virtual and bit 0 physical LPIs. Affinity 0x10204 with processor 1
    // reads as 0x0001020400000101.
    Unsigned64 typer() const
    {
      return Unsigned64(affinity) << 32 | proc << 8 | (last ? 0x10 : 0) | (vlpis ? 2 : 0)
             | (plpis ? 1 : 0);
    }
  };
  // In address order, which is the order the driver's search meets them. rd_at and rd_of hand out
  // pointers and references into this vector, so add elements before taking any.
  std::vector<Rd> rds;

  // The redistributor that register r of the region is in, and r's
  // offset in it; null beyond the last.
  Rd *rd_at(unsigned long r, unsigned long *off)
  {
    // Sizes differ, so the position has to be summed up rather than divided out: after one
    // redistributor with virtual LPIs the next begins at 0x40000, not 0x20000. *off stays unset
    // when null is returned.
    unsigned long base = 0;
    for (Rd &d : rds)
      {
        if (r < base + d.size())
          {
            *off = r - base;
            return &d;
          }
        base += d.size();
      }
    return nullptr;
  }

  unsigned long offset_of(Rd const *d) const
  {
    unsigned long base = 0;
    for (Rd const &x : rds)
      {
        if (&x == d)
          return base;
        base += x.size();
      }
    return ~0UL;
  }

  // Replaces one 32-bit half of a 64-bit register and keeps the other, because the driver reaches
  // these registers a word at a time. Writing 3 to the high half of 0x100000002 gives 0x300000002.
  static void set_half(Unsigned64 &reg, bool high, Unsigned32 v)
  {
    reg = high ? (reg & 0xffffffff) | Unsigned64(v) << 32 : (reg & ~Unsigned64(0xffffffff)) | v;
  }

  Unsigned32 dist_read(unsigned long r)
  {
    if (r == 0x0)
      {
        ++dist_ctlr_reads;
        return ctlr;
      }
    if (r == 0x4)
      return typer;
    // Bits 4-7 of this ID register hold the architecture revision, 3 for a GICv3.
    if (r == 0xffe8)
      return 0x3b;
    // Each pin has an 8-byte routing register, and bit 2 of the offset picks its upper word. Pin
    // 40 is at 0x6000 + 40 * 8 = 0x6140, with its upper word at 0x6144.
    if (r >= 0x6000 && r < 0x8000)
      return Unsigned32(irouter[(r - 0x6000) / 8] >> (r & 4 ? 32 : 0));
    if (Unsigned32 v; common_read(r, &v))
      return v;
    ADD_FAILURE() << "read of distributor register " << std::hex << r;
    return 0;
  }

  void dist_write(unsigned long r, Unsigned32 v)
  {
    // Recorded in order and before decoding, so a test can check what came first; the boot test
    // needs the write that turns the distributor off at the front.
    dist_writes.emplace_back(r, v);
    if (r == 0x0)
      ctlr = v;
    else if (r >= 0x6000 && r < 0x8000)
      set_half(irouter[(r - 0x6000) / 8], r & 4, v);
    else if (!common_write(r, v))
      ADD_FAILURE() << "write of distributor register " << std::hex << r;
  }

  // The distributor takes words only, so byte accesses fail the test. The SGI frames differ: their
  // priority bytes can be reached singly through prio_at.
  Unsigned8 dist_read8(unsigned long r)
  {
    ADD_FAILURE() << "byte read of distributor register " << std::hex << r;
    return 0;
  }

  void dist_write8(unsigned long r, Unsigned8)
  { ADD_FAILURE() << "byte write of distributor register " << std::hex << r; }

  // The SGI frames' priority bytes.
  Unsigned8 *prio_at(unsigned long r)
  {
    unsigned long o;
    Rd *d = rd_at(r, &o);
    // One byte for each of the 32 private pins; pin 3 of a redistributor is at offset 0x10403.
    if (d && o >= 0x10400 && o < 0x10420)
      return &d->prio0[o - 0x10400];
    ADD_FAILURE() << "byte access of " << std::hex << r;
    return nullptr;
  }

  Unsigned8 frame_read8(unsigned long r)
  {
    Unsigned8 *p = prio_at(r);
    return p ? *p : 0;
  }

  void frame_write8(unsigned long r, Unsigned8 v)
  {
    if (Unsigned8 *p = prio_at(r))
      *p = v;
  }

  Unsigned32 frame_read(unsigned long r)
  {
    unsigned long o;
    Rd *d = rd_at(r, &o);
    // A read past the last redistributor gives 0 instead of a test failure, because a search that
    // meets no last bit may run on that far. A write there does fail the test.
    if (!d)
      return 0;                          // no redistributor there
    switch (o)
      {
      case 0x0000:
        ++d->ctlr_reads;
        return d->ctlr;
      case 0x0008: return Unsigned32(d->typer());
      case 0x000c: return Unsigned32(d->typer() >> 32);
      case 0x0014: return d->waker;
      case 0x0070: return Unsigned32(d->propbaser);
      case 0x0074: return Unsigned32(d->propbaser >> 32);
      case 0x0078: return Unsigned32(d->pendbaser);
      case 0x007c: return Unsigned32(d->pendbaser >> 32);
      case 0xffe8: return d->pidr2;
      case 0x10100: return d->enable0;
      case 0x10c00: return d->cfg[0];
      case 0x10c04: return d->cfg[1];
      }
    ADD_FAILURE() << "read of redistributor register " << std::hex << o;
    return 0;
  }

  void frame_write(unsigned long r, Unsigned32 v)
  {
    unsigned long o;
    Rd *d = rd_at(r, &o);
    if (!d)
      {
        ADD_FAILURE() << "write beyond the redistributors at " << std::hex << r;
        return;
      }
    // Has to run after the low half is stored, since it overrides bits 10-11 of what the driver
    // has just written.
    auto share = [d](Unsigned64 &reg) {
      if (d->force_share >= 0)
        reg = (reg & ~Unsigned64(0xc00)) | Unsigned64(d->force_share) << 10;
    };
    // The SGI frame is the second 64 KB of a redistributor; writes to the RD frame before it are
    // not recorded.
    if (o >= 0x10000)
      d->writes.emplace_back(o - 0x10000, v);
    switch (o)
      {
      case 0x0000: d->ctlr = v; return;
      case 0x0014:
        // Bit 1 is the request to sleep and bit 2 the state that answers it. Clearing bit 1 clears
        // bit 2 at once, unless stays_asleep holds the register at 4, which a waiting driver sees
        // as never waking.
        d->waker = (v & 2) | ((v & 2) || d->stays_asleep ? 4 : 0);
        return;
      case 0x0070: set_half(d->propbaser, false, v); share(d->propbaser); return;
      case 0x0074: set_half(d->propbaser, true, v); return;
      case 0x0078: set_half(d->pendbaser, false, v); share(d->pendbaser); return;
      case 0x007c: set_half(d->pendbaser, true, v & ~0x40000000U); return;   // PTZ reads as 0
      case 0x10080: d->group0 = v; return;
      // Set and clear registers change only the bits written as 1, so enabling one pin leaves the
      // others alone. The state reads back at 0x10100.
      case 0x10100: d->enable0 |= v; return;
      case 0x10180: d->enable0 &= ~v; return;
      case 0x10280: case 0x10380: return;   // pending and active: nothing kept
      case 0x10c00: d->cfg[0] = v; return;
      case 0x10c04: d->cfg[1] = v; return;
      }
    if (o >= 0x10400 && o < 0x10420)
      {
        // A word write covers four pins, lowest byte first: 0xa0a0a0a0 at 0x10404 gives pins 4 to
        // 7 priority 0xa0.
        for (unsigned b = 0; b < 4; ++b)
          d->prio0[o - 0x10400 + b] = v >> (8 * b);
        return;
      }
    ADD_FAILURE() << "write of redistributor register " << std::hex << o;
  }
};

// The two base addresses show up in the driver's messages: the boot CPU's redistributor, at offset
// 0x20000, is reported at 0xed4a0000 + 0x20000 = 0xed4c0000.
struct Regs : Fake_gic_regs<Fake_gic_v3>
{
  Regs(Fake_gic_v3 &g, bool dist) : Fake_gic_regs(g, dist, dist ? 0xed000000 : 0xed4a0000) {}
};

// Owns the memory handed to the driver as tables. When the outer vector grows, the inner ones are
// moved with their buffers in place, so addresses given out earlier stay valid.
std::vector<std::vector<char>> tables;

// Returns zeroed memory aligned to 8 bytes and no more. The 8 spare bytes make room for rounding
// up: a buffer ending in 4 is used from the next address ending in 8, with n bytes still behind
// it.
void *table_alloc(size_t n)
{
  tables.emplace_back(n + 8, 0);
  return reinterpret_cast<void *>((reinterpret_cast<Address>(tables.back().data()) + 7) & ~7UL);
}

// Logical CPUs on affinities and redistributors other than their numbers.
Mword const boot_aff = 0x10203, cpu1_aff = 0x10204, cpu2_aff = 0x10300;

// The hardware that fake_its attaches its ITS to; SetUp points it at the fixture's its_hw, so it
// must be set before a boot with that probe.
Fake_its *probed_its_hw;
std::vector<unsigned> its_probes;

// Stands for a machine without an ITS. The recorded argument is the number of LPIs in use, which
// lets tests check both that the driver probed and with what count.
Gic_its *no_its(unsigned nr) { its_probes.push_back(nr); return nullptr; }

Gic_its *fake_its(unsigned nr)
{
  its_probes.push_back(nr);
  // One static buffer serves every call: each probe constructs a new Gic_its over the last one, so
  // a pointer from an earlier boot then refers to the new object. Only one ITS can be in use at a
  // time.
  static Gic_its *its;
  alignas(Gic_its) static unsigned char mem[sizeof(Gic_its)];
  its = new (mem) Gic_its();
  its->init(probed_its_hw, 0x08080000, nr);
  return its;
}

struct Gic_v3_test : testing::Test
{
  // Declaration order matters: dist and redist hold references to hw, and chip takes the addresses
  // of both, so each has to be constructed after what it uses.
  Fake_gic_v3 hw;
  Regs dist{hw, true}, redist{hw, false};
  Gic_v3_chip chip{&dist, &redist, 0x080a0000, 0xf60000};
  Fake_its its_hw;
  Kmem_alloc *saved = nullptr;
  std::string boot_output;

  Gic_v3_test()
  {
    // In the region: CPU 1's, the boot CPU's, CPU 2's.
    hw.rds = {{cpu1_aff, 1}, {boot_aff, 0}, {cpu2_aff, 2}};
    hw.rds.back().last = true;
  }

  // Swaps the kernel's allocator for the simulated heap and resets the global fakes, with the boot
  // CPU as the one running. No driver call is made here, so a test can still alter hw before it
  // boots.
  void SetUp() override
  {
    saved = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    Proc::fake = Proc::Fake_cpu();
    Proc::fake.affinity = boot_aff;
    Gic_v3_cpuif_fake::reset();
    Mem_unit::ops.clear();
    its_probes.clear();
    probed_its_hw = &its_hw;
  }

  // Booting points the global interrupt handler at this driver, and the chip dies with the
  // fixture, so the manager and handler are put back as well as the allocator.
  void TearDown() override
  {
    Kmem_alloc::_alloc = saved;
    Irq_mgr::mgr = nullptr;
    set_irq_handler(invalid_irq_handler);
  }

  void boot(Gic_v3_chip::Its_probe *probe = no_its)
  { boot_output = stdout_of([&] { chip.init(table_alloc, probe); }); }

  // The CPU interface fake keeps its registers by affinity, so this also selects which CPU's
  // registers the driver's next calls reach.
  void play(Mword aff) { Proc::fake.affinity = aff; }

  // Boot with the ITS, then CPUs 1 and 2 come up.
  void boot_three(Gic_v3_chip::Its_probe *probe = fake_its)
  {
    // The boot CPU has to go first, as the others reuse what it set up, such as the LPI
    // configuration table. Each CPU must be played before its init_cpu, which looks for the
    // redistributor by the running CPU's affinity.
    boot(probe);
    play(cpu1_aff);
    stdout_of([&] { chip.init_cpu(1, false); });
    play(cpu2_aff);
    stdout_of([&] { chip.init_cpu(2, false); });
    play(boot_aff);
  }

  Fake_gic_v3::Rd &rd_of(Mword aff)
  {
    for (auto &d : hw.rds)
      if (d.affinity == aff)
        return d;
    throw std::runtime_error("no such redistributor");
  }

  static Gic_v3_cpuif_fake::Cpu_regs &cpuif(Mword aff) { return Gic_v3_cpuif_fake::regs.cpus[aff]; }
};

TEST_F(Gic_v3_test, boot_sets_up_distributor_boot_cpu_and_lpis)
{
  // Everything beyond the private pins starts enabled and with its mode bits set, so the loop
  // below can tell that init cleared pins 32 to 255 and left those from 256 up untouched. An
  // enable word covers 32 pins, a configuration word 16.
  for (unsigned i = 1; i < 32; ++i)
    hw.enable[i] = ~0U;
  for (unsigned i = 2; i < 64; ++i)
    hw.cfg[i] = ~0U;
  boot();

  // LPI numbers start at 8192, so 16 ID bits leave 65536 - 8192 = 57344 of them, of which the
  // driver takes 512.
  EXPECT_EQ(boot_output, "Number of IRQs available at this GIC: 256\n"
                         "GIC: Supports up to 57344 LPIs, using 512.\n"
                         "CPU0: GIC Redistributor at ed4c0000 for 0x10203\n");
  EXPECT_EQ(chip.nr_irqs(), 256u);
  EXPECT_EQ(hw.dist_writes.front(), std::make_pair(0x0UL, 0U)) << "distributor off first";
  EXPECT_EQ(hw.ctlr, 0x13u) << "both groups, affinity routing";
  for (Mword p = 32; p < Fake_gic_v3::Pins; ++p)
    {
      bool in = p < 256;
      ASSERT_EQ(hw.prio[p], in ? 0xa0 : 0) << p;
      ASSERT_EQ(hw.irouter[p], in ? boot_aff : 0) << p;
      ASSERT_EQ(hw.enabled(p), !in) << p;
      ASSERT_EQ(bool(hw.group[p / 32] & (1U << (p % 32))), in) << p;
      ASSERT_EQ(bool(hw.cfg[p / 16] & (3U << (2 * (p % 16)))), !in) << p;
    }

  // The boot CPU's redistributor: awake, the IPIs on, group 1.
  Fake_gic_v3::Rd &rd = rd_of(boot_aff);
  EXPECT_EQ(chip.redistributor(0), 0x20000u);
  EXPECT_EQ(rd.waker & 6, 0u);
  // Bits 1 to 4, the SGI numbers that the kernel's IPIs use.
  EXPECT_EQ(rd.enable0, 0x1eu);
  EXPECT_EQ(rd.group0, ~0U);
  for (unsigned p = 0; p < 32; ++p)
    EXPECT_EQ(rd.prio0[p], 0xa0) << p;
  EXPECT_THAT(rd.writes, Contains(std::make_pair(0x280UL, ~0U)));
  EXPECT_THAT(rd.writes, Contains(std::make_pair(0x380UL, ~0U)));
  EXPECT_EQ(hw.rds[0].writes.size() + hw.rds[2].writes.size(), 0u) << "the others untouched";

  // Its CPU interface: the system registers enabled before any other.
  auto &ci = cpuif(boot_aff);
  EXPECT_THAT(ci.writes, ElementsAre('h', 'g', 'p'));
  EXPECT_EQ(ci.hsre, 0xfu);
  EXPECT_EQ(ci.igrpen1, 1u);
  EXPECT_EQ(ci.pmr, 0xf0u);
  // Affinity 0x10203 split up as an SGI target: level 2 (1) from bit 32, level 1 (2) from bit 16,
  // and level 0 (3) as bit 3 of the target list.
  EXPECT_EQ(chip.sgi_target(0), Unsigned64(1) << 32 | 2 << 16 | 1 << 3);

  // LPIs: one configuration byte per LPI up to 2^14 IDs, priority 0xa0 and
  // off; a zeroed pending table of 2^14 bits, 64 KB aligned.
  EXPECT_TRUE(chip.lpis());
  // The low five bits hold the ID bits less one. With 14 bits the IDs end at 16384, which leaves
  // 16384 - 8192 = 8192 LPIs and so 8192 configuration bytes. The pending table has a bit for
  // every ID, LPI or not: 16384 / 8 = 2048 bytes.
  Unsigned64 const prop = rd.propbaser;
  EXPECT_EQ(prop & 0x1f, 13u) << "14 ID bits";
  EXPECT_EQ((prop >> 7) & 7, 7u);
  EXPECT_EQ((prop >> 10) & 3, 1u);
  Unsigned8 const *cfg = Fake_its::mem<Unsigned8>(prop & 0xfffff000);
  for (unsigned i = 0; i < 8192; ++i)
    ASSERT_EQ(cfg[i], 0xa0) << i;
  Unsigned64 const pend = rd.pendbaser;
  EXPECT_EQ(pend & 0xffff, (1U << 10 | 7U << 7)) << "64 KB aligned";
  Unsigned8 const *p = Fake_its::mem<Unsigned8>(pend & 0xffff0000);
  for (unsigned i = 0; i < 2048; ++i)
    ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(rd.ctlr & 1, 1u) << "LPIs on";
  EXPECT_THAT(its_probes, ElementsAre(512u));

  EXPECT_EQ(Gic::kernel_gic(), static_cast<Gic *>(&chip));
  EXPECT_EQ(irq_handler_word, &Gic_v3_chip::handle_irq);
  EXPECT_EQ(chip.version(), 3);
  EXPECT_EQ(chip.current_cpu(), 0u);
}

TEST_F(Gic_v3_test, lpis_by_the_distributors_type)
{
  struct Case
  {
    char const *name;
    Unsigned32 typer;
    bool lpis;
    unsigned max, used, id_bits;
  };
  // A nonzero field n at bit 11 gives 2^(n+1) LPIs: 7 means 256 and 3 means 16. Otherwise it is
  // all IDs from 8192 up, which is none with 13 ID bits and 8192 with 14. The driver uses at most
  // 512, and its tables stay at 14 ID bits even for 16 LPIs.
  Case const cases[] = {
    {"no LPIs", 7 | 15 << 19, false, 0, 0, 0},
    {"IDs end at 8192", 7 | 1 << 17 | 12 << 19, false, 0, 0, 0},
    {"14 ID bits", 7 | 1 << 17 | 13 << 19, true, 8192, 512, 14},
    {"16 ID bits", 7 | 1 << 17 | 15 << 19, true, 57344, 512, 14},
    {"256 LPIs", 7 | 1 << 17 | 7 << 11 | 15 << 19, true, 256, 256, 14},
    {"16 LPIs", 7 | 1 << 17 | 3 << 11 | 15 << 19, true, 16, 16, 14},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fake_gic_v3 fresh;
      fresh.rds = {{boot_aff, 0}};
      fresh.rds[0].last = true;
      fresh.typer = c.typer;
      Regs d{fresh, true}, r{fresh, false};
      Gic_v3_chip g{&d, &r, 0x080a0000, 0xf60000};
      its_probes.clear();
      std::string out = stdout_of([&] { g.init(table_alloc, no_its); });
      // Built after init because the manager asks the chip for its MSI chip once, in its
      // constructor.
      Gic_v3_irq_mgr mgr(&g);

      EXPECT_EQ(g.lpis(), c.lpis);
      if (!c.lpis)
        {
          EXPECT_THAT(out, HasSubstr(Warn + "GIC: Does not implement LPIs...\n"));
          EXPECT_THAT(its_probes, IsEmpty()) << "no ITS without LPIs";
          EXPECT_EQ(fresh.rds[0].propbaser, 0u);
          EXPECT_EQ(fresh.rds[0].ctlr & 1, 0u);
          EXPECT_EQ(g.msi_chip(), nullptr);
          EXPECT_EQ(mgr.nr_msis(), 0u);
          EXPECT_EQ(mgr.chip_pin(0x80000003).chip, nullptr);
          Recording_line l;
          EXPECT_FALSE(mgr.alloc(&l, 0x80000003, false));
          EXPECT_EQ(g.irq(8192 + 7), nullptr);
          continue;
        }
      EXPECT_THAT(out, HasSubstr("GIC: Supports up to " + std::to_string(c.max) + " LPIs, using "
                                 + std::to_string(c.used) + ".\n"));
      EXPECT_THAT(its_probes, ElementsAre(c.used));
      EXPECT_EQ(mgr.nr_msis(), c.used);
      EXPECT_EQ(fresh.rds[0].propbaser & 0x1f, c.id_bits - 1);
      EXPECT_EQ(fresh.rds[0].ctlr & 1, 1u);
    }
}

TEST_F(Gic_v3_test, redistributors_are_found_by_affinity)
{
  struct Case
  {
    char const *name;
    std::vector<Fake_gic_v3::Rd> rds;
    unsigned long offset;                // ~0: none found
  };
  auto rd = [](Mword aff, bool vlpis = false, bool last = false) {
    Fake_gic_v3::Rd d{aff, 0};
    d.vlpis = vlpis;
    d.last = last;
    return d;
  };
  // An offset is the sum of the sizes before it: 0x40000 with virtual LPIs plus 0x20000 without
  // gives 0x60000. In the fourth case the boot CPU's redistributor exists but lies behind the last
  // bit, so it must not be found.
  Case const cases[] = {
    {"first", {rd(boot_aff), rd(1, false, true)}, 0},
    {"after one with virtual LPIs", {rd(1, true), rd(2), rd(boot_aff, false, true)}, 0x60000},
    {"the last one", {rd(1), rd(boot_aff, false, true)}, 0x20000},
    {"none: the last bit ends the search", {rd(1), rd(2, false, true), rd(boot_aff)}, ~0UL},
    {"none: the region ends", {rd(1), rd(2)}, ~0UL},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fake_gic_v3 fresh;
      // 256 pins and no LPIs, which keeps the LPI tables out of a test about the search.
      fresh.typer = 7;
      fresh.rds = c.rds;
      Regs d{fresh, true}, r{fresh, false};
      Gic_v3_chip g{&d, &r, 0x080a0000, 0xf60000};
      // Empty when init returns normally, otherwise the text the kernel stopped with.
      std::string const stop = stop_message([&] { stdout_of([&] { g.init(table_alloc, no_its); }); });
      if (c.offset == ~0UL)
        EXPECT_EQ(stop, "GIC: Did not find a redistributor for CPU0\n");
      else
        {
          EXPECT_EQ(stop, "");
          EXPECT_EQ(g.redistributor(0), c.offset);
        }
    }
}

TEST_F(Gic_v3_test, redistributor_faults_stop_the_kernel)
{
  struct Case
  {
    char const *name;
    void (*setup)(Fake_gic_v3::Rd *);
    char const *stop;
  };
  // Each row breaks one thing in an otherwise good redistributor. 0x2b reports architecture
  // revision 2. The last two rows depend on the distributor's default type, which has LPIs;
  // without them the driver would not get as far as those checks.
  Case const cases[] = {
    {"not a redistributor", [](Fake_gic_v3::Rd *d) { d->pidr2 = 0x2b; },
     "GIC: Did not find a redistributor for CPU0\n"},
    {"does not wake", [](Fake_gic_v3::Rd *d) { d->stays_asleep = true; },
     "GIC: redistributor did not awake\n"},
    {"no physical LPIs", [](Fake_gic_v3::Rd *d) { d->plpis = false; },
     "GIC: Redistributor does not support physical LPIs.\n"},
    {"LPIs on before", [](Fake_gic_v3::Rd *d) { d->ctlr = 1; },
     "GIC: LPI support of redistributor is already enabled.\n"},
  };
  for (Case const &c : cases)
    {
      Fake_gic_v3 fresh;
      fresh.rds = {{boot_aff, 0}};
      fresh.rds[0].last = true;
      c.setup(&fresh.rds[0]);
      Regs d{fresh, true}, r{fresh, false};
      Gic_v3_chip g{&d, &r, 0x080a0000, 0xf60000};
      EXPECT_EQ(stop_message([&] { stdout_of([&] { g.init(table_alloc, no_its); }); }), c.stop)
        << c.name;
    }
}

TEST_F(Gic_v3_test, non_shareable_lpi_tables_are_uncached_and_cleaned)
{
  // Set before booting, so the driver's request for shareable tables reads back as non-shareable.
  // It then has to make them non-cacheable and flush them itself, since the redistributor would
  // not see data still in the CPU's cache.
  rd_of(boot_aff).force_share = 0;
  boot();
  Fake_gic_v3::Rd &rd = rd_of(boot_aff);
  EXPECT_EQ((rd.propbaser >> 7) & 7, 1u) << "non-cacheable";
  EXPECT_EQ((rd.pendbaser >> 7) & 7, 1u);
  std::vector<std::string> what;
  for (auto const &op : Mem_unit::ops)
    if (op.what == "flush")
      what.push_back(std::to_string(op.size));
  EXPECT_THAT(what, ElementsAre("8192", "2048")) << "each whole table";
}

TEST_F(Gic_v3_test, application_cpus_set_up_their_redistributors_and_collections)
{
  boot(fake_its);
  // The collection is mapped to the CPU's redistributor, then its cached configuration is dropped,
  // each step followed by a SYNC. take() also empties the record, so later checks see only new
  // commands.
  EXPECT_THAT(its_hw.take(), ElementsAre("MAPC 0 rd=0", "SYNC rd=0", "INVALL 0", "SYNC rd=0"));

  play(cpu1_aff);
  std::string out = stdout_of([&] { chip.init_cpu(1, false); });
  EXPECT_EQ(out, "CPU1: GIC Redistributor at ed4a0000 for 0x10204\n");
  Fake_gic_v3::Rd &rd = rd_of(cpu1_aff);
  EXPECT_EQ(rd.enable0, 0x1eu);
  EXPECT_EQ(rd.ctlr & 1, 1u);
  EXPECT_EQ(rd.propbaser, rd_of(boot_aff).propbaser) << "one configuration table";
  EXPECT_NE(rd.pendbaser & ~0xffffULL, rd_of(boot_aff).pendbaser & ~0xffffULL)
    << "a pending table each";
  EXPECT_THAT(its_hw.take(), ElementsAre("MAPC 1 rd=1", "SYNC rd=1", "INVALL 1", "SYNC rd=1"));
  EXPECT_EQ(chip.sgi_target(1), Unsigned64(1) << 32 | 2 << 16 | 1 << 4);
  EXPECT_EQ(chip.current_cpu(), 1u);
  EXPECT_THAT(cpuif(cpu1_aff).writes, ElementsAre('h', 'g', 'p'));

  // A resume keeps the redistributor as it is and only switches the
  // interface on again.
  rd.writes.clear();
  // Clears the interface's registers as if their state was lost in the suspend, so the writes
  // checked below can only come from the resume.
  cpuif(cpu1_aff) = {};
  out = stdout_of([&] { chip.init_cpu(1, true); });
  EXPECT_EQ(out, "");
  EXPECT_THAT(rd.writes, IsEmpty());
  EXPECT_THAT(cpuif(cpu1_aff).writes, ElementsAre('h', 'g', 'p'));
  EXPECT_THAT(its_hw.take(), IsEmpty());
}

// Affinity level 0 reaches only 16 CPUs in an SGI's target list.
TEST_F(Gic_v3_test, a_cpu_beyond_the_sgi_target_list)
{
  // Level 0 of this affinity is 0x10 = 16, one more than the list's bits 0 to 15 can name. The CPU
  // keeps an all-ones target, and send_ipi to it must write nothing.
  Mword const far = 0x10210;
  hw.rds.push_back({far, 3});
  // The last bit moves to the added redistributor; left on the third one, it would end the search
  // before the new CPU's is reached.
  hw.rds[2].last = false;
  hw.rds.back().last = true;
  boot();
  play(far);
  std::string out = stdout_of([&] { chip.init_cpu(3, false); });
  EXPECT_THAT(out, HasSubstr("GICv3: Cpu3 affinity level 0 out of range: 16 max is 15\n"));
  EXPECT_EQ(chip.sgi_target(3), ~Unsigned64(0));
  EXPECT_EQ(rd_of(far).propbaser, 0u) << "no LPIs";
  play(boot_aff);
  chip.send_ipi(3, Ipi::Request);
  EXPECT_THAT(Gic_v3_cpuif_fake::regs.sgi1r, IsEmpty());
}

TEST_F(Gic_v3_test, masking)
{
  boot_three();
  struct Case
  {
    char const *op;
    Mword pin;
    unsigned cpu;                        // for the _percpu operations
    Mword on;                            // the CPU that calls
    bool enabled;
    std::vector<Unsigned32> eoir;
  };
  // The rows run in order on one chip, and each mask undoes the unmask before it. That is why the
  // enable words end at 0x1e again after the loop.
  Case const cases[] = {
    {"unmask", 40, 0, boot_aff, true, {}},
    {"mask", 40, 0, boot_aff, false, {}},
    {"unmask", 255, 0, cpu1_aff, true, {}},
    {"mask_and_ack", 255, 0, cpu1_aff, false, {255}},
    {"unmask", 27, 0, cpu1_aff, true, {}},          // CPU 1's own PPI
    {"mask", 27, 0, cpu1_aff, false, {}},
    {"unmask_percpu", 26, 2, boot_aff, true, {}},   // CPU 2's, from the boot CPU
    {"mask_percpu", 26, 2, boot_aff, false, {}},
    {"unmask", 5, 0, boot_aff, true, {}},
    {"mask_and_ack", 5, 0, boot_aff, false, {5}},
    {"ack", 33, 0, boot_aff, false, {33}},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.pin));
      play(c.on);
      cpuif(c.on).eoir.clear();
      unsigned const dist_reads = hw.dist_ctlr_reads;
      std::string op = c.op;
      if (op == "mask")
        chip.mask(c.pin);
      else if (op == "unmask")
        chip.unmask(c.pin);
      else if (op == "ack")
        chip.ack(c.pin);
      else if (op == "mask_and_ack")
        chip.mask_and_ack(c.pin);
      else if (op == "mask_percpu")
        chip.mask_percpu(c.cpu, c.pin);
      else
        chip.unmask_percpu(c.cpu, c.pin);

      bool const percpu = op.find("percpu") != std::string::npos;
      // A _percpu operation acts on the CPU it names, the others on the calling CPU. This matters
      // for pins below 32 only, as the rest are shared in the distributor.
      Mword const owner = percpu ? (c.cpu == 2 ? cpu2_aff : c.cpu == 1 ? cpu1_aff : boot_aff) : c.on;
      bool const enabled = c.pin < 32 ? rd_of(owner).enable0 & (1U << c.pin) : hw.enabled(c.pin);
      EXPECT_EQ(enabled, c.enabled);
      EXPECT_EQ(cpuif(c.on).eoir, c.eoir);
      // A disable is waited for.
      if (op.find("mask") == 0 && c.pin >= 32)
        {
          // Only names that begin with "mask" get here, so unmask and ack are left out. A grown
          // count means that the driver read the control register after the disable.
          EXPECT_GT(hw.dist_ctlr_reads, dist_reads);
        }
    }
  play(boot_aff);
  EXPECT_EQ(rd_of(boot_aff).enable0, 0x1eu) << "the IPIs stayed on";
  EXPECT_EQ(rd_of(cpu1_aff).enable0, 0x1eu);

  // With interrupts on, each of these must stop at its assertion. They are turned off again before
  // the last check, so that only the pin's range can fail there.
  Proc::sti();
  for (auto f : {&Gic_v3_chip::mask, &Gic_v3_chip::unmask, &Gic_v3_chip::mask_and_ack})
    EXPECT_EQ(stop_message([&] { (chip.*f)(40); }), "assertion: Proc::irqs_disabled()");
  EXPECT_EQ(stop_message([&] { chip.mask_percpu(1, 26); }), "assertion: Proc::irqs_disabled()");
  Proc::cli();
  EXPECT_EQ(stop_message([&] { chip.mask_percpu(1, 40); }), "assertion: pin < 32");
}

TEST_F(Gic_v3_test, trigger_modes)
{
  boot_three();
  struct Case
  {
    Mword pin;
    Mword mode;
    int result;
    bool edge_after;
    Mword on;
  };
  // Mode 1 asks for edge and 3 for level, 0 changes nothing, and others such as 5 are refused with
  // -22 and leave the pin as it was. Rows build on each other: pin 40 goes to edge and back to
  // level before the refused one.
  Case const cases[] = {
    {5, 1, -22, false, boot_aff},        // SGIs have no mode
    {40, 0, 0, false, boot_aff},         // no change asked
    {40, 1, 0, true, boot_aff},
    {40, 3, 0, false, boot_aff},
    {40, 5, -22, false, boot_aff},
    {41, 1, 0, true, cpu1_aff},          // shared: the same on every CPU
    {27, 1, 0, true, cpu1_aff},          // a PPI of CPU 1
    {27, 3, 0, false, cpu1_aff},
    {28, 1, 0, true, boot_aff},
  };
  for (Case const &c : cases)
    {
      play(c.on);
      EXPECT_EQ(chip.set_mode(c.pin, Irq_chip::Mode(c.mode)), c.result) << c.pin << "/" << c.mode;
      EXPECT_EQ(chip.is_edge_triggered(c.pin), c.edge_after) << c.pin << "/" << c.mode;
    }
  // Pin 41 beside pin 40 in the same word; the PPIs in their own CPU's
  // redistributor only.
  EXPECT_EQ(hw.cfg[2], 0x80000u);
  // With two bits per pin, pin 41 is slot 9 of word 2 and its edge bit is bit 19, or 0x80000. Pin
  // 28 is slot 12 of word 1, hence 2 << 24. CPU 1's pin 27 went to edge and back, so its word is 0
  // again.
  EXPECT_EQ(rd_of(cpu1_aff).cfg[1], 0u);
  EXPECT_EQ(rd_of(boot_aff).cfg[1], 2U << 24);
  play(boot_aff);
  EXPECT_FALSE(chip.is_edge_triggered(27)) << "CPU 0's PPI 27 stays level";
  play(cpu1_aff);
  EXPECT_FALSE(chip.is_edge_triggered(28));

  // Another CPU's PPI, from the boot CPU.
  play(boot_aff);
  EXPECT_EQ(chip.set_mode_percpu(2, 26, Irq_chip::Mode::edge()), 0);
  EXPECT_EQ(rd_of(cpu2_aff).cfg[1], 2U << 20);
  EXPECT_EQ(chip.set_mode_percpu(2, 26, Irq_chip::Mode(7)), -22);
  for (Mword sgi = 0; sgi < 16; ++sgi)
    EXPECT_FALSE(chip.is_edge_triggered(sgi)) << sgi;
}

TEST_F(Gic_v3_test, routing_priorities_and_priority_mask)
{
  boot_three();
  // The routing register holds the target's affinity, not its logical number. Pin 41 keeps the
  // boot CPU's affinity from init when CPU 7 is refused, and the private and out-of-range pins
  // keep 0.
  struct Case { Mword pin; unsigned cpu; Unsigned64 irouter; };
  for (Case c : {Case{40, 1, cpu1_aff}, Case{40, 2, cpu2_aff}, Case{41, 0, boot_aff},
                 Case{41, 7, boot_aff},                         // CPU 7 is not up: unchanged
                 Case{5, 1, 0}, Case{26, 1, 0}, Case{256, 1, 0}})  // private pins, out of range
    {
      chip.set_cpu(c.pin, c.cpu);
      EXPECT_EQ(hw.irouter[c.pin], c.irouter) << c.pin << " to " << c.cpu;
    }

  play(cpu1_aff);
  chip.set_priority(3, 0x10);
  EXPECT_EQ(rd_of(boot_aff).prio0[3], 0x10) << "the boot CPU's, whoever calls";
  EXPECT_EQ(chip.get_priority(3), 0x10);
  EXPECT_EQ(chip.get_priority(4), 0xa0);
  EXPECT_EQ(stop_message([&] { chip.set_priority(32, 0); }), "assertion: irq < 32");
  EXPECT_EQ(stop_message([&] { chip.get_priority(40); }), "assertion: irq < 32");

  // Unlike the priorities above, the mask belongs to the calling CPU, which is still CPU 1.
  chip.set_pmr(0x80);
  EXPECT_EQ(cpuif(cpu1_aff).pmr, 0x80u);
  EXPECT_EQ(chip.get_pmr(), 0x80u);
}

TEST_F(Gic_v3_test, ipis_are_sgis_to_affinities)
{
  boot_three();
  chip.send_ipi(1, Ipi::Request);
  chip.send_ipi(2, Ipi::Global_request);
  chip.send_ipi(0, Ipi::Debug);
  chip.send_ipi_others(3);
  chip.send_ipi_raw(Ipi::Timer, Unsigned64(5) << 32 | 7 << 16 | 0x3);
  typedef std::pair<Mword, Unsigned64> S;
  // The SGI number goes in from bit 24, beside the target's affinity fields: CPU 2 at 0x10300
  // gives 1 << 32, 3 << 16 and list bit 0. Sending to all others sets bit 40 instead of naming
  // targets. The raw call takes a finished target and adds only the number.
  EXPECT_THAT(Gic_v3_cpuif_fake::regs.sgi1r,
              ElementsAre(S{boot_aff, Unsigned64(1) << 32 | 2 << 16 | 1 << 4 | 2 << 24},
                          S{boot_aff, Unsigned64(1) << 32 | 3 << 16 | 1 << 0 | 1 << 24},
                          S{boot_aff, Unsigned64(1) << 32 | 2 << 16 | 1 << 3 | 3 << 24},
                          S{boot_aff, Unsigned64(0x100) << 32 | 0x03000000},
                          S{boot_aff, Unsigned64(5) << 32 | 7 << 16 | 0x3 | 4 << 24}));
}

TEST_F(Gic_v3_test, irq_entry)
{
  boot_three();
  Recording_line ipi0, ipi1, tick, dev, msi;
  // attach on a private pin serves the calling CPU, here the boot CPU, while attach_percpu names
  // one. CPU 2 gets no line for either private pin, which the "without line" rows rely on.
  ASSERT_TRUE(chip.attach(&ipi0, Ipi::Request, false));
  ASSERT_TRUE(chip.attach_percpu(1, &ipi1, Ipi::Request, false));
  ASSERT_TRUE(chip.attach_percpu(0, &tick, 26, false));
  ASSERT_TRUE(chip.attach_percpu(1, &tick, 26, false));
  ASSERT_TRUE(chip.attach(&dev, 41, false));
  ASSERT_TRUE(chip.msi_chip()->attach(&msi, 7, false));

  struct Case
  {
    char const *name;
    Mword on;
    Unsigned32 iar;
    std::vector<Unsigned32> eoir;
    Recording_line *hit;
  };
  // SGIs are ended by the entry code itself. For other interrupts the end is left to the attached
  // line, and Recording_line does none, so eoir stays empty. Without a line the entry code must
  // end the interrupt, or it would stay active. IDs 1020 to 1023 are spurious and get no end. LPI
  // 8199 is MSI pin 7, and 8704 is one past the 512 in use.
  Case const cases[] = {
    {"spurious 1023", boot_aff, 1023, {}, nullptr},
    {"spurious 1020", boot_aff, 1020, {}, nullptr},
    {"SGI", boot_aff, 2, {2}, &ipi0},
    {"SGI on CPU 1", cpu1_aff, 2, {2}, &ipi1},
    {"SGI without line", cpu2_aff, 2, {2}, nullptr},
    {"PPI", boot_aff, 26, {}, &tick},
    {"PPI on CPU 1", cpu1_aff, 26, {}, &tick},
    {"PPI without line", cpu2_aff, 26, {26}, nullptr},
    {"SPI", cpu1_aff, 41, {}, &dev},
    {"SPI without line", boot_aff, 40, {40}, nullptr},
    {"LPI of an MSI", cpu2_aff, 8192 + 7, {}, &msi},
    {"LPI without line", boot_aff, 8192 + 8, {8200}, nullptr},
    {"LPI beyond the MSIs", boot_aff, 8192 + 512, {8704}, nullptr},
  };
  for (Case const &c : cases)
    {
      play(c.on);
      cpuif(c.on).eoir.clear();
      cpuif(c.on).iar.push_back(c.iar);
      for (Recording_line *l : {&ipi0, &ipi1, &tick, &dev, &msi})
        l->hits.clear();

      irq_handler_word();

      EXPECT_EQ(cpuif(c.on).eoir, c.eoir) << c.name;
      for (Recording_line *l : {&ipi0, &ipi1, &tick, &dev, &msi})
        EXPECT_EQ(l->hits, l == c.hit ? std::vector<Mword>{0} : std::vector<Mword>{}) << c.name;
      // The entry code must have taken the one acknowledge value that was queued.
      EXPECT_TRUE(cpuif(c.on).iar.empty()) << c.name;
    }
  EXPECT_EQ(chip.irq(8192 + 7), &msi);
  EXPECT_EQ(chip.irq(8192 + 512), nullptr);
}

TEST_F(Gic_v3_test, pending_ends_sgis_at_once)
{
  boot();
  struct Case { Unsigned32 iar; Mword id; std::vector<Unsigned32> eoir; };
  // 15 and 16 sit on either side of the border between SGIs and PPIs. From 16 up the caller has to
  // end the interrupt itself, and a spurious 1023 is passed through as it is.
  for (Case const &c : {Case{2, 2, {2}}, Case{15, 15, {15}}, Case{16, 16, {}}, Case{8195, 8195, {}},
                        Case{1023, 1023, {}}})
    {
      cpuif(boot_aff).eoir.clear();
      cpuif(boot_aff).iar.push_back(c.iar);
      EXPECT_EQ(chip.pending(), c.id) << c.iar;
      EXPECT_EQ(cpuif(boot_aff).eoir, c.eoir) << c.iar;
    }
}

TEST_F(Gic_v3_test, manager_face)
{
  boot(fake_its);
  Gic_v3_irq_mgr mgr(&chip);
  Pin_table_chip *const msi = chip.msi_chip();
  struct Case { Mword irq; Pin_table_chip *chip; Mword pin; };
  // chip_pin only splits the number and checks no range: 300 and 0x80000200 come back as pins 300
  // and 512 although the chips have 256 and 512. Refusing them is left to alloc, as checked below.
  for (Case c : {Case{0, &chip, 0}, Case{40, &chip, 40}, Case{300, &chip, 300},
                 Case{0x80000000, msi, 0}, Case{0x800001ff, msi, 511}, Case{0x80000200, msi, 512}})
    {
      EXPECT_EQ(mgr.translate(c.irq), c.irq);
      Irq_mgr::Chip_pin cp = mgr.chip_pin(c.irq);
      EXPECT_EQ(cp.chip, c.chip) << c.irq;
      EXPECT_EQ(cp.pin, c.pin) << c.irq;
    }
  EXPECT_EQ(mgr.nr_irqs(), 256u);
  EXPECT_EQ(mgr.nr_msis(), 512u);

  Recording_line l;
  EXPECT_TRUE(mgr.alloc(&l, 0x80000009, false));
  EXPECT_EQ(msi->irq(9), &l);
  EXPECT_FALSE(mgr.alloc(&l, 0x80000200, false));

  Irq_mgr::Msi_info info{};
  EXPECT_EQ(mgr.msi_info(40, 0, &info), -34) << "a wire has no message";
  // Bits 32-39 of the source pick the ITS, and index 1 does not exist here. The next call names
  // device 7 on ITS 0.
  EXPECT_EQ(mgr.msi_info(0x80000009, Unsigned64(1) << 32, &info), -34) << "no second ITS";
  EXPECT_EQ(mgr.msi_info(0x80000009, 0x7, &info), 0);
  // The ITS's base 0x08080000 plus 0x10040, the register that devices write their messages to; the
  // data is the MSI's pin. The device is mapped with 9 event bits, enough for all 512 MSIs.
  EXPECT_EQ(info.addr, 0x08090040u);
  EXPECT_EQ(info.data, 9u);
  EXPECT_THAT(its_hw.take(), Contains("MAPD 7 bits=9"));
  EXPECT_NE(Gic_v3_chip::lookup_its(&chip, 0), nullptr);
  EXPECT_EQ(Gic_v3_chip::lookup_its(&chip, 1), nullptr);
}

TEST(Gic_v3_cpuif_test, active_priority_registers_follow_the_preemption_bits)
{
  struct Case { Unsigned32 vtr; unsigned lrs, pri, pre, aprs; };
  // Each active priority register has 32 bits, one per preemption level, so n preemption bits need
  // 2^n / 32 registers: 5 bits take 1, 6 take 2 and 7 take 4.
  Case const cases[] = {
    // PREbits in 26-28, PRIbits in 29-31 (each minus one), list registers
    // minus one in 0-5.
    {4U << 29 | 4U << 26 | 3, 4, 5, 5, 1},
    {5U << 29 | 5U << 26 | 3, 4, 6, 6, 2},
    {6U << 29 | 6U << 26 | 15, 16, 7, 7, 4},
    // Priority bits beyond the preemption bits do not add registers.
    {6U << 29 | 4U << 26 | 3, 4, 7, 5, 1},
    {7U << 29 | 5U << 26 | 3, 4, 8, 6, 2},
  };
  for (Case const &c : cases)
    {
      Gic_v3_cpuif::Vtr const v{c.vtr};
      EXPECT_EQ(v.list_regs(), c.lrs) << std::hex << c.vtr;
      EXPECT_EQ(v.pri_bits(), c.pri) << std::hex << c.vtr;
      EXPECT_EQ(v.pre_bits(), c.pre) << std::hex << c.vtr;
      EXPECT_EQ(v.apr_count(), c.aprs) << std::hex << c.vtr;
    }
}

}
