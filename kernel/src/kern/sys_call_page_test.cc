#include "sys_call_page.h"

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "kmem_alloc.h"
#include "mem_space.h"
#include "mem_unit.h"

namespace {

// The words of the page as the user ABI fixes them. The barrier stub at
// 0xf40 (dmb sy; bx lr) is checked by its words alone: what it orders
// cannot be seen on a host that orders memory more strongly than the board.
struct Words
{
  Mword offset;
  std::vector<Mword> words;
};

Words const abi[] = {
  {0xf00, {0xee1d0f50, 0xe1a0f00e}},
  {0xf40, {0xf57ff05f, 0xe12fff1e}},
  {0xf80, {0xe92d4010, 0xee1d4f50, 0xe5840004, 0xe3a02010, 0xe5842000, 0xe3a03000,
           0xe3e020fc, 0xe3c22c07, 0xe59f0008, 0xe1a0e00f, 0xe3e0f00b, 0xe8bd8010,
           0xfff40002}},
};

std::vector<Mword> expected_page()
{
  std::vector<Mword> p(1024, 0xe1400070);
  for (Words const &w : abi)
    for (unsigned i = 0; i < w.words.size(); ++i)
      p[w.offset / 4 + i] = w.words[i];
  return p;
}

TEST(Sys_call_page, WordsOfThePage)
{
  std::vector<Mword> page(1024, 0);
  Sys_call_page::fill(page.data());
  std::vector<Mword> const want = expected_page();
  for (unsigned i = 0; i < 1024; ++i)
    EXPECT_EQ(page[i], want[i]) << "offset 0x" << std::hex << i * 4;
}

// The user-mode stubs, run in this process from an executable copy.
struct Executable_page
{
  void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ~Executable_page() { munmap(p, 4096); }
  char *at(Mword off) { return static_cast<char *>(p) + off; }
};

Mword read_tpidrurw()
{
  Mword v;
  asm volatile("mrc p15, 0, %0, c13, c0, 2" : "=r"(v));
  return v;
}

void write_tpidrurw(Mword v)
{ asm volatile("mcr p15, 0, %0, c13, c0, 2" : : "r"(v) : "memory"); }

TEST(Sys_call_page, UtcbStubReadsTheThreadRegister)
{
  Executable_page page;
  ASSERT_NE(page.p, MAP_FAILED);
  Sys_call_page::fill(static_cast<Mword *>(page.p));
  __builtin___clear_cache(page.at(0), page.at(4096));

  Mword const saved = read_tpidrurw();
  write_tpidrurw(0x5a5a1234);
  // ARM code at even addresses: the calls switch from Thumb and back.
  auto utcb = reinterpret_cast<Mword (*)()>(page.at(Sys_call_page::Utcb_stub));
  EXPECT_EQ(utcb(), 0x5a5a1234u);
  write_tpidrurw(0xfffff000);
  EXPECT_EQ(utcb(), 0xfffff000u);
  write_tpidrurw(saved);
}

TEST(Sys_call_page, SetupCleansCachesAndHandsThePageOn)
{
  alignas(4096) static Mword block[1024];
  Mem_unit::ops.clear();
  Sys_call_page::setup(block);
  EXPECT_EQ(std::vector<Mword>(block, block + 1024), expected_page());
  ASSERT_EQ(Mem_unit::ops.size(), 2u);
  EXPECT_EQ(Mem_unit::ops[0].what, "clean_inv_setway");
  EXPECT_EQ(Mem_unit::ops[1].what, "icache_inv_all");

  try
    {
      Sys_call_page::setup(nullptr);
      ADD_FAILURE() << "no panic";
    }
  catch (Kernel_stop const &e)
    {
      EXPECT_STREQ(e.what(), "Can't allocate system-call page.");
    }

  Kmem_alloc *const saved = Kmem_alloc::_alloc;
  Kmem_alloc::_alloc = nullptr;
  try
    {
      Sys_call_page::init();
      ADD_FAILURE() << "no assertion";
    }
  catch (Kernel_stop const &e)
    {
      EXPECT_STREQ(e.what(), "assertion: _alloc");
    }
  Kmem_alloc::_alloc = saved;
}

// The kernel library page's routines, called where the kernel has them.
typedef Mword Add(Mword *, Mword);
typedef Mword Cas(Mword *, Mword, Mword);
typedef Mword Xchg(Mword *, Mword);

template<typename F>
F *routine(Mword offset)
{ return reinterpret_cast<F *>(const_cast<char *>(kernel_lib_page) + offset); }

TEST(Kernel_lib_page, AtomicRoutines)
{
  EXPECT_EQ(reinterpret_cast<Address>(kernel_lib_page) % 4096, 0u);

  Mword w = 40;
  EXPECT_EQ(routine<Add>(0x000)(&w, 2), 42u);
  EXPECT_EQ(w, 42u);
  EXPECT_EQ(routine<Add>(0x000)(&w, Mword(-43)), Mword(-1));

  w = 7;
  EXPECT_EQ(routine<Cas>(0x100)(&w, 8, 9), 0u);         // differs: unchanged
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(routine<Cas>(0x100)(&w, 7, 9), 1u);
  EXPECT_EQ(w, 9u);

  EXPECT_EQ(routine<Xchg>(0x200)(&w, 0xabcd), 9u);
  EXPECT_EQ(w, 0xabcdu);
}

}
