// The boot file system: module names, the claims of the modules' pages,
// and "rom" and "rwfs" built from a boot information in memory.

#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <zv/boot_info.h>
#include <zv/protocols.h>

#include "boot_fs.h"
#include "dataspace_static.h"
#include "name_space.h"
#include "object_pool.h"
#include "page_alloc.h"
#include "test_env.h"

namespace {

using Piece = std::pair<uint32_t, unsigned>;
// record has no argument for a destination, so what it is given gathers here, as address and order
// (log2 of the size). A test clears the list before it splits or claims, or pieces of an earlier
// case would count as its own.
std::vector<Piece> pieces;

void record(uint32_t address, unsigned order) { pieces.push_back({address, order}); }

// The name is the first word after its last slash, and a module is writable only when a later word
// is exactly ":rw". In " :rw" the first word is empty, so ":rw" is still a later word and counts.
TEST(BootFs, ModuleNames)
{
  struct { char const *cmdline; char const *name; bool writable; } const cases[] = {
    {"vek", "vek", false},
    {"rom/hello-2.cfg", "hello-2.cfg", false},
    {"rom/dir/file.cfg :rw", "file.cfg", true},
    {"x a b :rw", "x", true},
    {"x ':rw'", "x", true},             // a quoted word loses its quotes
    {"x :rw2 rw :RW", "x", false},
    {"x \":rw", "x", false},            // a broken quote ends the words
    {"my\\ file", "my\\ file", false},  // an escaped space stays in the name
    {"a\\ b/c\\ d :rw", "c\\ d", true},
    {"dir/", "", false},
    {"", "", false},
    {" :rw", "", true},                 // the first word is empty
  };
  for (auto const &c : cases)
    {
      // The name comes as pointer and length, so the string is built from both and does not rely
      // on a terminating zero.
      Kiv::Cstr const n = Kiv::module_name(c.cmdline);
      EXPECT_EQ(std::string(n.p, n.len), c.name) << c.cmdline;
      EXPECT_EQ(Kiv::module_writable(c.cmdline), c.writable) << c.cmdline;
    }
}

// The range's last address is inclusive. Each piece is the largest power of two that its address
// is aligned to and that still fits. From 0x41100000 to 0x41136fff there are 0x37000 bytes:
// 0x20000 (order 17), then 0x10000, 0x4000, 0x2000 and 0x1000.
TEST(BootFs, NaturallyAlignedPieces)
{
  struct { uint64_t first, last; std::vector<Piece> want; } const cases[] = {
    {0x1000, 0x3fff, {{0x1000, 12}, {0x2000, 13}}},
    {0, 0xfff, {{0, 12}}},
    {0, 0x7ffffff, {{0, 27}}},
    {0x40000000, 0x40ffffff, {{0x40000000, 24}}},
    {0x3000, 0x10fff, {{0x3000, 12}, {0x4000, 14}, {0x8000, 15}, {0x10000, 12}}},
    {0x41100000, 0x41136fff, {{0x41100000, 17}, {0x41120000, 16}, {0x41130000, 14},
                              {0x41134000, 13}, {0x41136000, 12}}},
    {0xfffff000, 0xffffffff, {{0xfffff000, 12}}},
  };
  for (auto const &c : cases)
    {
      pieces.clear();
      Kiv::Boot_claim::split(c.first, c.last, record);
      EXPECT_EQ(pieces, c.want) << std::hex << c.first;
    }
}

// Unlike split, add takes an exclusive end, which counts as rounded up to a page: 0x1800 becomes
// 0x2000, where the next module starts, so the two join. In the first case the range is 0x1000 to
// 0x3fff, hence the orders 12 and 13.
TEST(BootFs, ClaimsCoalesce)
{
  struct { std::vector<std::pair<uint64_t, uint64_t>> mods; std::vector<Piece> want; } const cases[] = {
    // Back to back, the last page partly used: one range.
    {{{0x1000, 0x1800}, {0x2000, 0x2100}, {0x3000, 0x3001}}, {{0x1000, 12}, {0x2000, 13}}},
    // A gap ends the range.
    {{{0x1000, 0x2000}, {0x5000, 0x6000}, {0x6000, 0x7001}}, {{0x1000, 12}, {0x5000, 12},
                                                             {0x6000, 13}}},
    // Out of order: each its own.
    {{{0x4000, 0x5000}, {0x2000, 0x3000}}, {{0x4000, 12}, {0x2000, 12}}},
    // A module inside the range before it starts a new one.
    {{{0x10000, 0x14000}, {0x12000, 0x13000}}, {{0x10000, 14}, {0x12000, 12}}},
    {{}, {}},
  };
  for (auto const &c : cases)
    {
      pieces.clear();
      Kiv::Boot_claim claim(record);
      for (auto const &m : c.mods)
        claim.add(m.first, m.second);
      // The last range could still grow with another module, so it is reported only here. With no
      // modules there is nothing to report.
      claim.flush();
      EXPECT_EQ(pieces, c.want) << c.mods.size();
    }
}

// A boot information with modules back to back in memory of the page
// allocator: each module's bytes are its command line's first letter.
struct Boot_info
{
  // build() stores pointers into these strings, so nothing may be added after it, and this object
  // must outlive the use of the command lines.
  std::vector<std::string> cmdlines;
  std::vector<uint64_t> kinds;
  std::vector<uint32_t> sizes;
  zvutil_zvmod_info *mbi = nullptr;
  zvutil_zvmod_mod *mods = nullptr;
  uintptr_t ram = 0;

  // A null command line is kept as a single zero character, so that build() can read a first
  // letter from each entry.
  void add(uint64_t kind, char const *cmdline, uint32_t size)
  {
    kinds.push_back(kind);
    cmdlines.push_back(cmdline ? cmdline : std::string(1, '\0'));
    sizes.push_back(size);
  }

  // mod_end is the exact end, while the next module starts at the next page boundary: 0x2345 bytes
  // take three pages, 0x3000.
  zvutil_zvmod_info const *build()
  {
    mbi = new zvutil_zvmod_info{};
    mods = new zvutil_zvmod_mod[kinds.size()]{};
    mbi->mods_addr = reinterpret_cast<uintptr_t>(mods);
    mbi->mods_count = unsigned(kinds.size());
    size_t total = 0;
    for (uint32_t s : sizes)
      total += (s + 0xfff) & ~0xfffU;
    ram = reinterpret_cast<uintptr_t>(Kiv::Page_alloc::instance().alloc(total, 0x1000));
    uintptr_t at = ram;
    for (size_t i = 0; i < kinds.size(); ++i)
      {
        mods[i].flags = kinds[i];
        mods[i].mod_start = at;
        mods[i].mod_end = at + sizes[i];
        memset(reinterpret_cast<void *>(at), cmdlines[i][0], sizes[i]);
        // Without a first letter the field stays zero from the array's initialization, which
        // stands for no command line.
        if (cmdlines[i][0])
          mods[i].cmdline = reinterpret_cast<uintptr_t>(cmdlines[i].c_str());
        at += (sizes[i] + 0xfff) & ~0xfffU;
      }
    return mbi;
  }
};

// The contents of a dataspace of the boot file system.
std::string contents(Kiv::Dataspace *d)
{
  // The cast of a null pointer gives null too, so a missing entry shows up as a failed comparison
  // and not as a crash.
  auto *c = dynamic_cast<Kiv::Dataspace_static *>(d);
  if (!c)
    return "(not static)";
  return std::string(reinterpret_cast<char const *>(c->start()), c->size());
}

// The local object of a name's entry, or null.
Kiv::Server_object *object(Kiv::Name_space const &ns, char const *name)
{
  Kiv::Entry const *e = ns.find(name, unsigned(strlen(name)));
  return e ? e->object() : nullptr;
}

// The root pager's claims: MR1 of each map request of RAM.
std::vector<uint32_t> claims()
{
  std::vector<uint32_t> r;
  for (auto const &c : Fake::calls)
    if (c.tag.label() == ZV_PROTO_TESSEL && c.sel == (uint32_t(ZV_BASE_PAGER_CAP) | ZV_SYSF_CALL))
      {
        EXPECT_EQ(c.mr[0], 0xffffff60U);
        r.push_back(c.mr[1]);
      }
  return r;
}

// The fake kernel, the object pool and a boot information to fill.
struct BootFsBuild : testing::Test
{
  Unit::Cap_kernel k;
  Boot_info bi;

  // The members are built before this body runs, so the fake kernel is in place when the pool is
  // asked for.
  BootFsBuild() { Kiv::Object_pool::instance(); }
};

// Modules 0 to 2 have kinds other than 0 and must get neither a line nor an entry. The payload is
// modules 3 to 7.
TEST_F(BootFsBuild, RomAndRwfs)
{
  bi.add(1, "zelkor -serial_esc", 0x3000);
  bi.add(2, "tessel0", 0x2000);
  bi.add(3, "kiv rom/hello-2.cfg", 0x5000);
  bi.add(0, "rom/orvu", 0x2345);
  bi.add(0, "vek", 0x1000);
  bi.add(0, "rom/cfg/hello-2.cfg :rw", 100);
  bi.add(0, "vek second", 10);          // the name is taken: no entry
  bi.add(0, nullptr, 1);                // no command line: the empty name
  zvutil_zvmod_info const *mbi = bi.build();
  auto *root = new Kiv::Name_space;

  std::string const out = Unit::output_of([&] { Kiv::init_boot_fs(*root, mbi); });

  auto *rom = dynamic_cast<Kiv::Name_space *>(object(*root, "rom"));
  auto *rwfs = dynamic_cast<Kiv::Name_space *>(object(*root, "rwfs"));
  ASSERT_TRUE(rom && rwfs);
  EXPECT_EQ(root->find("rom", 3)->flags(), 0xb00U);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl + 1 - at));
  // Two lines for the name spaces and one for each of the five payload modules, so module i has
  // lines[i - 1]. The loop below indexes by this and needs the count to be right.
  ASSERT_EQ(lines.size(), 7U) << out;
  char line[200];
  snprintf(line, sizeof(line), "KIV: rom name space cap -> [C:%x]\n", rom->obj_cap() & ~0xfffU);
  EXPECT_EQ(lines[0], line);
  snprintf(line, sizeof(line), "KIV: rwfs name space cap -> [C:%x]\n", rwfs->obj_cap() & ~0xfffU);
  EXPECT_EQ(lines[1], line);

  char const *const names[] = {"orvu", "vek", "hello-2.cfg", "vek", ""};
  std::vector<Kiv::Dataspace_static *> ds;
  for (unsigned i = 3; i < 8; ++i)
    {
      Kiv::Name_space *fs = i == 5 ? rwfs : rom;
      auto *d = dynamic_cast<Kiv::Dataspace_static *>(object(*fs, names[i - 3]));
      ASSERT_TRUE(d) << i;
      // The second "vek" still gets its line, but the lookup finds the first one's dataspace. A
      // null takes its place in ds, which keeps the indexes in step and skips the check of the
      // capability number.
      if (i == 6)
        {
          EXPECT_EQ(d, ds[1]) << "the first module keeps the name";
          d = nullptr;
        }
      ds.push_back(d);
      std::string const &l = lines[i - 1];
      snprintf(line, sizeof(line), "  BOOTFS: [%lx-%lx] [C:", (unsigned long)bi.mods[i].mod_start,
               (unsigned long)bi.mods[i].mod_end);
      EXPECT_EQ(l.substr(0, strlen(line)), line);
      // The search starts behind the prefix, since the address range has a closing bracket of its
      // own.
      EXPECT_EQ(l.substr(l.find(']', strlen(line))), std::string("] ") + names[i - 3] + "\n");
      if (d)
        {
          snprintf(line + strlen(line), sizeof(line) - strlen(line), "%x]", d->obj_cap() & ~0xfffU);
          EXPECT_EQ(l.substr(0, strlen(line)), line);
        }
    }

  EXPECT_EQ(contents(ds[0]), std::string(0x2345, 'r'));
  EXPECT_EQ(ds[0]->flags(), 0x105U);
  EXPECT_EQ(ds[2]->flags(), 7U);
  EXPECT_EQ(ds[4]->size(), 1U);
  EXPECT_EQ(rom->find("vek", 3)->flags(), 0xb00U);
  EXPECT_EQ(rwfs->find("hello-2.cfg", 11)->flags(), 0xb05U);
  // Read-only modules are counted in the page array, writable ones not.
  EXPECT_EQ(Kiv::Pages::ref_count(uintptr_t(bi.mods[3].mod_start) + 0x2000), 1U);
  // Module 5 is the one with ":rw". The page checked above is the third of module 3, which holds
  // only its last 0x345 bytes and is counted all the same.
  EXPECT_EQ(Kiv::Pages::ref_count(uintptr_t(bi.mods[5].mod_start)), 0U);

  // One line per module in boot order, the name's length before the name. A module whose name was
  // taken is listed as well, and the empty name gives "0:".
  EXPECT_EQ(contents(dynamic_cast<Kiv::Dataspace *>(object(*rom, ".dirinfo"))),
            "4:orvu\n3:vek\n3:vek\n0:\n");
  EXPECT_EQ(contents(dynamic_cast<Kiv::Dataspace *>(object(*rwfs, ".dirinfo"))),
            "11:hello-2.cfg\n");
  EXPECT_EQ(rom->find(".dirinfo", 8)->flags(), 0xf00U);

  // The modules lie back to back from the first payload module on: one
  // range in naturally aligned pieces.
  std::vector<uint32_t> want_claims;
  pieces.clear();
  // Module 7 has one byte, so its page ends at mod_start + 0xfff, the inclusive end split expects.
  Kiv::Boot_claim::split(bi.mods[3].mod_start, bi.mods[7].mod_start + 0xfff, record);
  // Address, order from bit 6 and the low bits 0x17 share one word: order 17 at 0x41100000 gives
  // 0x41100457.
  for (Piece const &p : pieces)
    want_claims.push_back(p.first | p.second << 6 | 0x17);
  EXPECT_EQ(claims(), want_claims);
  for (Fake::Call const &c : Fake::calls)
    {
      if (c.tag.label() == ZV_PROTO_TESSEL)
        {
          EXPECT_EQ(c.tag.words(), 2U);
        }
    }
}

// Each line has 31 characters: "27:", a name of 27 and the newline. 300 of them make 9300 bytes,
// which reach into a third page.
TEST_F(BootFsBuild, ListingGrowsByPages)
{
  std::string want;
  std::vector<std::string> names;
  for (unsigned i = 0; i < 300; ++i)
    {
      char n[40];
      snprintf(n, sizeof(n), "rom/module-with-a-long-name-%03u", i);
      names.push_back(n);
      want += std::to_string(strlen(n) - 4) + ":" + (n + 4) + "\n";
    }
  for (auto const &n : names)
    bi.add(0, n.c_str(), 16);
  auto *root = new Kiv::Name_space;
  Unit::output_of([&] { Kiv::init_boot_fs(*root, bi.build()); });
  auto *rom = dynamic_cast<Kiv::Name_space *>(object(*root, "rom"));
  ASSERT_TRUE(rom);
  // Guards the test's own premise: with shorter names the listing would no longer need more than
  // two pages.
  ASSERT_GT(want.size(), 8192U);
  EXPECT_EQ(contents(dynamic_cast<Kiv::Dataspace *>(object(*rom, ".dirinfo"))), want);
  auto *rwfs = dynamic_cast<Kiv::Name_space *>(object(*root, "rwfs"));
  ASSERT_TRUE(rwfs);
  EXPECT_EQ(rwfs->find(".dirinfo", 8), nullptr) << "no writable module, no listing";
}

TEST_F(BootFsBuild, OpenFile)
{
  bi.add(0, "rom/orvu", 0x1800);
  bi.add(0, "cfg :rw", 0x10);
  // The call without arguments takes the boot information from this global, so it must be set
  // first.
  Kiv::boot_info = reinterpret_cast<uintptr_t>(bi.build());
  Unit::output_of([] { Kiv::init_boot_fs(); });
  struct { char const *path; char first; } const cases[] = {
    {"rom/orvu", 'r'}, {"rwfs/cfg", 'c'}, {"rom/cfg", 0}, {"rom", 0}, {"rom/orvu/x", 0},
    {"log", 0},
  };
  // A null result counts as 0. Otherwise the first byte tells which module was opened, as build()
  // fills each with its command line's first letter.
  for (auto const &c : cases)
    {
      Kiv::Dataspace *d = Kiv::open_file(Kiv::Cstr{c.path, unsigned(strlen(c.path))});
      EXPECT_EQ(d ? contents(d)[0] : 0, c.first) << c.path;
    }
  // The mask is global, so it is put back for the tests that run later.
  uint32_t const mask = Kiv::debug_mask;
  Kiv::debug_mask = Kiv::Dbg::Fs;
  EXPECT_EQ(Unit::output_of([] { Kiv::open_file(Kiv::Cstr{"rom/orvu", 8}); }),
            "KIV[fs]: open file 'rom/orvu' from root name space\n");
  Kiv::debug_mask = mask;
}

}
