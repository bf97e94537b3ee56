/*
 * Runs the boot loader's module code on memory that the tests lay out themselves. The Image tests
 * build a small boot image with relative references, hand it to init_modules_infos and check what
 * is converted, reserved or refused. The Moves tests skip that step: they point mod_header and
 * module_infos at ready absolute records, register the modules in regions and call move_modules or
 * construct_mbi. Since this state is global, SetUp or the test has to set it before the first
 * call. A stop of the boot arrives as a Boot_stop exception whose text is compared.
 */
#include "boot_modules.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zv/boot_info.h>

#include "region.h"
#include "support_fake.h"

namespace {

// A boot image in memory as the image tool lays it out: header and records
// with addresses relative to themselves, strings behind them.
struct Image : ::testing::Test
{
  // Byte offsets into the image. The module files start one page apart at 0x1000 and 0x2000, so
  // Size leaves the second one exactly 0x100 bytes; the damage cases count on that.
  enum { Hdr = 0x100, Recs = 0x140, Strs = 0x400, Files = 0x1000, Size = 0x2100, N = 2 };

  std::vector<uint64_t> mem = std::vector<uint64_t>(Size / 8);
  Image_info info{};
  unsigned long base() { return reinterpret_cast<unsigned long>(mem.data()); }
  unsigned long end() { return base() + Size; }
  char *at(unsigned off) { return reinterpret_cast<char *>(mem.data()) + off; }
  Mod_header *hdr() { return reinterpret_cast<Mod_header *>(at(Hdr)); }
  Mod_info *rec(unsigned i) { return reinterpret_cast<Mod_info *>(at(Recs)) + i; }

  // Next free string byte. After the last put it is one past the final NUL, which is the value
  // expected of modinfo_max_payload_addr.
  unsigned strs = Strs;
  // Answers an offset into the image, not an address. Callers subtract the offset of the structure
  // that holds the reference, or add base() for an absolute one.
  unsigned put(char const *s)
  {
    unsigned off = strs;
    std::strcpy(at(off), s);
    strs += std::strlen(s) + 1;
    return off;
  }

  void SetUp() override
  {
    // The text has 31 characters, so the 32 bytes copied include its NUL.
    std::memcpy(info.magic, "<< Orvu Bootstrap Image Info >>", 32);
    info.version = 2;
    // Addresses as linked, unrelated to where mem lies. Only their distance from start_of_binary
    // survives: 0x4100002c becomes base() + 0x2c.
    info.start_of_binary = 0x41000000;
    info.end_of_binary = 0x41000080;
    info.module_data_start = 0x41000080;
    info.bin_addr_end_bin = 0x4100002c;
    info.module_header = Hdr;

    hdr()->num_mods = N;
    hdr()->mbi_cmdline = put("bootstrap -modaddr 0x01100000") - Hdr;
    hdr()->mods = Recs - Hdr;
    for (unsigned i = 0; i < N; ++i)
      {
        // References in a record count from the record itself. For record 0 at 0x140 the file at
        // 0x1000 is stored as 0xec0.
        unsigned self = Recs + i * sizeof(Mod_info);
        Mod_info *m = rec(i);
        // Here all 32 bytes are characters and no NUL is stored, so the field must not be read as
        // a C string.
        std::memcpy(m->magic, "<< Orvu-bootstrap-modinfo-mod >>", 32);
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
  init_modules_infos(&info, base(), end());

  EXPECT_EQ(info.start_of_binary, base());
  EXPECT_EQ(info.end_of_binary, base() + 0x80);
  EXPECT_EQ(info.module_data_start, base() + 0x80);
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
  init_modules_infos(&info, base(), end());
  // A plain copy of the bytes will do, because base() stays the same and a reference shifted a
  // second time would differ.
  std::vector<uint64_t> once = mem;
  Image_info info_once = info;
  init_modules_infos(&info, base(), end());
  EXPECT_EQ(mem, once);
  EXPECT_EQ(std::memcmp(&info, &info_once, sizeof(info)), 0);
}

TEST_F(Image, DirectRecordsAreLeftAlone)
{
  // One flag speaks for the whole record, so each reference of record 1 is made absolute below,
  // while record 0 stays relative and still needs converting.
  rec(1)->flags |= Mod_info_flag_direct_addressing;
  rec(1)->start = base() + Files + 0x800;
  unsigned long cmd = base() + put("direct");
  rec(1)->cmdline = cmd;
  rec(1)->name = rec(1)->md5sum_compr = rec(1)->md5sum_uncompr = cmd;
  init_modules_infos(&info, base(), end());
  EXPECT_EQ(rec(1)->start, base() + Files + 0x800);
  EXPECT_STREQ(rec(1)->cmdline_str(), "direct");
}

TEST_F(Image, ReserveCoversEveryStringAndModule)
{
  Region store[8];
  regions.init(store, 8, "regions");
  init_modules_infos(&info, base(), end());
  Boot_modules_image_mode().reserve();
  ASSERT_EQ(regions.size(), 3u);
  Region const &modinfo = regions.begin()[0];
  EXPECT_STREQ(modinfo.name(), ".modinfo");
  EXPECT_EQ(modinfo.begin(), base() + Hdr);
  EXPECT_EQ(modinfo.end(), modinfo_max_payload_addr - 1);   // the last NUL too
  for (unsigned i = 0; i < N; ++i)
    {
      Region const &m = regions.begin()[1 + i];
      EXPECT_EQ(m.name(), Boot_modules::Mod_reg);
      EXPECT_EQ(m.sub_type(), static_cast<int>(i));
      EXPECT_EQ(m.begin(), base() + Files + i * 0x1000);
      EXPECT_EQ(m.size(), 100u);
    }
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
          init_modules_infos(&i, base(), end());
          ADD_FAILURE() << "did not stop";
        }
      catch (Boot_stop const &e)
        {
          EXPECT_STREQ(e.what(), "bootstrap ELF file post-processing did not run");
        }
    }
}

// Nothing of the records is read before it is known to lie in the image.
TEST_F(Image, DamagedRecordsStop)
{
  // Each damage spoils a good image in one way, and message is a printf format. Some bounds are
  // missed narrowly: a header at 0x78 is just below the module data at 0x80, and 0x101 bytes from
  // 0x2000 end one byte past 0x2100. 300 records cannot fit, as their 32-byte magics alone need
  // 9600 of the 8128 bytes from Recs to Size. Sizes are printed in hexadecimal, so 100 shows as
  // +64.
  struct Case
  {
    char const *what;
    void (*damage)(Image &);
    char const *message;
  } const cases[] = {
    {"too many records", [](Image &t) { t.hdr()->num_mods = 300; },
     "Bad boot image: 300 module records do not fit in the image"},
    {"header behind the end", [](Image &t) { t.info.module_header = Size; },
     "Bad boot image: the module header lies outside the image"},
    {"header before the module data", [](Image &t) { t.info.module_header = 0x78; },
     "Bad boot image: the module header lies outside the image"},
    {"record magic", [](Image &t) { t.rec(1)->magic[3] = 'x'; },
     "Bad boot image: module record 1 of 2 is damaged"},
    {"file behind the end", [](Image &t) { t.rec(1)->start += 0x1000; },
     "Bad boot image: module 1 'hello' [%llx, +64] lies outside the image"},
    {"file reaching past the end", [](Image &t) { t.rec(1)->size = 0x101; },
     "Bad boot image: module 1 'hello' [%llx, +101] lies outside the image"},
    {"file before the module data", [](Image &t) { t.rec(1)->start -= 0x2000; },
     "Bad boot image: module 1 'hello' [%llx, +64] lies outside the image"},
    {"name far away", [](Image &t) { t.rec(1)->name += 0x10000000; },
     "Bad boot image: the name of module 1 lies outside the image"},
    {"command line without its end", [](Image &t) {
       // Fills the image to its last byte without a NUL, so a string starting there could only end
       // outside.
       std::memset(t.at(Size - 8), 'x', 8);
       // Record 0 lies at Recs, hence the reference resolves to Size - 8.
       t.rec(0)->cmdline = Size - 8 - Recs; },
     "Bad boot image: the command line of module 0 lies outside the image"},
    {"boot loader command line", [](Image &t) { t.hdr()->mbi_cmdline = Size; },
     "Bad boot image: the boot loader's command line lies outside the image"},
  };
  std::vector<uint64_t> const good = mem;
  Image_info const good_info = info;
  for (Case const &c : cases)
    {
      SCOPED_TRACE(c.what);
      // Both are restored, since the damage and the conversion write to the image as well as to
      // info.
      mem = good;
      info = good_info;
      c.damage(*this);
      std::string const stop = stop_of([&] { init_modules_infos(&info, base(), end()); });
      char want[200];
      // The address depends on where mem lies, so it is taken from the record after the run.
      // Messages without a conversion ignore the extra argument.
      snprintf(want, sizeof(want), c.message, static_cast<unsigned long long>(rec(1)->start));
      EXPECT_EQ(stop, want);
    }
}

// Moving modules inside a fake RAM of 2 MB: records with absolute
// addresses, modules filled with recognisable bytes.
struct Moves : ::testing::Test
{
  enum : unsigned long { Ram_size = 0x200000, Page = 0x1000 };

  static inline unsigned char *ram_mem =
    static_cast<unsigned char *>(std::aligned_alloc(Page, Ram_size));
  unsigned long ram_base = reinterpret_cast<unsigned long>(ram_mem);

  Region ram_store[4], reg_store[64];
  Memory mem{&ram, &regions};
  Mod_header header{};
  Mod_info recs[8]{};
  Boot_modules_image_mode mods;
  std::vector<std::string> cmdlines;

  void SetUp() override
  {
    // A filler that is neither 0 nor a module letter, so that intact notices a page rest that was
    // not cleared.
    std::memset(ram_mem, 0xee, Ram_size);
    ram.init(ram_store, 4, "RAM");
    regions.init(reg_store, 64, "regions");
    mem_manager = &mem;
    ram.add(Region::start_size(ram_base, Ram_size, ".ram", Region::Ram));
    mod_header = &header;
    module_infos = recs;
    header.flags = Mod_header_flag_direct_addressing;
    // The records keep c_str() pointers. If the vector grew, short strings stored inside their
    // objects would move and leave those pointers dangling.
    cmdlines.reserve(8);
  }

  // A module of size bytes at RAM offset off, filled with its index.
  void module(unsigned off, unsigned size, unsigned kind, char const *cmd)
  {
    unsigned i = header.num_mods++;
    cmdlines.emplace_back(cmd);
    recs[i].flags = kind | Mod_info_flag_direct_addressing;
    recs[i].start = ram_base + off;
    recs[i].size = size;
    recs[i].cmdline = reinterpret_cast<unsigned long>(cmdlines.back().c_str());
    recs[i].name = recs[i].cmdline;
    std::memset(ram_mem + off, 'A' + i, size);
    regions.add(Region::start_size(ram_base + off, size, Boot_modules::Mod_reg, Region::Boot, i));
  }

  bool intact(unsigned i)
  {
    auto const *p = reinterpret_cast<unsigned char const *>(static_cast<uintptr_t>(recs[i].start));
    for (unsigned b = 0; b < recs[i].size; ++b)
      if (p[b] != 'A' + i)
        return false;
    // The rest of the last page is cleared.
    unsigned long end = recs[i].start + recs[i].size;
    // Runs to the next page boundary, and not at all if the end lies on one. A size of 0x2345 from
    // a page start leaves 0xcbb bytes to check.
    for (unsigned long a = end; a & (Page - 1); ++a)
      if (*reinterpret_cast<unsigned char const *>(a) != 0 && recs[i].start != 0)
        return false;
    return true;
  }

};

TEST_F(Moves, ContiguousModulesBehindTheAddressStayPut)
{
  module(0x10000, 0x1000, 1, "zelkor");
  module(0x11000, 0x800, 0, "hello");
  testing::internal::CaptureStdout();
  mods.move_modules(ram_base + 0x10000);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("moving module"), std::string::npos) << out;
  EXPECT_EQ(recs[0].start, ram_base + 0x10000);
  ASSERT_EQ(regions.size(), 1u);                 // merged Root regions
  EXPECT_EQ(regions.begin()->type(), Region::Root);
  EXPECT_EQ(regions.begin()->sub_type(), 7);
  EXPECT_EQ(regions.begin()->name(), Boot_modules::Mod_reg);
}

TEST_F(Moves, EveryModuleArrivesIntactInAddressOrder)
{
  // Below, inside and above the free run at 0x20000 that will hold them.
  module(0x21000, 0x2345, 0, "inside");
  // The targets overlap modules not yet moved: this one goes to 0x20000 and reaches 0x217ff, over
  // the start of "inside" at 0x21000, which in turn goes to 0x22000 and covers "inside too" at
  // 0x23800. The order of copying therefore matters.
  module(0x08000, 0x1800, 1, "below");
  module(0x60000, 0x3000, 2, "above");
  module(0x23800, 0x100, 3, "inside too");
  mods.move_modules(ram_base + 0x20000);
  unsigned long expect = ram_base + 0x20000;
  unsigned order[] = {1, 0, 3, 2};               // by original address
  for (unsigned i : order)
    {
      EXPECT_EQ(recs[i].start, expect) << i;
      EXPECT_TRUE(intact(i)) << i;
      // Each module starts on the page after the previous one: 0x1800 bytes take 0x2000.
      expect += (recs[i].size + Page - 1) & ~(Page - 1);
    }
}

TEST_F(Moves, NoRoomForTheModulesStops)
{
  module(0x1000, 0x1000, 1, "zelkor");
  EXPECT_THROW(mods.move_modules(ram_base + Ram_size - 0x800), Boot_stop);
}

TEST_F(Moves, TooManyModulesForTheSorter)
{
  header.num_mods = 257;
  std::vector<Mod_info> many(257);
  for (unsigned i = 0; i < 257; ++i)
    {
      many[i].start = ram_base + 0x1000 + i;
      many[i].size = 1;
    }
  module_infos = many.data();
  try
    {
      mods.move_modules(ram_base);
      FAIL();
    }
  catch (Boot_stop const &e)
    {
      EXPECT_STREQ(e.what(), "too much modules for module sorter");
    }
}

struct Fake_fdt : Internal_module_base
{
  Fake_fdt() : Internal_module_base(".fdt") {}
  // Sets only the range; the expected command line ".fdt" matches the name given to the base
  // class.
  void set_region(zvutil_zvmod_mod *e) const override
  {
    e->mod_start = 0x48000000;
    e->mod_end = 0x48001234;
  }
};

TEST_F(Moves, BootInformationListsBaseModulesFirstAndInternalOnesLast)
{
  module(0x10000, 0x100, 0, "hello");
  module(0x11000, 0x200, 1, "zelkor -serial_esc");
  module(0x12000, 0x300, 3, "kiv rom/hello-2.cfg");
  Fake_fdt fdt;
  Internal_module_list internal;
  internal.push_front(&fdt);

  // The modules were added out of order, and the list must come back as kind 1, kind 3, then the
  // plain one, with the internal module last. Addresses are compared with recs after the call,
  // because construct_mbi moves the modules behind the given address.
  zvutil_zvmod_info *mbi = mods.construct_mbi(ram_base + 0x40000, internal);
  ASSERT_EQ(mbi->mods_count, 4u);
  auto *e = reinterpret_cast<zvutil_zvmod_mod *>(static_cast<uintptr_t>(mbi->mods_addr));
  EXPECT_EQ(reinterpret_cast<unsigned long>(e), reinterpret_cast<unsigned long>(mbi) + 48);
  struct { uint64_t flags; char const *cmdline; } const want[] = {
    {1, "zelkor -serial_esc"}, {3, "kiv rom/hello-2.cfg"}, {0, "hello"}, {0, ".fdt"},
  };
  for (unsigned i = 0; i < 4; ++i)
    {
      EXPECT_EQ(e[i].flags, want[i].flags) << i;
      EXPECT_STREQ(reinterpret_cast<char const *>(static_cast<uintptr_t>(e[i].cmdline)),
                   want[i].cmdline) << i;
    }
  EXPECT_EQ(e[0].mod_start, recs[1].start);
  // mod_end is exclusive, unlike Region::end.
  EXPECT_EQ(e[0].mod_end, recs[1].start + 0x200);
  EXPECT_GE(e[0].mod_start, ram_base + 0x40000);
  EXPECT_EQ(e[3].mod_start, 0x48000000u);
  // The block is a Root region of sub-type 7.
  Region *r = regions.find(Region(reinterpret_cast<unsigned long>(mbi), reinterpret_cast<unsigned long>(mbi)));
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->name(), ".mbi_rt");
  EXPECT_EQ(r->sub_type(), 7);
}

TEST_F(Moves, EmptyModuleStopsWithItsIndexAndName)
{
  module(0x10000, 0x100, 1, "zelkor");
  module(0x11000, 0x100, 0, "empty");
  // Cleared only now, as the region was registered with a real size.
  recs[1].size = 0;
  try
    {
      mods.construct_mbi(ram_base + 0x40000, Internal_module_list());
      FAIL();
    }
  catch (Boot_stop const &e)
    {
      EXPECT_STREQ(e.what(), "Module 1 'empty' empty, modules must not have zero size.");
    }
}

}
