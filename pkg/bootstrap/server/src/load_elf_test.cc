/*
 * Exercises the ELF loader on a fake RAM, where loading takes two steps. add_elf_regions enters
 * the load ranges into the shared region list and yields an offset, then load_elf_module copies
 * the segments with that same offset and drops the region of the file. The cases build small files
 * with elf_file, place them in the RAM and compare bytes, regions, printed text and, through
 * stop_of, the message of a fatal stop. Region list and RAM are shared state, so both are reset
 * before each case.
 */
#include "load_elf.h"

#include <array>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_base.h"
#include "region_fake.h"
#include "support_fake.h"

// From elf_exec_test.cc.
std::vector<char> elf_file(uint32_t entry, std::vector<std::array<uint32_t, 8>> const &phdrs,
                           size_t size);

namespace {

// Words for the program header rows, which follow the ELF32 order: type, file offset, virtual and
// physical address, file size, memory size, flags, alignment. The first four names are types and
// the rest flag bits, so equal numbers do not clash.
enum : uint32_t { Load = 1, Dynamic = 2, Kip = 0x10, Koptions = 0x11, R = 4, W = 2, X = 1 };

// A fake RAM of 8 MB at a 2 MB boundary: the boot loader in its first MB,
// the module file at 6 MB with its module region.
struct Loading : ::testing::Test, Fake_ram<8UL << 20, 2UL << 20>
{
  enum : unsigned long { Mb = 1UL << 20, Mod_at = 6 * Mb };

  // Loops over case tables call this again in each round; otherwise a range entered by one case
  // would collide with the next.
  void SetUp() override
  {
    reset_ram();
    // The first megabyte is taken up to 0xfffff, so a link address of 0x80000 collides and
    // 0x100000 is the first free one.
    regions.add(Region::start_size(ram_base, Mb, ".bootstrap", Region::Boot));
  }

  // Program header words have 32 bits, so the fake RAM has to lie below 4 GB for these addresses
  // to survive.
  uint32_t at(unsigned long off) const { return ram_base + off; }
  char const *ptr(unsigned long addr) const { return reinterpret_cast<char const *>(addr); }

  // The result points into the fake RAM and not into the vector, so callers may pass a temporary
  // file.
  Boot_modules::Module module(std::vector<char> const &file, char const *cmdline)
  {
    char *m = ram_mem + Mod_at;
    std::memcpy(m, file.data(), file.size());
    regions.add(Region::start_size(at(Mod_at), file.size(), Boot_modules::Mod_reg,
                                   Region::Boot, 2));
    return {m, m + file.size(), cmdline};
  }

  // Region ends are inclusive, so this looks up a range of one byte.
  Region *region_at(unsigned long addr) const { return regions.find(Region(addr, addr)); }
  bool all(unsigned long addr, unsigned long n, unsigned char b) const
  {
    // The cast matters where char is signed: a stored 0xee would compare as a negative number.
    for (unsigned long i = 0; i < n; ++i)
      if (static_cast<unsigned char>(ptr(addr)[i]) != b)
        return false;
    return true;
  }
};

// Records the load hook calls; the other overrides are there because the base declares them pure
// virtual.
struct Hook_board : Platform_base
{
  void init() override {}
  void setup_memory_map() override {}
  Boot_modules *modules() override { return nullptr; }
  bool probe() override { return true; }
  void reboot() override {}
  void setup_kernel_config(zv_kernel_info_t *) override {}
  void module_load_hook(unsigned long addr, unsigned long file_size, unsigned long size,
                        char const *name) override
  { calls.push_back({addr, file_size, size, name}); }

  struct Call
  {
    unsigned long addr, file_size, size;
    // A string, so that comparing calls compares the text and not the pointer.
    std::string name;
    bool operator==(Call const &) const = default;
  };
  std::vector<Call> calls;
};

TEST_F(Loading, ReservesCopiesZeroFillsAndFreesTheFile)
{
  // The second segment has an odd file offset and an odd target, so neither side is word aligned.
  // The third has 0x10 file bytes but no memory size.
  auto file = elf_file(at(0x100040), {
      {Load, 0x200, 0, at(0x100000), 0x1800, 0x3000, R | X, 0x1000},   // zero fill
      {Load, 0x1a01, 0, at(0x110003), 0x21, 0x21, R | W, 1},          // unaligned
      {Load, 0x1c00, 0, at(0x120000), 0x10, 0, R, 4},                  // nothing
    }, 0x2ff0);
  // Starts behind the headers. The pattern changes from byte to byte, so a copy shifted by one
  // position is noticed.
  for (unsigned i = 0x200; i < file.size(); ++i)
    file[i] = static_cast<char>(i * 7 + 1);
  char const cmd[] = "rom/kiv rom/hello-2.cfg";
  auto mod = module(file, cmd);

  // Starts as 1 to prove that the call writes the 0.
  unsigned long offset = 1;
  testing::internal::CaptureStdout();
  add_elf_regions(mod, Region::Root, &offset, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Scanning rom/kiv rom/hello-2.cfg\n");
  EXPECT_EQ(offset, 0u);
  Region *r = region_at(at(0x100000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->end(), at(0x102fff));
  EXPECT_EQ(r->type(), Region::Root);
  EXPECT_EQ(r->sub_type(), 7);
  // Compares pointers, not text: the region carries the command line pointer itself, so that text
  // must live as long as the region.
  EXPECT_EQ(r->name(), cmd);
  ASSERT_NE(region_at(at(0x110003)), nullptr);
  EXPECT_EQ(region_at(at(0x120000)), nullptr);

  Hook_board board;
  // Set only around the load, because board is a local object and the pointer would dangle after
  // the test.
  Platform_base::platform = &board;
  testing::internal::CaptureStdout();
  unsigned long entry = load_elf_module(mod, "[ROOTTASK]", 0);
  std::string out = testing::internal::GetCapturedStdout();
  Platform_base::platform = nullptr;

  // Only the first word of the command line is printed here, while the scan above prints the whole
  // line.
  EXPECT_EQ(out, "  Loading rom/kiv\n");
  EXPECT_EQ(entry, at(0x100040));
  EXPECT_EQ(std::memcmp(ptr(at(0x100000)), file.data() + 0x200, 0x1800), 0);
  // The file supplies 0x1800 of the 0x3000 bytes, so zeros must run from 0x101800 to 0x102fff.
  EXPECT_TRUE(all(at(0x101800), 0x1800, 0));
  EXPECT_EQ(std::memcmp(ptr(at(0x110003)), file.data() + 0x1a01, 0x21), 0);
  // 0x110003 + 0x21 is 0x110024, the first byte behind the segment, which must keep the fill of
  // the unused RAM.
  EXPECT_TRUE(all(at(0x110024), 1, 0xee));
  EXPECT_TRUE(all(at(0x120000), 0x10, 0xee));
  // The segment without memory size causes no call, and the name passed is the full command line.
  EXPECT_EQ(board.calls, (std::vector<Hook_board::Call>{
      {at(0x100000), 0x1800, 0x3000, cmd}, {at(0x110003), 0x21, 0x21, cmd}}));
  EXPECT_EQ(region_at(at(Mod_at)), nullptr);              // the file is free RAM now
}

// With a null command line the scan prints a fixed text, the region gets that text behind a dot,
// and the load line falls back to the name argument.
TEST_F(Loading, ModuleWithoutCommandLine)
{
  auto mod = module(elf_file(at(0x100000), {{Load, 0, 0, at(0x100000), 0x40, 0x40, R, 4}},
                             0x100), nullptr);
  unsigned long offset;
  testing::internal::CaptureStdout();
  add_elf_regions(mod, Region::Kernel, &offset, 2 * Mb);
  load_elf_module(mod, "[KERNEL]", offset);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Scanning [Unknown]\n  Loading [KERNEL]\n");
  ASSERT_NE(region_at(at(0x100000)), nullptr);
  EXPECT_STREQ(region_at(at(0x100000))->name(), ".[Unknown]");
}

TEST_F(Loading, CollisionsMoveOnlyProgramsWithADynamicHeader)
{
  // With 2 MB alignment the program at 0x80000 moves by 0x200000 to 0x280000, which keeps its
  // distance to the 2 MB boundary. With its own alignment of 0x1000 it moves by 0x80000 to
  // 0x100000, right behind the boot loader. The one at 0x300000 stays although it is not 2 MB
  // aligned, since its range is free.
  struct
  {
    char const *what;
    Region::Type type;
    unsigned long min_align;
    bool dynamic;
    unsigned long link, size;           // link address relative to RAM
    long offset;                        // expected, when not stopping
    char const *shown;
    char const *stop;
  } const cases[] = {
    {"over the boot loader", Region::Kernel, 2 * Mb, true, 0x80000, 0x10000,
     2 * Mb, " (offset +0x200000)", nullptr},
    {"above RAM", Region::Kernel, 2 * Mb, true, 16 * Mb, 0x10000,
     -14 * long(Mb), " (offset -0xe00000)", nullptr},
    {"own alignment", Region::Tessel0, 0, true, 0x80000, 0x10000,
     Mb - 0x80000, " (offset +0x80000)", nullptr},
    {"free place", Region::Kernel, 2 * Mb, true, 0x300000, 0x10000, 0, "", nullptr},
    {"no dynamic header", Region::Root, 0, false, 0x80000, 0x10000, 0, "", "region overlap"},
    {"too large for RAM", Region::Kernel, 2 * Mb, true, 0x80000, 16 * Mb, 0, "",
     "Not enough free memory to load binary"},
  };
  for (auto const &c : cases)
    {
      SetUp();
      std::vector<std::array<uint32_t, 8>> ph = {
        {Load, 0x100, 0, at(c.link), 0x20, uint32_t(c.size), R | X, 0x1000}};
      // This header alone decides whether a colliding module may move; the same link address
      // without it stops.
      if (c.dynamic)
        ph.push_back({Dynamic, 0x120, 0, at(c.link) + 0x20, 8, 8, R | W, 4});
      // The entry equals the link address, so the entry answered later must equal the moved
      // target.
      auto file = elf_file(at(c.link), ph, 0x200);
      std::memset(file.data() + 0x100, 0x5a, 0x20);
      auto mod = module(file, "zelkor -serial_esc");

      unsigned long offset = 1;
      testing::internal::CaptureStdout();
      std::string stop = stop_of([&] { add_elf_regions(mod, c.type, &offset, c.min_align); });
      std::string out = testing::internal::GetCapturedStdout();
      if (c.stop)
        {
          EXPECT_EQ(stop, c.stop) << c.what;
          continue;
        }
      ASSERT_EQ(stop, "") << c.what << out;
      // A move downwards is an unsigned offset that wraps around; as a long it reads as the
      // negative distance.
      EXPECT_EQ(long(offset), c.offset) << c.what;
      unsigned long const target = at(c.link) + offset;
      ASSERT_NE(region_at(target), nullptr) << c.what;
      EXPECT_EQ(region_at(target)->type(), c.type) << c.what;

      testing::internal::CaptureStdout();
      unsigned long entry = load_elf_module(mod, "[KERNEL]", offset);
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                std::string("  Loading zelkor") + c.shown + "\n") << c.what;
      EXPECT_EQ(entry, target) << c.what;
      EXPECT_TRUE(all(target, 0x20, 0x5a)) << c.what;
    }
}

TEST_F(Loading, CollisionReportNamesBothRegions)
{
  // Without a dynamic header the module cannot evade the boot loader's region, so the report is
  // certain to appear.
  auto mod = module(elf_file(0, {{Load, 0, 0, at(0x80000), 0x40, 0x40, R, 4}}, 0x100), "kiv");
  unsigned long offset;
  testing::internal::CaptureStdout();
  EXPECT_EQ(stop_of([&] { add_elf_regions(mod, Region::Root, &offset, 0); }), "region overlap");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  New region for list kiv:\t"), std::string::npos) << out;
  EXPECT_NE(out.find("  overlaps with:         \t"), std::string::npos) << out;
  EXPECT_NE(out.find("bootstrap"), std::string::npos) << out;
}

TEST_F(Loading, FilesThatCannotBeWalkedStopTheReservation)
{
  using Edit = std::function<void(std::vector<char> &)>;
  // Each edit breaks one property of a good file. Byte 0 belongs to the magic and byte 4 is the
  // ELF class. A length of 0x110 cuts off the segment, which ends at 0x140. Offset 52 + 16 is the
  // file size of the first program header, which becomes 0x41 against 0x40 in memory.
  struct { Edit edit; char const *stop; } const cases[] = {
    {[](auto &f) { f[0] = 'x'; }, "\nCould not gather load section infos (no ELF executable)"},
    {[](auto &f) { f[4] = 2; }, "\nCould not gather load section infos (wrong ELF architecture)"},
    {[](auto &f) { f.resize(0x110); }, "\nCould not gather load section infos (ELF segment outside file)"},
    {[](auto &f) { f[52 + 16] = 0x41; },
     "\nCould not gather load section infos (ELF segment larger in file than in memory)"},
  };
  for (auto const &c : cases)
    {
      SetUp();
      auto file = elf_file(0, {{Load, 0x100, 0, at(0x100000), 0x40, 0x40, R, 4}}, 0x200);
      c.edit(file);
      auto mod = module(file, "zelkor");
      unsigned long offset;
      testing::internal::CaptureStdout();
      EXPECT_EQ(stop_of([&] { add_elf_regions(mod, Region::Kernel, &offset, 2 * Mb); }), c.stop);
      testing::internal::GetCapturedStdout();
      // The failed scan must not leave a range behind in the region list.
      EXPECT_EQ(region_at(at(0x100000)), nullptr);
    }
}

TEST_F(Loading, UnwalkableFileIsReportedAndKept)
{
  // More file than memory bytes: copying them would overrun the segment.
  auto mod = module(elf_file(0, {{Load, 0x100, 0, at(0x100000), 0x41, 0x40, R, 4}}, 0x200),
                    "zelkor");
  // Entered by hand, so that the refusal can only come from walking the file and not from a
  // missing reservation.
  regions.add(Region::start_size(at(0x100000), 0x40, "zelkor", Region::Kernel));
  testing::internal::CaptureStdout();
  EXPECT_EQ(load_elf_module(mod, "[KERNEL]", 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Loading zelkor\n  => can't load module (ELF segment larger in file than in memory)\n");
  EXPECT_TRUE(all(at(0x100000), 0x41, 0xee));
  // A file that was not loaded keeps its module region.
  EXPECT_NE(region_at(at(Mod_at)), nullptr);
}

TEST_F(Loading, TargetOutsideRamStopsWithTheRamMap)
{
  auto mod = module(elf_file(0, {{Load, 0x100, 0, at(0x100000), 0x40, 0x40, R, 4}}, 0x200),
                    "zelkor");
  testing::internal::CaptureStdout();
  // 1 MB plus the offset of 8 MB gives 9 MB, behind the end of RAM. Nothing is reserved either, so
  // the RAM check has to come before the region lookup.
  EXPECT_EQ(stop_of([&] { load_elf_module(mod, "[KERNEL]", 8 * Mb); }), "Binary outside memory");
  std::string out = testing::internal::GetCapturedStdout();
  char expect[256];
  // The end of the binary region is printed exclusive, the end of the RAM region inclusive.
  std::snprintf(expect, sizeof(expect),
                "  Loading zelkor (offset +0x800000)\n"
                "To be loaded binary region is out of memory region.\n"
                " Binary region: %lx - %lx\n"
                "  RAM: %016lx - %016lx: 8192kB\n",
                ram_base + 9 * Mb, ram_base + 9 * Mb + 0x40, ram_base, ram_base + Ram_size - 1);
  EXPECT_EQ(out, expect);
}

TEST_F(Loading, UnreservedTargetStops)
{
  // The target is in RAM but add_elf_regions was skipped.
  auto mod = module(elf_file(0, {{Load, 0x100, 0, at(0x100000), 0x40, 0x40, R, 4}}, 0x200),
                    "zelkor");
  testing::internal::CaptureStdout();
  EXPECT_EQ(stop_of([&] { load_elf_module(mod, "[KERNEL]", 0); }),
            "Oops: region for module not found\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("could not find " + (std::ostringstream() << std::hex << at(0x100000)).str()),
            std::string::npos) << out;
}

TEST_F(Loading, FindsTheSpecialHeaders)
{
  auto kernel = module(elf_file(0, {
      {Load, 0x100, 0, at(0x100000), 0x40, 0x2000, R | X, 4},
      {Dynamic, 0x100, 0, at(0x100000), 8, 8, R, 4},
      {Kip, 0, 0, at(0x101000), 0, 0x1000, R | W, 4},
      {Koptions, 0, 0, at(0x101158), 0, 0xbc, R | W, 4},
    }, 0x200), "zelkor");
  unsigned long start = 0, size = 0;
  EXPECT_TRUE(find_elf_special_hdr(kernel, Elf_class_kip, &start, &size));
  EXPECT_EQ(start, at(0x101000));
  EXPECT_EQ(size, 0x1000u);
  EXPECT_TRUE(find_elf_special_hdr(kernel, Elf_class_kernel_options, &start, &size));
  EXPECT_EQ(start, at(0x101158));
  EXPECT_EQ(size, 0xbcu);

  // The search only reads the file, so it need not lie in the fake RAM.
  auto plain = elf_file(0, {{Load, 0x100, 0, at(0x100000), 0x40, 0x40, R, 4}}, 0x200);
  Boot_modules::Module m{plain.data(), plain.data() + plain.size(), "kiv"};
  EXPECT_FALSE(find_elf_special_hdr(m, Elf_class_kip, &start, &size));
  // A file that cannot be walked answers false here, where add_elf_regions would stop.
  char junk[64] = {};
  Boot_modules::Module j{junk, junk + sizeof(junk), "junk"};
  EXPECT_FALSE(find_elf_special_hdr(j, Elf_class_kernel_options, &start, &size));
}

TEST_F(Loading, OverlapIgnoresModulesAndTemporaryBootRegions)
{
  regions.add(Region::start_size(at(0x200000), 0x1000, Boot_modules::Mod_reg, Region::Boot, 3));
  regions.add(Region::start_size(at(0x201000), 0x1000, ".tmp", Region::Boot, Region::Boot_temporary));
  regions.add(Region::start_size(at(0x202000), 0x1000, ".fdt", Region::Root));
  EXPECT_EQ(find_region_overlap(Region(at(0x200000), at(0x201fff))), nullptr);
  // One byte more than the range above, and it reaches the first byte of the third region.
  Region *o = find_region_overlap(Region(at(0x200000), at(0x202000)));
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->name(), ".fdt");
  // The type Boot alone does not exempt a region: this one is neither a module nor temporary.
  EXPECT_STREQ(find_region_overlap(Region(at(0xff000), at(0x100fff)))->name(), ".bootstrap");
}

TEST(MemcpyAligned, CopiesExactlyTheSize)
{
  // Sizes on, just below and just above multiples of 8 and 64, plus zero.
  for (unsigned long n : {0ul, 7ul, 8ul, 63ul, 64ul, 65ul, 200ul})
    {
      alignas(8) char src[256], dst[264];
      for (unsigned i = 0; i < sizeof(src); ++i)
        src[i] = static_cast<char>(i + 1);
      std::memset(dst, 0, sizeof(dst));
      memcpy_aligned(dst, src, n);
      EXPECT_EQ(std::memcmp(dst, src, n), 0) << n;
      // Catches a tail that is rounded up to a whole word.
      for (unsigned long i = n; i < sizeof(dst); ++i)
        EXPECT_EQ(dst[i], 0) << n << " wrote byte " << i;
    }
}

}
