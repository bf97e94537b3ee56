#include "boot_modules.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support_fake.h"

namespace {

// A boot image in memory as the image tool lays it out: header and records
// with addresses relative to themselves, strings behind them.
struct Image : ::testing::Test
{
  enum { Hdr = 0x100, Recs = 0x140, Strs = 0x400, Files = 0x1000, N = 2 };

  std::vector<uint64_t> mem = std::vector<uint64_t>(0x2000 / 8);
  Image_info info{};
  unsigned long base() { return reinterpret_cast<unsigned long>(mem.data()); }
  char *at(unsigned off) { return reinterpret_cast<char *>(mem.data()) + off; }
  Mod_header *hdr() { return reinterpret_cast<Mod_header *>(at(Hdr)); }
  Mod_info *rec(unsigned i) { return reinterpret_cast<Mod_info *>(at(Recs)) + i; }

  unsigned strs = Strs;
  unsigned put(char const *s)
  {
    unsigned off = strs;
    std::strcpy(at(off), s);
    strs += std::strlen(s) + 1;
    return off;
  }

  void SetUp() override
  {
    std::memcpy(info.magic, "<< Orvu Bootstrap Image Info >>", 32);
    info.version = 2;
    info.start_of_binary = 0x41000000;
    info.end_of_binary = 0x41008000;
    info.module_data_start = 0x41009000;
    info.bin_addr_end_bin = 0x4100002c;
    info.module_header = Hdr;

    hdr()->num_mods = N;
    hdr()->mbi_cmdline = put("bootstrap -modaddr 0x01100000") - Hdr;
    hdr()->mods = Recs - Hdr;
    for (unsigned i = 0; i < N; ++i)
      {
        unsigned self = Recs + i * sizeof(Mod_info);
        Mod_info *m = rec(i);
        m->flags = i == 0 ? Mod_info_flag_mod_kernel : Mod_info_flag_mod_unspec;
        m->start = Files + i * 0x1000 - self;
        m->size = 100;
        m->name = put(i ? "hello" : "zelkor") - self;
        m->cmdline = put(i ? "hello" : "zelkor -serial_esc") - self;
        m->md5sum_compr = put("0123456789abcdef0123456789abcdef") - self;
        m->md5sum_uncompr = put("0123456789abcdef0123456789abcdef") - self;
      }
  }
};

TEST_F(Image, ReferencesBecomeAbsolute)
{
  init_modules_infos(&info, base());

  EXPECT_EQ(info.start_of_binary, base());
  EXPECT_EQ(info.end_of_binary, base() + 0x8000);
  EXPECT_EQ(info.module_data_start, base() + 0x9000);
  EXPECT_EQ(info.bin_addr_end_bin, base() + 0x2c);

  ASSERT_EQ(mod_header, hdr());
  ASSERT_EQ(module_infos, rec(0));
  EXPECT_TRUE(hdr()->flags & Mod_header_flag_direct_addressing);
  EXPECT_STREQ(reinterpret_cast<char const *>(hdr()->mbi_cmdline), "bootstrap -modaddr 0x01100000");
  EXPECT_EQ(rec(1)->start, base() + Files + 0x1000);
  EXPECT_STREQ(rec(0)->cmdline_str(), "zelkor -serial_esc");
  EXPECT_STREQ(rec(1)->name_str(), "hello");
  EXPECT_EQ(rec(0)->kind(), 1u);
  EXPECT_EQ(rec(1)->attrs, 0u);                    // left relative
  EXPECT_EQ(modinfo_max_payload_addr, base() + strs);
}

TEST_F(Image, RunningTwiceChangesNothing)
{
  init_modules_infos(&info, base());
  std::vector<uint64_t> once = mem;
  Image_info info_once = info;
  init_modules_infos(&info, base());
  EXPECT_EQ(mem, once);
  EXPECT_EQ(std::memcmp(&info, &info_once, sizeof(info)), 0);
}

TEST_F(Image, DirectRecordsAreLeftAlone)
{
  rec(1)->flags |= Mod_info_flag_direct_addressing;
  rec(1)->start = 0x12345000;
  unsigned long cmd = base() + put("direct");
  rec(1)->cmdline = cmd;
  rec(1)->name = rec(1)->md5sum_compr = rec(1)->md5sum_uncompr = cmd;
  init_modules_infos(&info, base());
  EXPECT_EQ(rec(1)->start, 0x12345000u);
  EXPECT_STREQ(rec(1)->cmdline_str(), "direct");
}

TEST_F(Image, UnprocessedImagesStop)
{
  void (*const breaks[])(Image_info &) = {
    [](Image_info &i) { i.version = 0; },
    [](Image_info &i) { i.module_header = 0; },
  };
  for (auto brk : breaks)
    {
      Image_info i = info;
      brk(i);
      try
        {
          init_modules_infos(&i, base());
          ADD_FAILURE() << "did not stop";
        }
      catch (Boot_stop const &e)
        {
          EXPECT_STREQ(e.what(), "bootstrap ELF file post-processing did not run");
        }
    }
}

}
