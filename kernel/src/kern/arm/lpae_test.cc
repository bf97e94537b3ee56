/*
 * Checks the long-descriptor helpers against fixed numbers, then walks a small table. The first
 * tests cover level arithmetic, stage-2 attributes with their decoding, and the HYP leaves, which
 * must equal the constants that kernel_table.h defines separately. The last test builds three
 * levels in static memory from those same leaf and table functions, so a failure there is best
 * read after the earlier ones.
 */
#include "lpae.h"

#include <cstring>

#include <gtest/gtest.h>

#include "kernel_table.h"

namespace {

using Lpae::Pte;
using A = Page_attr;

TEST(Lpae_levels, OrdersIndicesAndMasks)
{
  EXPECT_EQ(Lpae::order(1), 30u);
  EXPECT_EQ(Lpae::order(2), 21u);
  EXPECT_EQ(Lpae::order(3), 12u);
  // An order between two entry sizes takes the smaller entry: 29 is below 1 GB and gives level 2,
  // 20 gives level 3. Orders above 30 stay at level 1.
  for (unsigned o : {30u, 31u, 64u})
    EXPECT_EQ(Lpae::level_for(o), 1u) << o;
  for (unsigned o : {21u, 25u, 29u})
    EXPECT_EQ(Lpae::level_for(o), 2u) << o;
  for (unsigned o : {12u, 20u})
    EXPECT_EQ(Lpae::level_for(o), 3u) << o;

  // The top two bits of 0xdeadbeef are 3; the next two indices come to 245 and 219.
  Address const va = 0xdeadbeef;
  EXPECT_EQ(Lpae::index(va, 1), 3u);
  EXPECT_EQ(Lpae::index(va, 2), (va >> 21) & 511);
  EXPECT_EQ(Lpae::index(va, 3), (va >> 12) & 511);

  // Every address bit of the low word is set, so each result shows just the mask of its level; the
  // execute-never bit in the high word must not reach the address.
  Pte const e = 0x00400000'fffff7fdULL;
  EXPECT_EQ(Lpae::out_addr(e, 1), 0xc0000000u);
  EXPECT_EQ(Lpae::out_addr(e, 2), 0xffe00000u);
  EXPECT_EQ(Lpae::out_addr(e, 3), 0xfffff000u);
  EXPECT_EQ(Lpae::table(0x12345678), 0x12345003u);

  // Bits 0-1 = 3 is a table above level 3 and a page at it.
  EXPECT_TRUE(Lpae::is_table(3, 1));
  EXPECT_TRUE(Lpae::is_table(3, 2));
  EXPECT_FALSE(Lpae::is_table(3, 3));
  EXPECT_FALSE(Lpae::is_table(1, 2));
  // Bit 0 alone decides validity, so type 2 is invalid although bit 1 is set.
  EXPECT_FALSE(Lpae::is_valid(2));
}

// The stage-2 low attribute values by memory type and rights, and the
// high word.
struct S2_case
{
  Unsigned8 rights;
  Unsigned32 device, cached, uncached, high;
};

// The low words add up from 0x300 for shareability, 0x3c for cached or 0x14 for uncached, 0x40 for
// read and 0x80 for write: cached Rw is 0x3fc. X alone also sets the read bit, so its row equals
// that of Rx. The high word is bit 54, set whenever X is absent; U changes nothing.
S2_case const s2_cases[] = {
  {0, 0x300, 0x33c, 0x314, 0x00400000},
  {A::W, 0x380, 0x3bc, 0x394, 0x00400000},
  {A::R, 0x340, 0x37c, 0x354, 0x00400000},
  {A::X, 0x340, 0x37c, 0x354, 0},
  {A::Rx, 0x340, 0x37c, 0x354, 0},
  {A::Rw, 0x3c0, 0x3fc, 0x3d4, 0x00400000},
  {A::W | A::X, 0x3c0, 0x3fc, 0x3d4, 0},
  {A::Rwx, 0x3c0, 0x3fc, 0x3d4, 0},
  {A::Rwx | A::U, 0x3c0, 0x3fc, 0x3d4, 0},
};

TEST(Lpae_stage2, AttributeTable)
{
  for (S2_case const &c : s2_cases)
    {
      struct { Unsigned8 type; Unsigned32 low; } const types[] = {
        {A::Device, c.device}, {A::Cached, c.cached}, {A::Uncached, c.uncached}};
      for (auto const &t : types)
        {
          Pte const a = Lpae::S2::attribs(c.rights, t.type);
          // The access flag 0x400 is missing here because leaf adds it, not attribs. The casts to
          // int print the values as numbers, not characters.
          EXPECT_EQ(Unsigned32(a), t.low) << int(c.rights) << "/" << int(t.type);
          EXPECT_EQ(Unsigned32(a >> 32), c.high) << int(c.rights) << "/" << int(t.type);
        }
    }
}

TEST(Lpae_stage2, LeavesAndDecoding)
{
  // Blocks carry 0x401 and pages 0x403 with the output address.
  Pte const block = Lpae::S2::leaf(0x40000000, 1, A::Rw, A::Cached);
  // 0x40000000, 0x401 and 0x3fc together, with execute-never since Rw lacks X.
  EXPECT_EQ(block, 0x00400000'400007fdULL);
  EXPECT_EQ(Lpae::S2::leaf(0x48200000, 2, A::Rx, A::Cached), 0x48200000ULL | 0x401 | 0x37c);
  EXPECT_EQ(Lpae::S2::leaf(0x48201000, 3, A::Rx, A::Cached), 0x48201000ULL | 0x403 | 0x37c);

  // Every entry reads as a user page; R comes from HAP read, so X alone
  // reads back as R and X.
  EXPECT_EQ(Lpae::S2::rights(block), A::U | A::Rw);
  EXPECT_EQ(Lpae::S2::rights(Lpae::S2::leaf(0, 3, A::X, A::Device)), A::U | A::Rx);
  EXPECT_EQ(Lpae::S2::rights(Lpae::S2::leaf(0, 3, A::W, A::Device)), A::U | A::W);
  EXPECT_EQ(Lpae::S2::rights(Lpae::S2::leaf(0, 3, 0, A::Device)), A::U);

  EXPECT_EQ(Lpae::S2::type(Lpae::S2::leaf(0, 3, A::R, A::Device)), A::Device);
  EXPECT_EQ(Lpae::S2::type(Lpae::S2::leaf(0, 3, A::R, A::Cached)), A::Cached);
  EXPECT_EQ(Lpae::S2::type(Lpae::S2::leaf(0, 3, A::R, A::Uncached)), A::Uncached);
  // MemAttr values other than device and non-cacheable read as cacheable.
  EXPECT_EQ(Lpae::S2::type(0x403 | (10 << 2)), A::Cached);
}

TEST(Lpae_hyp, KernelTableValues)
{
  using namespace Lpae::Hyp;
  // Normal is index 2, so 2 << 2 = 8 joins 0x300, 0x400 and block type 1 to give 0x709.
  EXPECT_EQ(leaf(0, 2, Normal), Kernel_table::Block_normal);
  EXPECT_EQ(leaf(0, 3, Normal), Kernel_table::Page_normal);
  EXPECT_EQ(leaf(0, 3, Normal, true), Kernel_table::Page_normal_ro);
  EXPECT_EQ(leaf(0, 2, Normal, true), 0x749u);
  EXPECT_EQ(leaf(0x09000000, 2, Device, false, true),
            0x09000000ULL | Kernel_table::Block_device | Kernel_table::Xn);
  EXPECT_EQ(leaf(0, 2, Uncached), 0x705u);
}

// A table of three levels in test memory, physical address = address.
TEST(Lpae_table_walk, VirtToPhysOverAnyTable)
{
  // A table descriptor keeps only address bits 12 to 31, so the lower tables must be page aligned
  // and lie below 4 GB for the walk to find them again.
  alignas(4096) static Pte l2[512], l3[512];
  alignas(32) static Pte l1[4];
  std::memset(l2, 0, sizeof(l2));
  std::memset(l3, 0, sizeof(l3));
  auto identity = [](Address p) { return p; };

  // Stage-2 and HYP leaves are mixed on purpose: the walk looks at nothing but the type and
  // address bits.
  l1[0] = Lpae::S2::leaf(0x80000000, 1, A::Rw, A::Cached);
  l1[1] = Lpae::table(reinterpret_cast<Address>(l2));
  l2[3] = Lpae::Hyp::leaf(0x48600000, 2, Lpae::Hyp::Normal);
  l2[4] = Lpae::table(reinterpret_cast<Address>(l3));
  l3[5] = Lpae::S2::leaf(0x12345000, 3, A::R, A::Device);
  l1[2] = 0;
  l1[3] = 2;                                    // not valid

  EXPECT_EQ(Lpae_table::virt_to_phys(l1, 0x3fffffff, identity), 0xbfffffffu);
  // 0x40600123 is level-1 index 1, level-2 index 3, offset 0x123 in the 2 MB block.
  EXPECT_EQ(Lpae_table::virt_to_phys(l1, 0x40600123, identity), 0x48600123u);
  EXPECT_EQ(Lpae_table::virt_to_phys(l1, 0x40805abc, identity), 0x12345abcu);
  // This and the next three addresses end at an invalid entry: l3[6], l2[5], l1[2] and l1[3].
  EXPECT_EQ(Lpae_table::virt_to_phys(l1, 0x40806000, identity), Invalid_address);
  EXPECT_EQ(Lpae_table::virt_to_phys(l1, 0x40a00000, identity), Invalid_address);
  EXPECT_EQ(Lpae_table::virt_to_phys(l1, 0x80000000, identity), Invalid_address);
  EXPECT_EQ(Lpae_table::virt_to_phys(l1, 0xc0000000, identity), Invalid_address);

  Lpae_table::Walk w = Lpae_table::walk(l1, 0x40805000, 3, identity);
  EXPECT_EQ(w.e, &l3[5]);
  EXPECT_EQ(w.order(), 12u);
  w = Lpae_table::walk(l1, 0x40805000, 2, identity);   // stops above level 3
  EXPECT_EQ(w.e, &l2[4]);
  EXPECT_EQ(w.order(), 21u);
  // The walk also returns an invalid entry, with the level where it stopped; checking validity is
  // left to the caller.
  w = Lpae_table::walk(l1, 0x80000000, 3, identity);
  EXPECT_EQ(w.e, &l1[2]);
  EXPECT_EQ(w.order(), 30u);
}

}
