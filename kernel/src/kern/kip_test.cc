#include "kip.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "mem_unit.h"

namespace {

using Zv::Kip::Mem_desc;

// A page as the boot loader leaves it: its descriptors in the first slots.
struct Kip_page : ::testing::Test
{
  alignas(4096) unsigned char page[4096] = {};
  Kip *kip = reinterpret_cast<Kip *>(page);

  void SetUp() override
  {
    kip->magic = Zv::Kip::Magic;
    kip->offset_version_strings = 0x41;
    kip->mem_info = 0x02100040;
    Kip::add_mem_desc(kip, Mem_desc(0x40000000, 0x4fffffff, Mem_desc::Conventional));
    Kip::add_mem_desc(kip, Mem_desc(0x40200000, 0x403fffff, Mem_desc::Reserved));
  }

  void TearDown() override { fake_kip(); }
};

TEST_F(Kip_page, InitFillsTheKernelsFields)
{
  Kip::init(kip);
  EXPECT_EQ(Kip::k(), kip);
  EXPECT_EQ(kip->scheduler_granularity, 1000u);
  EXPECT_EQ(kip->platform_info.is_mp, 1u);
  // The user-visible range lands behind the boot loader's descriptors.
  Mem_desc const &d = kip->mem_descs()[2];
  EXPECT_EQ(d.raw_low(), 0x201u);
  EXPECT_EQ(d.raw_high(), 0xffffffffu);
  EXPECT_TRUE(kip->mem_descs()[3].is_free());
}

TEST_F(Kip_page, FullDescriptorArrayPanics)
{
  kip->mem_info = 0x02100003;
  Kip::add_mem_desc(kip, Mem_desc(0x48000000, 0x48000fff, Mem_desc::Arch));
  EXPECT_THROW(Kip::add_mem_desc(kip, Mem_desc(0x49000000, 0x49000fff, Mem_desc::Arch)),
               Kernel_stop);
}

// The boot CPU writes the clock while any CPU reads it: a reader sees one
// value or the next, never the halves of two.
TEST_F(Kip_page, ClockIsReadAndWrittenWhole)
{
  // Across a carry both halves change.
  Unsigned64 const before = 0xffffffffULL, after = 0x100000000ULL;
  kip->set_clock_us(before);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (unsigned i = 0; i < 200000; ++i)
      kip->set_clock_us(i & 1 ? before : after);
    done.store(true);
  });
  unsigned long reads = 0, torn = 0;
  while (!done.load())
    {
      Unsigned64 const v = kip->clock_us();
      torn += v != before && v != after;
      ++reads;
    }
  writer.join();
  EXPECT_EQ(torn, 0u) << "of " << reads << " reads";

  kip->set_clock_us(before);
  kip->add_clock_us(1000);
  EXPECT_EQ(kip->clock_us(), before + 1000);
}

// The clock routines run from wherever the page is mapped.
TEST_F(Kip_page, ClockRoutinesFindThePageFromTheirOwnAddress)
{
  void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  Kip *mapped = static_cast<Kip *>(m);
  std::memcpy(mapped, kip, sizeof(zv_kernel_info_t));
  Kip::init(mapped);
  Mem_unit::ops.clear();
  Mword const scale[4] = {1, 2, 3, 4};
  Kip::install_clock_code(scale);
  char *p = static_cast<char *>(m);
  __builtin___clear_cache(p + 0x900, p + 0xa00);

  Mword w;
  std::memcpy(&w, p + 0x978, 4);
  EXPECT_EQ(w, 2u);
  ASSERT_EQ(Mem_unit::ops.size(), 1u);
  EXPECT_EQ(Mem_unit::ops[0].start, reinterpret_cast<Address>(p + 0x900));

  auto us = reinterpret_cast<Unsigned64 (*)()>(p + 0x900);
  auto ns = reinterpret_cast<Unsigned64 (*)()>(p + 0x980);
  for (Unsigned64 t : {0ULL, 1ULL, 0xffffffffULL, 0x123456789abULL, ~0ULL / 999})
    {
      mapped->set_clock_us(t);
      EXPECT_EQ(us(), t);
      EXPECT_EQ(ns(), t * 1000);             // modulo 2^64
    }
  munmap(m, 4096);
}

}
