#include "kmem.h"

#include <cstring>

#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "kernel_table.h"
#include "mem_layout.h"
#include "mem_unit.h"
#include "pmem_window.h"

// The kernel table of the test process.
alignas(4096) Unsigned64 boot_l2_tables[4][512];
alignas(32) Unsigned64 boot_l1_table[4];
extern "C" char _kernel_image_end[];
char _kernel_image_end[1];

namespace {

struct Kernel_mappings : ::testing::Test
{
  void SetUp() override
  {
    std::memset(boot_l2_tables, 0, sizeof(boot_l2_tables));
    Mem_unit::ops.clear();
  }
  Unsigned64 l2(Address va) { return *Kernel_table::l2_entry(va); }
};

// One test: the cursor of the register window only moves forward.
TEST_F(Kernel_mappings, DeviceRegistersShareTheirSlots)
{
  Address const uart = Kmem::map_mmio(0x09000000, 0x1000);
  EXPECT_EQ(uart, Mem_layout::Registers_map_start);
  EXPECT_EQ(l2(uart), 0x09000000ULL | Kernel_table::Block_device | Kernel_table::Xn);
  ASSERT_EQ(Mem_unit::ops.size(), 1u);
  EXPECT_EQ(Mem_unit::ops[0].what, "tlb_inv_hyp_va");
  EXPECT_EQ(Mem_unit::ops[0].start, uart);

  // Mapped before, or inside the same 2 MB: the same slot, no new mapping.
  EXPECT_EQ(Kmem::map_mmio(0x09000000, 0x1000), uart);
  EXPECT_EQ(Kmem::map_mmio(0x09010000, 0x100), uart + 0x10000);
  EXPECT_EQ(Mem_unit::ops.size(), 1u);

  // A new range takes the next slot; one across a 2 MB boundary takes two.
  EXPECT_EQ(Kmem::map_mmio(0x08010000, 0x1000), uart + 0x200000 + 0x10000);
  Address gic2 = Kmem::map_mmio(0x081ff000, 0x2000);
  EXPECT_EQ(gic2, uart + 0x400000 + 0x1ff000);
  EXPECT_EQ(l2(uart + 0x600000), 0x08200000ULL | Kernel_table::Block_device | Kernel_table::Xn);
  // A range that starts in one mapped slot and runs into the next reuses both.
  EXPECT_EQ(Kmem::map_mmio(0x08000000, 0x300000), uart + 0x400000);

  Address mem = Kmem::map_mmio(0x48000000, 0x1000, Kmem::Normal, true);
  EXPECT_EQ(l2(mem), 0x48000000ULL | Kernel_table::Block_normal);
}

TEST(Pmem_windows, TranslateBothWaysAndRefuseOverlaps)
{
  Pmem_window::reset();
  ASSERT_TRUE(Pmem_window::add(0x40000000, 0xf0000000, 0x200000));
  ASSERT_TRUE(Pmem_window::add(0x4f000000, 0xf0400000, 0x1000000));
  EXPECT_EQ(Pmem_window::phys_to_virt(0x401fffff), 0xf01fffffu);     // last byte
  EXPECT_EQ(Pmem_window::phys_to_virt(0x40200000), Invalid_address); // the byte after
  EXPECT_EQ(Pmem_window::phys_to_virt(0x4f000123), 0xf0400123u);
  EXPECT_EQ(Pmem_window::virt_to_phys(0xf13fffff), 0x4fffffffu);
  EXPECT_EQ(Pmem_window::virt_to_phys(0xf0200000), Invalid_address);

  EXPECT_FALSE(Pmem_window::add(0x401ff000, 0xe0000000, 0x1000));     // physical overlap
  EXPECT_FALSE(Pmem_window::add(0x50000000, 0xf13ff000, 0x2000));     // virtual overlap
  EXPECT_FALSE(Pmem_window::add(0x60000000, 0x60000000, 0));          // empty
  EXPECT_TRUE(Pmem_window::add(0x60000000, 0x60000000, 0x1000));
  EXPECT_TRUE(Pmem_window::add(0x70000000, 0x70000000, 0x1000));
  EXPECT_FALSE(Pmem_window::add(0x80000000, 0x80000000, 0x1000));     // a fifth
  Pmem_window::reset();
}

}
