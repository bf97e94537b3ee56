/*
 * Builds a kernel info page by hand, runs init_kip on it and checks the raw descriptor words, the
 * entry points and the refusals. The fixture supplies a zeroed page with a version, a string list
 * and descriptor slots, plus empty RAM and region lists that each test fills as it needs. Stops
 * surface as Boot_stop exceptions, so the page can be inspected afterwards.
 */
#include "init_kip.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "region.h"
#include "support_fake.h"

namespace {

using Zv::Kip::Mem_desc;

struct Kip_page : ::testing::Test
{
  alignas(4096) unsigned char page[4096] = {};
  zv_kernel_info_t *kip = reinterpret_cast<zv_kernel_info_t *>(page);
  Region ram_store[4], reg_store[16];
  Region_list ram_list, reg_list;
  boot_info_t bi{0x40200000, 0x40400000, 0x40500000, 0, 0};

  void SetUp() override
  {
    kip->magic = Zv::Kip::Magic;
    kip->version = Zv::Kip::Version;
    // Counted in units of 16 bytes: 0x41 leads to 0x410, where the strings are copied below.
    kip->offset_version_strings = 0x41;
    kip->mem_info = 0x02100040;
    // The literal's own NUL follows the last written one and forms the empty string that ends the
    // list.
    static char const strings[] = "banner\0abiver:3\0arm:hyp\0utest_opts=....\0";
    std::memcpy(page + 0x410, strings, sizeof(strings));
    ram_list.init(ram_store, 4, "RAM");
    reg_list.init(reg_store, 16, "regions");
  }

  // Stops at the first free slot; slots that init_kip leaves alone are still zero from the page's
  // initialiser.
  std::vector<std::pair<uint32_t, uint32_t>> descs()
  {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (unsigned i = 0; i < kip->num_mem_descs() && !kip->mem_descs()[i].is_free(); ++i)
      v.emplace_back(kip->mem_descs()[i].raw_low(), kip->mem_descs()[i].raw_high());
    return v;
  }
};

using Descs = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(Kip_page, DescriptorsFromRamAndRegions)
{
  static char const name[] = "zelkor";
  ram_list.add(Region::start_size(0x40000000, 128 << 20, ".ram", Region::Ram));
  ram_list.add(Region(0x50000100, 0x50ffffff, ".ram", Region::Ram));      // inward
  reg_list.add(Region(0x40200000, 0x40300400, name, Region::Kernel));    // ends on a granule's first byte
  reg_list.add(Region(0x40400000, 0x40400fff, name, Region::Tessel0));
  reg_list.add(Region(0x40500000, 0x40500123, name, Region::Root, 7));   // outward
  reg_list.add(Region(0x41000000, 0x41010fff, ".bootstrap", Region::Boot));
  reg_list.add(Region(0x48000000, 0x48000fff, ".reserved", Region::Arch, 0x13));
  reg_list.add(Region(0x49000000, 0x49000fff, ".x", Region::Info, 2));
  reg_list.add(Region(0x4a000000, 0x4a000fff, ".y", static_cast<Region::Type>(9)));
  // The module information address is just stored in the page, so it need not point to real memory
  // here.
  init_kip(kip, &bi, reinterpret_cast<zvutil_zvmod_info *>(0x40001000), ram_list, reg_list);

  // RAM comes first, then the regions in address order; the Boot region has no row. The low word
  // carries type and sub-type below the address: 0x4050007e is 0x40500000 with sub-type 7 and type
  // 0xe.
  EXPECT_EQ(descs(), (Descs{
    {0x40000001, 0x47ffffff},
    {0x50000401, 0x50ffffff},
    {0x40200002, 0x403007ff},
    {0x40400003, 0x40400fff},
    {0x4050007e, 0x405003ff},
    {0x4800003f, 0x48000fff},          // Arch, only the sub-type's low 4 bits
    {0x4900002d, 0x49000fff},
    {0x4a000002, 0x4a000fff},          // unknown types are reserved
  }));
  EXPECT_EQ(kip->tessel0_eip, 0x40400000u);
  EXPECT_EQ(kip->root_eip, 0x40500000u);
  EXPECT_EQ(kip->user_ptr, 0x40001000u);
  EXPECT_STREQ(kip->platform_info.name, "arm_virt");
}

TEST_F(Kip_page, TooManyDescriptorsStopInsteadOfOverrunning)
{
  // The slots start at 0x210 and take 8 bytes each, so two of them end at 0x220. One RAM range and
  // two regions need three, and the third must stop.
  kip->mem_info = 0x02100002;               // two slots
  std::memset(page + 0x220, 0x5a, 8);       // what lies behind them
  ram_list.add(Region::start_size(0x40000000, 1 << 20, ".ram", Region::Ram));
  reg_list.add(Region(0x40200000, 0x40200fff, ".k", Region::Kernel));
  reg_list.add(Region(0x40400000, 0x40400fff, ".t", Region::Tessel0));
  try
    {
      init_kip(kip, &bi, nullptr, ram_list, reg_list);
      FAIL();
    }
  catch (Boot_stop const &e)
    {
      EXPECT_NE(std::string(e.what()).find("2 descriptors"), std::string::npos) << e.what();
    }
  EXPECT_EQ(page[0x220], 0x5a);
}

TEST_F(Kip_page, OtherKernelsAreRefused)
{
  kip->version = 0x87044445;
  EXPECT_THROW(init_kip(kip, &bi, nullptr, ram_list, reg_list), Boot_stop);
  kip->version = 0x87994444;               // the ignored byte may differ
  EXPECT_NO_THROW(init_kip(kip, &bi, nullptr, ram_list, reg_list));
}

TEST_F(Kip_page, FeatureStrings)
{
  std::vector<std::string> f;
  for (char const *s = kip_first_feature(kip); s; s = kip_next_feature(s))
    f.push_back(s);
  EXPECT_EQ(f, (std::vector<std::string>{"abiver:3", "arm:hyp", "utest_opts=...."}));
  EXPECT_TRUE(kip_has_feature(kip, "arm:hyp"));
  // A prefix of a feature must not match; the whole string is compared.
  EXPECT_FALSE(kip_has_feature(kip, "arm:hy"));
}

}
