// The loader's decisions on fixture ELFs that the cross compiler built
// (test/fixtures): where each segment goes, whether it is mapped from the
// file or copied into fresh memory and with which rights, what the aux
// records change, an interpreter's relocated load, and the refusal of
// malformed files, with the texts the fatal path prints.

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zv/elf.h>
#include <zv/error_codes.h>
#include <zv/fpage.h>

#include "app_task.h"
#include "dataspace_static.h"
#include "elf_loader.h"
#include "kiv_app_model.h"
#include "region_map.h"
#include "runtime_error.h"
#include "startup.h"
#include "test_env.h"

namespace {

using Kiv::Region_map;

constexpr uint32_t R = ZV_FPAGE_RO, W = ZV_FPAGE_W, X = ZV_FPAGE_X;

std::vector<char> fixture(char const *name)
{
  std::ifstream f(std::string(KIV_FIXTURES "/") + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// A file as a static dataspace over page-aligned memory of its own.
struct File
{
  explicit File(std::vector<char> const &bytes)
  {
    size_t const size = (bytes.size() + 0xfff) & ~size_t(0xfff);
    mem = static_cast<char *>(aligned_alloc(0x1000, size ? size : 0x1000));
    memset(mem, 0, size);
    memcpy(mem, bytes.data(), bytes.size());
    ds = new Kiv::Dataspace_static(reinterpret_cast<uintptr_t>(mem), uint32_t(bytes.size()),
                                   ZV_FPAGE_RX, 12);
  }
  ~File()
  {
    delete ds;
    free(mem);
  }

  char *mem;
  Kiv::Dataspace_static *ds;
};

struct Region
{
  uint32_t start, end;
  bool from_file;                       // else a fresh dataspace
  uint64_t offset;
  unsigned rights;
  bool operator==(Region const &) const = default;
};

std::ostream &operator<<(std::ostream &os, Region const &r)
{
  return os << std::hex << "{" << r.start << "-" << r.end << (r.from_file ? " file " : " fresh ")
            << r.offset << " rights " << r.rights << "}";
}

struct Loader : testing::Test, Unit::Fake_kernel
{
  Loader()
  {
    Kiv::user_space_start = 0;
    Kiv::user_space_end = ~0U;
    app = new Kiv::App_task;
    model = new Kiv::Kiv_app_model(app, Kiv::Cstr{"rom/vek", 7}, Kiv::Cstr{"", 0});
    model->open_file = [](Kiv::Cstr path) -> Kiv::Dataspace * {
      opened = std::string(path.p, path.length());
      return interp ? interp->ds : nullptr;
    };
  }
  ~Loader()
  {
    delete model;
    delete app;
    interp = nullptr;
  }

  // The regions of the program's region map; those of dataspaces other
  // than file are fresh ones.
  std::vector<Region> regions(File const &file) const
  {
    std::vector<Region> r;
    app->region_map()->regions().for_each([&](Region_map::Node const *n) {
      r.push_back({n->start, n->end, n->dataspace() == file.ds, n->offset,
                   n->flags & Region_map::F_rights});
    });
    return r;
  }

  Kiv::Dataspace *region_ds(uint32_t addr) const
  {
    Kiv::Dataspace *d = nullptr;
    app->region_map()->regions().for_each([&](Region_map::Node const *n) {
      if (n->start <= addr && addr <= n->end)
        d = n->dataspace();
    });
    return d;
  }

  bool area_at(uint32_t start, uint32_t end) const
  {
    bool found = false;
    app->region_map()->areas().for_each([&](Region_map::Node const *n) {
      found = found || (n->start == start && n->end == end);
    });
    return found;
  }

  // As the loader's start does: the aux records, then the segments.
  void load(File const &f)
  {
    Kiv::Elf_loader::read_aux_info(*model, f.ds);
    Kiv::Elf_loader::load_elf(*model, f.ds, nullptr, false);
  }

  Kiv::App_task *app;
  Kiv::Kiv_app_model *model;
  static inline File *interp = nullptr;
  static inline std::string opened;
};

TEST_F(Loader, StaticProgramAtItsOwnAddresses)
{
  File const f(fixture("static.elf"));
  load(f);
  // Text and read-only data from the file; data and zero-filled data in
  // fresh memory over their pages.
  std::vector<Region> const want = {
    {0x10000, 0x10fff, true, 0, R | X},
    {0x11000, 0x13fff, false, 0, R | W},
  };
  EXPECT_EQ(regions(f), want);
  Kiv::Prog_start_info const &i = model->info;
  EXPECT_EQ(i.start, 0x100b4U);
  EXPECT_FALSE(i.has_entry);
  EXPECT_FALSE(i.has_phdrs);
  // No aux records: the defaults.
  EXPECT_EQ(i.stack, 0x80000000U);
  EXPECT_EQ(i.stack_size, 0x8000U);
  EXPECT_EQ(i.kip, 0xaffff000U);

  // The copy holds the file's bytes of its first page up to the end of the
  // data, and zeros behind them.
  Kiv::Dataspace *d = region_ds(0x11000);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 0x3000U);
  uintptr_t a;
  size_t avail;
  ASSERT_EQ(d->address(0, Kiv::Dataspace::F_r, &a, &avail), 0);
  auto const *page = reinterpret_cast<unsigned char const *>(a);
  EXPECT_EQ(memcmp(page, f.mem, 0xcc), 0);
  uint32_t word;
  memcpy(&word, page + 0xc4, 4);
  EXPECT_EQ(word, 0x22222222U);
  for (uint32_t off = 0xcc; off < 0x3000; off += 0x1000 - (off & 0xfff))
    {
      ASSERT_EQ(d->address(off, Kiv::Dataspace::F_r, &a, &avail), 0);
      auto const *p = reinterpret_cast<unsigned char const *>(a);
      EXPECT_TRUE(std::all_of(p, p + avail, [](unsigned char c) { return c == 0; })) << off;
    }
}

TEST_F(Loader, AuxRecordsPlaceStackAndKipAndReserveAnArea)
{
  File const f(fixture("aux.elf"));
  load(f);
  Kiv::Prog_start_info const &i = model->info;
  EXPECT_EQ(i.stack, 0x90000000U);
  EXPECT_EQ(i.stack_size, 0x10000U);
  EXPECT_EQ(i.stack_top(), 0x90010000U);
  EXPECT_EQ(i.kip, 0xbfff0000U);
  EXPECT_TRUE(area_at(0x70000000, 0x7000ffff));
}

TEST_F(Loader, InterpreterRelocatedAboveItsBase)
{
  File const prog(fixture("interp.elf"));
  File pie(fixture("pie.elf"));
  interp = &pie;
  Kiv::debug_mask = Kiv::Dbg::Loader;
  std::string const out = Unit::output_of([&] { load(prog); });
  Kiv::debug_mask = 3;
  EXPECT_EQ(opened, "rom/libld-zv.so");
  EXPECT_NE(out.find("KIV[ldr]:   dynamically linked executable, load interpreter "
                     "'rom/libld-zv.so'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("KIV[ldr]:   relocate PIC/PIE binary\n"
                     "KIV[ldr]:    all PHDRs: [0x0-0x4000]\n"
                     "KIV[ldr]:    relocate to 0x400000\n"), std::string::npos) << out;

  // The interpreter at its base in an area of its own, the program at its
  // addresses; the thread starts in the interpreter.
  Kiv::Prog_start_info const &i = model->info;
  EXPECT_EQ(i.start, 0x400094U);
  EXPECT_TRUE(i.has_entry);
  EXPECT_EQ(i.entry, 0x100c4U);
  EXPECT_EQ(i.interp_base, 0x400000U);
  EXPECT_TRUE(i.has_phdrs);
  EXPECT_EQ(i.phdrs, 0x10034U);
  EXPECT_EQ(i.phnum, 4U);
  EXPECT_TRUE(area_at(0x400000, 0x403fff));
  std::vector<Region> const want = {
    {0x10000, 0x10fff, true, 0, R | X},
    {0x11000, 0x13fff, false, 0, R | W},
    {0x400000, 0x400fff, false, 0, R | X},
    {0x401000, 0x403fff, false, 0, R | W},
  };
  auto got = regions(prog);
  EXPECT_EQ(got, want);
  EXPECT_EQ(region_ds(0x400000), pie.ds);
}

TEST_F(Loader, InterpreterAreaSearchedInTwoMegabyteSteps)
{
  uint32_t at = 0x400000;
  ASSERT_EQ(app->region_map()->reserve_area(&at, 0x1000, 0, 0), 0);
  File const prog(fixture("interp.elf"));
  File pie(fixture("pie.elf"));
  interp = &pie;
  load(prog);
  EXPECT_EQ(model->info.interp_base, 0x600000U);
  EXPECT_EQ(model->info.start, 0x600094U);
}

TEST_F(Loader, MissingInterpreterIsTheOpenersError)
{
  File const prog(fixture("interp.elf"));
  model->open_file = [](Kiv::Cstr) -> Kiv::Dataspace * {
    Zv::throw_error(-ZV_ENOENT, "rom/libld-zv.so");
  };
  try
    {
      load(prog);
      FAIL() << "loaded without its interpreter";
    }
  catch (Zv::Runtime_error const &e)
    {
      EXPECT_EQ(e.err_no(), -ZV_ENOENT);
    }
}

// A little-endian word or half word written into a copy of a fixture.
struct Patch
{
  size_t at;
  uint32_t value;
  unsigned bytes;
};

constexpr size_t Phdr0 = 52, Phdr1 = 52 + 32, Phdr2 = 52 + 64;
enum : size_t { P_offset = 4, P_filesz = 16, P_memsz = 20, P_flags = 24 };

TEST_F(Loader, MalformedFilesAreRefused)
{
  struct
  {
    char const *what, *file;
    std::vector<Patch> patches;
    size_t truncate;                    // 0: the whole file
    long code;
    char const *text;
  } const cases[] = {
    {"no magic", "static.elf", {{1, 'X', 1}}, 0, -ZV_EINVAL, "not an ELF binary"},
    {"64-bit class", "static.elf", {{4, 2, 1}}, 0, -ZV_EINVAL, "not an ELF binary"},
    {"big endian", "static.elf", {{5, 2, 1}}, 0, -ZV_EINVAL, "not an ELF binary"},
    {"another machine", "static.elf", {{18, 3, 2}}, 0, -ZV_EINVAL, "not an ELF binary"},
    {"shorter than its header", "static.elf", {}, 40, -ZV_EINVAL, "not an ELF binary"},
    {"headers behind the end", "static.elf", {{28, 0x10000, 4}}, 0, -ZV_EINVAL,
     "ELF program headers outside the file"},
    {"too many headers", "static.elf", {{44, 0xffff, 2}}, 0, -ZV_EINVAL,
     "ELF program headers outside the file"},
    {"odd header size", "static.elf", {{42, 40, 2}}, 0, -ZV_EINVAL, "malformed elf file"},
    {"segment behind the end", "static.elf", {{Phdr1 + P_offset, 0x100c0, 4}}, 0, -ZV_EINVAL,
     "ELF program header outside the file"},
    {"segment longer than the file", "static.elf", {{Phdr0 + P_filesz, 0xffffff00, 4}}, 0,
     -ZV_EINVAL, "ELF program header outside the file"},
    {"aux records behind the end", "aux.elf", {{Phdr2 + P_offset, 0xfffffff0, 4}}, 0,
     -ZV_EINVAL, "ELF program header outside the file"},
    {"offset and paddr apart", "mismatch.elf", {}, 0, -ZV_EINVAL, "malformed elf file"},
  };
  for (auto const &c : cases)
    {
      std::vector<char> bytes = fixture(c.file);
      for (Patch const &p : c.patches)
        for (unsigned b = 0; b < p.bytes; ++b)
          bytes[p.at + b] = char(p.value >> (8 * b));
      if (c.truncate)
        bytes.resize(c.truncate);
      File const f(bytes);
      try
        {
          load(f);
          ADD_FAILURE() << c.what << ": loaded";
        }
      catch (Zv::Runtime_error const &e)
        {
          EXPECT_EQ(e.err_no(), c.code) << c.what;
          EXPECT_STREQ(e.extra_str(), c.text) << c.what;
        }
    }
}

// The aux records of aux.elf begin at the header's file offset; the first
// record's length word is the second word there.
TEST_F(Loader, AuxRecordsThatDoNotAdvanceAreRefused)
{
  std::vector<char> const base = fixture("aux.elf");
  uint32_t aux;
  memcpy(&aux, &base[Phdr2 + P_offset], 4);
  struct { char const *what; uint32_t type, length; long code; } const cases[] = {
    {"length 0", 3, 0, -ZV_EINVAL},
    {"length 4", 3, 4, -ZV_EINVAL},
    {"no room for its data", 3, 8, -ZV_EINVAL},
    {"an area without its end", 1, 12, -ZV_EINVAL},
    // Beyond the header's bytes: the walk ends there, with the defaults.
    {"longer than the header", 3, 0x1000, 0},
  };
  for (auto const &c : cases)
    {
      std::vector<char> bytes = base;
      memcpy(&bytes[aux], &c.type, 4);
      memcpy(&bytes[aux + 4], &c.length, 4);
      File const f(bytes);
      model->info = Kiv::Prog_start_info();
      long code = 0;
      try { Kiv::Elf_loader::read_aux_info(*model, f.ds); }
      catch (Zv::Runtime_error const &e)
        {
          code = e.err_no();
          EXPECT_STREQ(e.extra_str(), "malformed ELF aux record") << c.what;
        }
      EXPECT_EQ(code, c.code) << c.what;
      EXPECT_TRUE(code || model->info.stack == 0x80000000U) << c.what;
    }
}

// A read-only segment with zero-filled memory behind its file bytes, and
// a writable one without any, are both copied.
TEST_F(Loader, SegmentsCopiedUnlessReadOnlyAndWhole)
{
  std::vector<char> bytes = fixture("static.elf");
  uint32_t const memsz = 0x800, flags = Zv::PF_R | Zv::PF_W;
  memcpy(&bytes[Phdr0 + P_memsz], &memsz, 4);
  File const grown(bytes);
  load(grown);
  EXPECT_EQ(regions(grown)[0], (Region{0x10000, 0x10fff, false, 0, R | X}));

  delete model;
  delete app;
  app = new Kiv::App_task;
  model = new Kiv::Kiv_app_model(app, Kiv::Cstr{"rom/vek", 7}, Kiv::Cstr{"", 0});
  bytes = fixture("static.elf");
  memcpy(&bytes[Phdr0 + P_flags], &flags, 4);
  File const writable(bytes);
  load(writable);
  EXPECT_EQ(regions(writable)[0], (Region{0x10000, 0x10fff, false, 0, R | W}));
}

}
