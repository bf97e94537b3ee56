#include "elf_exec.h"

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

// An ARM ELF file of size bytes: the header, the program headers right
// behind it (words in file order: type, offset, vaddr, paddr, filesz,
// memsz, flags, align), zeros elsewhere. Written field by field so that
// the test does not share the walker's idea of the layout. Also used by
// load_elf_test.cc.
std::vector<char> elf_file(uint32_t entry, std::vector<std::array<uint32_t, 8>> const &phdrs,
                           size_t size)
{
  std::vector<char> f(size);
  auto put = [&f](size_t at, uint32_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes && at + i < f.size(); ++i)
      f[at + i] = static_cast<char>(v >> (8 * i));
  };
  char const ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  for (unsigned i = 0; i < sizeof(ident); ++i)
    put(i, ident[i], 1);
  put(16, 2, 2);                                 // executable
  put(18, 40, 2);                                // ARM
  put(20, 1, 4);
  put(24, entry, 4);
  put(28, 52, 4);                                // program headers
  put(40, 52, 2);
  put(42, 32, 2);
  put(44, phdrs.size(), 2);
  for (size_t h = 0; h < phdrs.size(); ++h)
    for (unsigned w = 0; w < 8; ++w)
      put(52 + 32 * h + 4 * w, phdrs[h][w], 4);
  return f;
}

namespace {

struct Call
{
  unsigned long ofs, filesz, phys, virt, memsz, align, cls;
  bool operator==(Call const &) const = default;
};

std::ostream &operator<<(std::ostream &os, Call const &c)
{
  return os << std::hex << "{ofs " << c.ofs << " filesz " << c.filesz << " phys " << c.phys
            << " virt " << c.virt << " memsz " << c.memsz << " align " << c.align
            << " cls " << c.cls << "}";
}

struct Recorder
{
  Boot_modules::Module mod;
  std::vector<Call> calls;
  int answer = 0;                 // given from the second call on
};
static_assert(std::is_standard_layout_v<Recorder>);   // the walker sees &mod

int record(Boot_modules::Module *state, unsigned long ofs, unsigned long filesz,
           unsigned long phys, unsigned long virt, unsigned long memsz, unsigned long align,
           unsigned long cls)
{
  Recorder *r = reinterpret_cast<Recorder *>(state);
  r->calls.push_back({ofs, filesz, phys, virt, memsz, align, cls});
  return r->calls.size() > 1 ? r->answer : 0;
}

struct Walk
{
  int ret;
  std::string error;
  unsigned long entry;
  std::vector<Call> calls;
};

// Walks a copy of file that starts at an odd address, as modules may.
Walk walk(std::vector<char> const &file, int answer = 0)
{
  std::vector<char> buf(file.size() + 1);
  std::memcpy(buf.data() + 1, file.data(), file.size());
  Recorder r{{buf.data() + 1, buf.data() + buf.size(), "test"}, {}, answer};
  char const *error = "untouched";
  unsigned long entry = 0;
  int ret = exec_load_elf(record, &r.mod, &error, &entry);
  return {ret, error, entry, r.calls};
}

enum : uint32_t { Load = 1, Dynamic = 2, Note = 4, Kip = 0x10, Koptions = 0x11 };
enum : uint32_t { X = 1, W = 2, R = 4 };

TEST(ElfExec, ClassCodesPermissionsAndEntry)
{
  auto file = elf_file(0x8000, {
      {Load, 0x100, 0x8000, 0x40008000, 0x80, 0x200, R | X, 0x1000},
      {0, 0x7777, 1, 2, 3, 4, 7, 5},                         // null: skipped
      {Dynamic, 0x180, 0x9000, 0x40009000, 0x10, 0x10, R | W, 4},
      {Kip, 0x0, 0xa000, 0x4000a000, 0, 0x1000, R, 0x1000},
      {Koptions, 0x0, 0xb000, 0x4000b000, 0, 0xbc, W, 4},
      {Note, 0x190, 0, 0, 0x8, 0x8, X, 4},                  // any other type: class 0
      {Load, 0x198, 0xc000, 0x4000c000, 0x8, 0, R, 4},       // memsz 0: still passed on
    }, 0x200);
  Walk w = walk(file);
  EXPECT_EQ(w.ret, 0);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.entry, 0x8000u);
  std::vector<Call> const expect = {
    {0x100, 0x80, 0x40008000, 0x8000, 0x200, 0x1000, 0x300 | 1 | 4},
    {0x180, 0x10, 0x40009000, 0x9000, 0x10, 4, 0x10000 | 1 | 2},
    {0x0, 0, 0x4000a000, 0xa000, 0x1000, 0x1000, 0x100000 | 1},
    {0x0, 0, 0x4000b000, 0xb000, 0xbc, 4, 0x110000 | 2},
    {0x190, 0x8, 0, 0, 0x8, 4, 4},
    {0x198, 0x8, 0x4000c000, 0xc000, 0, 4, 0x300 | 1},
  };
  EXPECT_EQ(w.calls, expect);
}

TEST(ElfExec, FirstNonZeroAnswerEndsTheWalk)
{
  auto file = elf_file(0, {
      {Load, 0, 0, 0x1000, 0, 0x10, R, 4},
      {Load, 0, 0, 0x2000, 0, 0x10, R, 4},
      {Load, 0, 0, 0x3000, 0, 0x10, R, 4},
    }, 0x100);
  Walk w = walk(file, 7);
  EXPECT_EQ(w.ret, 7);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.calls.size(), 2u);
}

TEST(ElfExec, RefusesFilesItCannotWalk)
{
  using Edit = std::function<void(std::vector<char> &)>;
  auto set32 = [](std::vector<char> &f, size_t at, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i)
      f[at + i] = static_cast<char>(v >> (8 * i));
  };
  size_t const ph = 52;                          // the one program header
  struct { char const *what; Edit edit; char const *error; } const cases[] = {
    {"not ELF", [](auto &f) { f[3] = 'G'; }, "no ELF executable"},
    {"three bytes", [](auto &f) { f.resize(3); }, "no ELF executable"},
    {"64-bit", [](auto &f) { f[4] = 2; }, "wrong ELF architecture"},
    {"big-endian", [](auto &f) { f[5] = 2; }, "wrong ELF architecture"},
    {"x86", [](auto &f) { f[18] = 3; }, "wrong ELF architecture"},
    {"cut header", [](auto &f) { f.resize(40); }, "ELF header outside file"},
    {"small phentsize", [](auto &f) { f[42] = 16; }, "wrong ELF program header size"},
    {"table behind end", [&](auto &f) { set32(f, 28, 0x100); }, "ELF program headers outside file"},
    {"too many headers", [](auto &f) { f[44] = 7; }, "ELF program headers outside file"},
    {"table offset wraps", [&](auto &f) { set32(f, 28, 0xfffffff0); }, "ELF program headers outside file"},
    {"segment behind end", [&](auto &f) { set32(f, ph + 4, 0xc1); }, "ELF segment outside file"},
    {"segment too long", [&](auto &f) { set32(f, ph + 16, 0x81); }, "ELF segment outside file"},
    {"segment offset wraps", [&](auto &f) { set32(f, ph + 4, 0xffffffe0); }, "ELF segment outside file"},
    {"file above memory", [&](auto &f) { set32(f, ph + 16, 0x41); }, "ELF segment larger in file than in memory"},
  };
  for (auto const &c : cases)
    {
      // One load header of 0x40 file bytes at 0x80 in a file of 0x100 bytes.
      auto file = elf_file(0x1000, {{Load, 0x80, 0x1000, 0x1000, 0x40, 0x40, R, 4}}, 0x100);
      c.edit(file);
      Walk w = walk(file);
      EXPECT_EQ(w.ret, -1) << c.what;
      EXPECT_EQ(w.error, c.error) << c.what;
      EXPECT_TRUE(w.calls.empty()) << c.what;
    }
}

TEST(ElfExec, BoundsAreInclusiveOfTheLastByte)
{
  // A segment ending exactly at the end of the file is fine, and so is one
  // lying wholly behind it without file bytes.
  auto file = elf_file(0, {
      {Load, 0xc0, 0x1000, 0x1000, 0x40, 0x40, R, 4},
      {Load, 0x5000, 0x2000, 0x2000, 0, 0x40, R, 4},
    }, 0x100);
  Walk w = walk(file);
  EXPECT_EQ(w.ret, 0) << w.error;
  EXPECT_EQ(w.calls.size(), 2u);
}

}
