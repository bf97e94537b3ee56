/*
 * Drives the ITS code against a fake register block and checks two things: the register values it
 * leaves behind and the commands the fake decoded from the queue. Each test starts from a fresh
 * fake and a fresh Gic_its, runs init() and usually maps collections, because bindings reach the
 * ITS only through a device and a mapped collection. hw.take() hands over the commands since the
 * last call, so a test drops the setup commands before it compares exact sequences. Console text
 * is captured and compared as well, since warnings are the only sign of some failures.
 */
#include "gic_its.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "its_fake.h"
#include "kernel_fakes.h"
#include "kmem_alloc.h"
#include "msi_lpi.h"
#include "sim_cpus.h"
#include "stdout_of.h"

#include <mem_unit.h>                    // the recording fake

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

std::string const Warn = "\n\e[31mKERNEL\e[m: Warning: ";

enum : Unsigned64 { Valid = Unsigned64(1) << 63, Indirect = Unsigned64(1) << 62 };

struct Gic_its_test : testing::Test
{
  Fake_its hw;
  Gic_its its;
  Kmem_alloc *saved = nullptr;

  // The allocator pointer, the fake CPU and the cache-operation log are global and outlive a test,
  // so each test resets them here; the old allocator is put back in TearDown().
  void SetUp() override
  {
    saved = Kmem_alloc::_alloc;
    Kmem_alloc::_alloc = Sim::heap();
    Proc::fake = Proc::Fake_cpu();
    Mem_unit::ops.clear();
  }
  void TearDown() override { Kmem_alloc::_alloc = saved; }

  std::string init(unsigned nr_lpis = 512)
  { return stdout_of([&] { its.init(&hw, 0x08080000, nr_lpis); }); }

  // CPUs 0-2 have their collections, at processor numbers 0-2.
  void init_with_cpus()
  {
    init();
    for (unsigned cpu = 0; cpu < 3; ++cpu)
      its.map_collection(cpu, 0x080a0000 + cpu * 0x20000, cpu);
    // Drops the twelve setup commands, four for each of the three CPUs; they still occupy the
    // first twelve queue slots, so the next command goes to byte offset 12 * 32 = 384.
    hw.take();
  }

  int bind(Msi_lpi *l, Unsigned32 dev, Irq_mgr::Msi_info *info = nullptr)
  {
    Irq_mgr::Msi_info i{};
    int r = its.bind_lpi(l, dev, info ? info : &i);
    return r;
  }

  // phys_to_virt() answers ~0UL for an address outside the window, so this tells whether a
  // register was given real heap memory.
  static bool in_heap(Unsigned64 phys) { return Pmem_window::phys_to_virt(Address(phys)) != ~0UL; }
};

TEST_F(Gic_its_test, init_sets_up_tables_and_queue)
{
  EXPECT_EQ(init(), "ITS: ed280000 rev=3 num_lpis=512 num_cols=16 num_devs=64 dev_bits=16\n");
  EXPECT_EQ(hw.ctlr & 1, 1u);
  EXPECT_EQ(its.max_device(), 0xffffu);

  // 2^16 devices of 8 bytes in 4 KB pages: 128 second-level pages, one
  // first-level page.
  Unsigned64 const dt = hw.baser[0];
  EXPECT_TRUE(dt & Valid);
  EXPECT_TRUE(dt & Indirect);
  EXPECT_EQ((dt >> 8) & 3, 0u) << "4 KB pages";
  EXPECT_EQ(dt & 0xff, 0u) << "one page";
  // Bits 59-61 hold the cacheability, 7 being Write_back, and bits 10-11 the shareability, 1 being
  // Inner_shareable: the fake accepted the defaults of Gic_mem_chunk.
  EXPECT_EQ((dt >> 59) & 7, 7u);
  EXPECT_EQ((dt >> 10) & 3, 1u);
  EXPECT_EQ((dt >> 56) & 7, 1u) << "type kept";
  EXPECT_TRUE(in_heap(dt & 0xfffff000));

  Unsigned64 const ct = hw.baser[1];
  EXPECT_TRUE(ct & Valid);
  EXPECT_FALSE(ct & Indirect);
  EXPECT_EQ(ct & 0xff, 0u);
  for (unsigned n = 2; n < 8; ++n)
    EXPECT_EQ(hw.baser[n], 0u) << n;

  EXPECT_TRUE(hw.cbaser & Valid);
  // The size field counts 4 KB pages minus one, so 15 stands for 16 * 4 KB = 64 KB, which is
  // Queue_size.
  EXPECT_EQ(hw.cbaser & 0xff, 15u) << "16 pages";
  // The two masks differ only in bits 12-15, so the values are equal just when those bits are
  // zero.
  EXPECT_EQ(hw.cbaser & 0xffff000, hw.cbaser & 0xfff0000) << "64 KB aligned";
  EXPECT_EQ((hw.cbaser >> 59) & 7, 7u);
  EXPECT_TRUE(in_heap(hw.cbaser & 0xffff0000));
  EXPECT_EQ(hw.cwriter, 0u);
  EXPECT_THAT(hw.cmds, IsEmpty());
}

// Each row sets what the hardware offers and lists the table layout that must follow. With 8-byte
// entries, 13 device bits need 8192 * 8 = 64 KB, still a flat table of 16 pages, while 16 bits
// need 512 KB and go to two levels.
TEST_F(Gic_its_test, tables_by_page_size_and_id_space)
{
  struct Case
  {
    char const *name;
    // Bit n allows the page size with page_code n: 4, 16 and 64 KB for n = 0, 1 and 2. The
    // smallest allowed size is expected, so 6 gives code 1.
    unsigned page_sizes;
    unsigned dev_bits;
    // The driver needs 16 collections, one per CPU; with fewer held in the ITS it must supply a
    // table.
    unsigned hcc;                        // collections the ITS holds
    bool indirect;                       // two-level tables supported
    unsigned page_code;
    unsigned pages;
    bool two_level;
    bool collection_table;
    Unsigned32 max_dev;
  };
  Case const cases[] = {
    {"4 KB pages", 7, 16, 0, true, 0, 1, true, true, 0xffff},
    {"only 64 KB pages", 4, 16, 0, true, 2, 1, true, true, 0xffff},
    {"16 KB up", 6, 16, 0, true, 1, 1, true, true, 0xffff},
    {"small device space: flat", 7, 8, 0, true, 0, 1, false, true, 0xff},
    {"64 KB of devices: flat", 7, 13, 0, true, 0, 16, false, true, 0x1fff},
    {"collections in the ITS", 7, 16, 16, true, 0, 1, true, false, 0xffff},
    {"15 collections held: not enough", 7, 16, 15, true, 0, 1, true, true, 0xffff},
    // Without two-level tables the one page holds 512 devices; the ITS
    // never gets a device ID beyond them.
    {"no two-level tables", 7, 16, 0, false, 0, 1, false, true, 511},
  };
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fake_its fresh;
      hw = fresh;
      hw.page_sizes = c.page_sizes;
      hw.indirect = c.indirect;
      // The device-bits field, bits 13-17, holds the count minus one, so 16 bits are stored as 15.
      hw.typer = (hw.typer & ~(Unsigned64(0x1f) << 13)) | Unsigned64(c.dev_bits - 1) << 13
                 | Unsigned64(c.hcc) << 24;
      Gic_its fresh_its;
      std::string out = stdout_of([&] { fresh_its.init(&hw, 0x08080000, 512); });
      EXPECT_EQ((hw.baser[0] >> 8) & 3, c.page_code);
      EXPECT_EQ(bool(hw.baser[0] & Indirect), c.two_level);
      EXPECT_EQ(hw.baser[0] & 0xff, c.pages - 1);
      EXPECT_EQ(bool(hw.baser[1] & Valid), c.collection_table);
      EXPECT_EQ(fresh_its.max_device(), c.max_dev);
      // The first ID past the table must give E_range. Rows with the full 16-bit space are left
      // out; device_ids_and_the_device_limit covers that bound.
      if (c.max_dev < 0xffff)
        {
          Msi_lpi l(0);
          Irq_mgr::Msi_info info{};
          stdout_of([&] { EXPECT_EQ(fresh_its.bind_lpi(&l, c.max_dev + 1, &info), -34); });
        }
    }
}

TEST_F(Gic_its_test, unknown_tables_are_skipped)
{
  // Bits 56-58 hold the table type and bits 48-52 the entry size minus one, so both registers
  // describe 8-byte entries. Type 3 draws a warning, type 2 is passed over silently.
  hw.baser[2] = Unsigned64(3) << 56 | Unsigned64(7) << 48;
  hw.baser[3] = Unsigned64(2) << 56 | Unsigned64(7) << 48;    // vPEs: nothing to do
  std::string out = init();
  // Cuts the output before the closing summary line, so only what was printed ahead of it is
  // compared.
  EXPECT_EQ(out.substr(0, out.find("ITS: ed")),
            Warn + "ITS: Skip allocation of table with unknown type=3.\n");
  EXPECT_FALSE(hw.baser[2] & Valid);
  EXPECT_FALSE(hw.baser[3] & Valid);
}

TEST_F(Gic_its_test, probe_failures)
{
  // The revision sits in bits 4-7 of the register, so 0x2b reads as version 2.
  hw.pidr2 = 0x2b;
  EXPECT_EQ(stop_message([&] { init(); }), "ITS: Version 2 is not supported.\n");

  Fake_its no_devices;
  no_devices.baser[0] = 0;
  Gic_its a;
  EXPECT_EQ(stop_message([&] { stdout_of([&] { a.init(&no_devices, 0x08080000, 512); }); }),
            "ITS: No device table detected.\n");
}

TEST_F(Gic_its_test, an_enabled_its_is_disabled_first)
{
  hw.ctlr = 1;
  std::string out = init();
  EXPECT_EQ(out.substr(0, out.find("ITS: ed")), "ITS: Disabled.\n");
  EXPECT_EQ(hw.ctlr & 1, 1u) << "and enabled again once set up";

  Fake_its stuck;
  stuck.ctlr = 1;
  // The fake never reports quiescence, so the wait after clearing the enable bit runs out and
  // init() must stop instead of going on.
  stuck.never_quiescent = true;
  Gic_its b;
  EXPECT_EQ(stop_message([&] { stdout_of([&] { b.init(&stuck, 0x08080000, 512); }); }),
            "ITS: Trying to disable: Not in quiescent state!\n");
}

// An ITS outside the coherency domain: the memory becomes non-cacheable
// and every write the ITS reads is cleaned out of the caches.
TEST_F(Gic_its_test, non_shareable_memory_is_cleaned_to_memory)
{
  // The fake turns every requested shareability into non-shareable. negotiate() sees the
  // difference on reading back and rewrites the cacheability as 1, Non_cacheable, which the three
  // checks below look for.
  hw.force_share = 0;
  init_with_cpus();
  EXPECT_EQ((hw.baser[0] >> 59) & 7, 1u);
  EXPECT_EQ((hw.baser[1] >> 59) & 7, 1u);
  EXPECT_EQ((hw.cbaser >> 59) & 7, 1u);
  Mem_unit::ops.clear();
  // Without a collection no SYNC follows, so exactly one 32-byte slot is written and flushed.
  its.send_command(Its_command::invall(0));
  ASSERT_EQ(Mem_unit::ops.size(), 2u);
  EXPECT_EQ(Mem_unit::ops[0].what, "flush");
  EXPECT_EQ(Mem_unit::ops[0].size, 32u);
  EXPECT_EQ(Fake_its::mem<char>((hw.cbaser & 0xffff0000) + 12 * 32),
            reinterpret_cast<char *>(Mem_unit::ops[0].start))
    << "the slot after the twelve of the collections";
  EXPECT_EQ(Mem_unit::ops[1].what, "icache_inv_all");
  EXPECT_THAT(hw.take(), ElementsAre("INVALL 0"));
}

TEST_F(Gic_its_test, collections_by_processor_number_or_address)
{
  init();
  its.map_collection(1, 0x080c0000, 1);
  EXPECT_THAT(hw.take(), ElementsAre("MAPC 1 rd=1", "SYNC rd=1", "INVALL 1", "SYNC rd=1"));
  EXPECT_TRUE(its.collection(1)->is_valid());
  EXPECT_FALSE(its.collection(2)->is_valid());
  // By processor number the target is the number shifted left by 16, so processor 1 gives 0x10000.
  EXPECT_EQ(its.collection(1)->target, 0x10000u);

  Fake_its pta;
  // Bit 19 of the type register makes the ITS address redistributors by physical address:
  // 0x08100000 >> 16 is the 810 (hex) in the commands below.
  pta.typer |= 1 << 19;
  Gic_its p;
  stdout_of([&] { p.init(&pta, 0x08080000, 512); });
  p.map_collection(3, 0x08100000, 3);
  EXPECT_THAT(pta.take(), ElementsAre("MAPC 3 rd=810", "SYNC rd=810", "INVALL 3", "SYNC rd=810"));
}

TEST_F(Gic_its_test, bind_maps_the_device_and_the_event)
{
  init_with_cpus();
  Msi_lpi l(3);
  // With no device bound, assigning only records the collection; the later bind uses it to map the
  // event.
  its.assign_lpi(&l, 1);
  EXPECT_THAT(hw.take(), IsEmpty()) << "no device yet";

  Irq_mgr::Msi_info info{};
  EXPECT_EQ(its.bind_lpi(&l, 0, &info), 0);
  // 512 events per device need 9 event bits. The interrupt number is 8192, where LPIs begin, plus
  // the LPI's index 3, and the index is also the event ID.
  EXPECT_THAT(hw.take(), ElementsAre("MAPD 0 bits=9", "MAPTI 0 3 intid=8195 icid=1", "SYNC rd=1"));
  // The ITS base 0x08080000 plus GITS_TRANSLATER, 0x10040.
  EXPECT_EQ(info.addr, 0x08090040u);
  EXPECT_EQ(info.data, 3u);
  ASSERT_EQ(hw.devices.count(0), 1u);
  Unsigned64 const itt = hw.devices[0].first;
  // MAPD carries the table address from bit 8 up, so a lower bit set would be lost.
  EXPECT_EQ(itt % 256, 0u);
  EXPECT_TRUE(in_heap(itt));
  EXPECT_EQ(its.nr_devices(), 1u);

  // The same device again: the same message, no command.
  Irq_mgr::Msi_info again{};
  EXPECT_EQ(its.bind_lpi(&l, 0, &again), 0);
  EXPECT_THAT(hw.take(), IsEmpty());
  EXPECT_EQ(again.addr, info.addr);
  EXPECT_EQ(again.data, info.data);

  // A second event of the device, then one of a device in another
  // second-level page.
  Msi_lpi m(4), far(5);
  its.assign_lpi(&m, 2);
  its.assign_lpi(&far, 0);
  EXPECT_EQ(bind(&m, 0), 0);
  // A 4 KB second-level page holds 512 devices, so 0x9000 falls into page 72 while device 0 is in
  // page 0.
  EXPECT_EQ(bind(&far, 0x9000), 0);
  EXPECT_THAT(hw.take(), ElementsAre("MAPTI 0 4 intid=8196 icid=2", "SYNC rd=2", "MAPD 36864 bits=9",
                                     "MAPTI 36864 5 intid=8197 icid=0", "SYNC rd=0"));
  EXPECT_EQ(its.nr_devices(), 2u);
  EXPECT_THAT(hw.errors, IsEmpty());
}

TEST_F(Gic_its_test, device_ids_and_the_device_limit)
{
  init_with_cpus();
  Msi_lpi l(0);
  std::string out = stdout_of([&] { EXPECT_EQ(bind(&l, 0x10000), -34); });
  EXPECT_EQ(out, Warn + "ITS: 0x10000 is not a valid DeviceID!\n");
  EXPECT_EQ(l.device, nullptr);

  std::vector<Msi_lpi> lpis;
  lpis.reserve(65);
  for (unsigned i = 0; i < 65; ++i)
    lpis.emplace_back(i);
  for (unsigned i = 0; i < 64; ++i)
    ASSERT_EQ(bind(&lpis[i], 0x100 + i), 0) << i;
  EXPECT_EQ(its.nr_devices(), 64u);
  // All 64 places of Max_devices are taken, so the 65th ID fails with E_nomem though it is within
  // the table.
  out = stdout_of([&] { EXPECT_EQ(bind(&lpis[64], 0x140), -12); });
  EXPECT_EQ(out, Warn + "ITS: Failed to allocate device 140, max device limit reached!\n");
  EXPECT_EQ(lpis[64].device, nullptr);
  for (auto &x : lpis)
    its.unbind_lpi(&x);
  EXPECT_EQ(its.nr_devices(), 0u);
  EXPECT_TRUE(hw.devices.empty());
}

TEST_F(Gic_its_test, assign_maps_moves_or_refuses)
{
  init_with_cpus();
  Msi_lpi l(7);
  EXPECT_EQ(bind(&l, 2), 0);
  EXPECT_THAT(hw.take(), ElementsAre("MAPD 2 bits=9")) << "no CPU yet: no event";

  // The rows build on each other: the first maps the event, later ones move it, and the repeated
  // CPU 2 must send nothing. The SYNC goes to the new CPU.
  struct Case { unsigned cpu; std::vector<std::string> cmds; unsigned icid; };
  Case const cases[] = {
    {1, {"MAPTI 2 7 intid=8199 icid=1", "SYNC rd=1"}, 1},
    {2, {"MOVI 2 7 icid=2", "SYNC rd=2"}, 2},
    {2, {}, 2},
    {0, {"MOVI 2 7 icid=0", "SYNC rd=0"}, 0},
  };
  for (Case const &c : cases)
    {
      its.assign_lpi(&l, c.cpu);
      EXPECT_EQ(hw.take(), c.cmds) << c.cpu;
      EXPECT_EQ(hw.ites[std::make_pair(2U, 7U)].second, c.icid) << c.cpu;
    }

  // CPU 5 has a slot but no mapped collection; 16 is one past the last slot. Both must leave the
  // LPI on CPU 0.
  for (unsigned cpu : {5U, 16U})
    {
      std::string out = stdout_of([&] { its.assign_lpi(&l, cpu); });
      EXPECT_EQ(out, Warn + "ITS: Tried to assign LPI 8199 to uninitialized CPU " + std::to_string(cpu)
                       + ".\n");
      EXPECT_EQ(l.collection, its.collection(0));
    }
  EXPECT_THAT(hw.take(), IsEmpty());
  EXPECT_THAT(hw.errors, IsEmpty());
}

TEST_F(Gic_its_test, unbind_discards_and_frees_the_last_device)
{
  init_with_cpus();
  Msi_lpi a(3), b(4);
  its.assign_lpi(&a, 1);
  EXPECT_EQ(bind(&a, 0), 0);
  EXPECT_EQ(bind(&b, 0), 0);
  hw.take();

  its.unbind_lpi(&b);
  EXPECT_THAT(hw.take(), IsEmpty()) << "an event without a CPU was never mapped";

  // Moved to another device: the CPU goes with it.
  EXPECT_EQ(bind(&a, 1), 0);
  // The event was the last of device 0, so that device is unmapped before device 1 is set up.
  EXPECT_THAT(hw.take(), ElementsAre("DISCARD 0 3", "MAPD 0 unmap", "MAPD 1 bits=9",
                                     "MAPTI 1 3 intid=8195 icid=1", "SYNC rd=1"));
  EXPECT_EQ(its.nr_devices(), 1u);

  its.unbind_lpi(&a);
  EXPECT_THAT(hw.take(), ElementsAre("DISCARD 1 3", "MAPD 1 unmap"));
  EXPECT_EQ(a.device, nullptr);
  EXPECT_EQ(a.collection, nullptr);
  EXPECT_EQ(its.nr_devices(), 0u);
  // A second unbind finds no device and must send nothing.
  its.unbind_lpi(&a);
  EXPECT_THAT(hw.take(), IsEmpty());
  EXPECT_TRUE(hw.ites.empty());
  EXPECT_THAT(hw.errors, IsEmpty());
}

TEST_F(Gic_its_test, a_stuck_queue_only_warns)
{
  init_with_cpus();
  Unsigned32 const w = hw.cwriter;
  hw.stalled = true;

  // Full: the reader sits at the slot after the next free one.
  hw.creadr = (w + 32) % 0x10000;
  std::string out = stdout_of([&] { its.send_command(Its_command::invall(0)); });
  EXPECT_EQ(out, Warn + "ITS: Command slot allocation timed out!\n");
  EXPECT_EQ(hw.cwriter, w) << "nothing published";

  // Not full, but never run.
  hw.creadr = w;
  // Here the slot is free, so the command is published and the write offset advances, but the
  // reader never moves.
  out = stdout_of([&] { its.send_command(Its_command::invall(0)); });
  EXPECT_EQ(out, Warn + "ITS: Command execution timed out!\n");
  EXPECT_EQ(hw.cwriter, (w + 32) % 0x10000);
}

// Threads bind and unbind MSIs of one device at the same time: the device
// exists while any is bound, and every command finds what it needs.
TEST_F(Gic_its_test, racing_binds_of_one_device)
{
  init_with_cpus();
  enum { Threads = 4, Per_thread = 4, Rounds = 200 };
  std::vector<Msi_lpi> lpis;
  lpis.reserve(Threads * Per_thread);
  for (unsigned i = 0; i < Threads * Per_thread; ++i)
    lpis.emplace_back(i);

  std::vector<std::thread> threads;
  for (unsigned t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (unsigned r = 0; r < Rounds; ++r)
        for (unsigned i = 0; i < Per_thread; ++i)
          {
            Msi_lpi *l = &lpis[t * Per_thread + i];
            // Each thread owns its four LPIs; only the device and the queue are shared. In even r
            // + i the LPI stays bound, so the next round moves it, binds it again and then unbinds
            // it.
            its.assign_lpi(l, (r + i) % 3);
            Irq_mgr::Msi_info info{};
            EXPECT_EQ(its.bind_lpi(l, 0, &info), 0);
            if ((r + i) % 2)
              its.unbind_lpi(l);
          }
      // The last round, r = 199, leaves the LPIs with odd i bound, so they are released here
      // before the device count is checked.
      for (unsigned i = 0; i < Per_thread; ++i)
        its.unbind_lpi(&lpis[t * Per_thread + i]);
    });
  for (auto &t : threads)
    t.join();

  EXPECT_EQ(its.nr_devices(), 0u);
  EXPECT_TRUE(hw.devices.empty());
  EXPECT_TRUE(hw.ites.empty());
  EXPECT_THAT(hw.errors, IsEmpty());
}

}
