/*
 * Runs the allocator, its region map and the users built on it over 16 MB of host memory.
 * Fake_heap plays the board's mapping and Kip_fixture the info page, so a construction case is
 * little more than a list of descriptors. The first tests drive the region map and create_free_map
 * alone, Kmem_build checks the constructor, and the fixtures derived from it start with a full
 * heap. Warnings and kernel stops are compared as text, so a changed message breaks tests. The
 * fakes keep static state that SetUp must reset before an allocator is built.
 */
#include "kmem_alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_alloc.h"
#include "kernel_fakes.h"
#include "kip.h"
#include "kmem_slab.h"
#include "mem_region_map.h"
#include "pmem_window.h"
#include "proc.h"

namespace {

using Zv::Kip::Mem_desc;
using Region = Mem_region_map::Region;

enum : Address { MB = 1U << 20, Heap = 16 * MB };

Mem_desc conv(Address s, Address e) { return Mem_desc(s, e, Mem_desc::Conventional); }
Mem_desc resv(Address s, Address e) { return Mem_desc(s, e, Mem_desc::Reserved); }
Mem_desc kind(unsigned t, Address s, Address e)
{ return Mem_desc(s, e, static_cast<Mem_desc::Mem_type>(t)); }

// Ends the capture that CaptureStdout began, so the two must be called in pairs. The flush brings
// in text that printf still holds in its buffer.
std::string output()
{
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The message a kernel stop carries, or "" when f returned.
// The board's heap mapping, played on 16 MB of test memory.
struct Fake_heap
{
  struct Call
  {
    Address phys, size;
    // Lets EXPECT_EQ compare a whole list of calls, order included.
    bool operator==(Call const &) const = default;
  };

  static inline unsigned char *mem;
  static inline Address cursor;
  // Index, counted from 0, of the map call that is to fail; -1 lets them succeed as long as there
  // is room.
  static inline int fail_call;
  static inline std::vector<Call> calls;

  static Address base() { return reinterpret_cast<Address>(mem); }

  static void reset()
  {
    // Allocated once and reused by later tests. The 2 MB alignment lets tests check the natural
    // alignment of blocks, at most 128 KB, on the plain addresses.
    if (!mem)
      mem = static_cast<unsigned char *>(std::aligned_alloc(2 * MB, Heap));
    // A filler other than zero, so that a test for cleared memory cannot pass just because the
    // host's memory was zero.
    std::memset(mem, 0xa5, Heap);
    cursor = 0;
    fail_call = -1;
    calls.clear();
    Pmem_window::reset();
  }

  static Address map(Address phys, Address size)
  {
    // The call is recorded before it can fail, so a refused mapping still shows up in calls.
    int const n = calls.size();
    calls.push_back({phys, size});
    if (n == fail_call || size > Heap - cursor)
      return 0;
    // Addresses go out upwards in call order whatever the physical address is, so the piece mapped
    // first lies lowest in the heap.
    Address const v = base() + cursor;
    if (!Pmem_window::add(phys, v, size))
      return 0;
    cursor += size;
    return v;
  }
};

// A kernel info page with room for more descriptors than the real one has.
struct Kip_fixture
{
  alignas(4096) unsigned char page[8192] = {};
  Kip *kip = reinterpret_cast<Kip *>(page);
  // Number of descriptors the case supplied. What the allocator appends to the page therefore
  // starts at index n.
  unsigned n;

  explicit Kip_fixture(std::vector<Mem_desc> const &descs, unsigned slots = 64)
  : n(descs.size())
  {
    kip->mem_info = Zv::Kip::Mem_descs_offset << 16 | slots;
    // The slots behind these stay zero and count as free, which is where add_mem_desc puts its
    // entries.
    for (unsigned i = 0; i < n; ++i)
      kip->mem_descs()[i] = descs[i];
  }

  Mem_desc const &desc(unsigned i) { return kip->mem_descs()[i]; }
};

// Keeps the order of the map, so a comparison checks sorting as well as bounds. An empty map gives
// an empty string.
std::string regions_of(Mem_region_map const &m)
{
  std::string s;
  char buf[32];
  for (unsigned i = 0; i < m.length(); ++i)
    {
      std::snprintf(buf, sizeof(buf), "[%08x-%08x]", m[i].start, m[i].end);
      s += buf;
    }
  return s;
}

// ------------------------------------------------------------- region map

TEST(Kmem_region_map, AddAndSub)
{
  struct Op { char op; Address s, e; };
  // A range whose start equals its end counts as empty, although ends are inclusive. In the case
  // of head, tail, hole and whole, the first region 10-4f shrinks to 18-4f, then to 18-3f, is
  // split into 18-1f and 30-3f, and finally loses 18-1f.
  struct { char const *name; std::vector<Op> ops; char const *regions; } const cases[] = {
    {"empty ranges change nothing", {{'+', 0x10, 0x1f}, {'+', 0x30, 0x30}, {'-', 0x18, 0x18}},
     "[00000010-0000001f]"},
    {"touching ranges stay apart", {{'+', 0x10, 0x1f}, {'+', 0x20, 0x2f}},
     "[00000010-0000001f][00000020-0000002f]"},
    {"inserted in order", {{'+', 0x30, 0x3f}, {'+', 0x10, 0x1f}, {'+', 0x50, 0x5f}},
     "[00000010-0000001f][00000030-0000003f][00000050-0000005f]"},
    {"widened across what it reaches, one byte is enough",
     {{'+', 0x10, 0x1f}, {'+', 0x30, 0x3f}, {'+', 0x50, 0x5f}, {'+', 0x00, 0x30}},
     "[00000000-0000003f][00000050-0000005f]"},
    {"head, tail, hole, whole",
     {{'+', 0x10, 0x4f}, {'+', 0x60, 0x6f}, {'-', 0x00, 0x17}, {'-', 0x40, 0x5f},
      {'-', 0x20, 0x2f}, {'-', 0x18, 0x1f}},
     "[00000030-0000003f][00000060-0000006f]"},
    {"one range over several", {{'+', 0x10, 0x1f}, {'+', 0x30, 0x3f}, {'+', 0x50, 0x5f},
                                {'-', 0x18, 0x57}},
     "[00000010-00000017][00000058-0000005f]"},
  };
  for (auto const &c : cases)
    {
      Mem_region_map m;
      for (auto const &o : c.ops)
        EXPECT_TRUE(o.op == '+' ? m.add({o.s, o.e}) : m.sub({o.s, o.e})) << c.name;
      EXPECT_EQ(regions_of(m), c.regions) << c.name;
    }
}

TEST(Kmem_region_map, SixtyFourRegionsAtMost)
{
  Mem_region_map m;
  // Each region is 0x80 bytes long and they start 0x100 apart, so the gaps keep them from joining
  // and the map is exactly full.
  for (Address i = 0; i < 64; ++i)
    ASSERT_TRUE(m.add({i * 0x100, i * 0x100 + 0x7f}));
  std::string const full = regions_of(m);
  EXPECT_FALSE(m.add({0x10000, 0x100ff}));
  EXPECT_FALSE(m.sub({0x10, 0x1f}));        // a split needs one more
  // A refused operation must leave the map as it was, not half changed.
  EXPECT_EQ(regions_of(m), full);
  // Reaches from inside the first region to the first byte of the second, which makes one region
  // of 0 to 0x17f.
  EXPECT_TRUE(m.add({0x40, 0x100}));        // widening needs none; joins two
  EXPECT_EQ(m.length(), 63u);
  EXPECT_TRUE(m.sub({0x10, 0x1f}));         // now there is room to split
  EXPECT_EQ(m.length(), 64u);
}

// ------------------------------------------------------- free map from the KIP

struct Map_case
{
  char const *name;
  std::vector<Mem_desc> descs;
  char const *regions;
  // Conventional bytes after rounding but before reservations, so it can be more than the regions
  // add up to.
  Unsigned64 total;
};

TEST(Kmem_free_map, DescriptorsBecomeRegions)
{
  // In the first case the reserved page at 0x40210000 grows to the 2 MB from 0x40200000, yet the
  // total stays at 256 MB. Where ranges overlap they count twice: 2 + 2 + 2 + 8 MB make 14 MB,
  // while the joined regions hold 10 MB.
  Map_case const cases[] = {
    {"a reservation inside conventional memory splits it",
     {conv(0x40000000, 0x4fffffff), resv(0x40210000, 0x40210fff)},
     "[40000000-401fffff][40400000-4fffffff]", 0x10000000},
    {"conventional memory rounds inwards, reservations outwards",
     {conv(0x40100000, 0x40afffff), resv(0x40900000, 0x40900fff)},
     "[40200000-407fffff]", 8 * MB},
    {"less than 2 MB after rounding adds nothing",
     {conv(0x40100000, 0x402fffff)}, "", 0},
    {"kinds 5 to 13 are ignored",
     {conv(0x40000000, 0x40ffffff), kind(Mem_desc::Info, 0x40000000, 0x403fffff),
      kind(5, 0x40400000, 0x405fffff), kind(12, 0x40600000, 0x40ffffff)},
     "[40000000-40ffffff]", 16 * MB},
    {"dedicated, shared, boot loader and arch memory are taken out",
     {conv(0x40000000, 0x40ffffff), kind(Mem_desc::Dedicated, 0x40000000, 0x401fffff),
      kind(Mem_desc::Shared, 0x40400000, 0x405fffff),
      kind(Mem_desc::Bootloader, 0x40800000, 0x409fffff),
      kind(Mem_desc::Arch, 0x40c00000, 0x40dfffff)},
     "[40200000-403fffff][40600000-407fffff][40a00000-40bfffff][40e00000-40ffffff]", 16 * MB},
    {"a reservation takes only from memory added before it",
     {resv(0x40000000, 0x401fffff), conv(0x40000000, 0x40ffffff)},
     "[40000000-40ffffff]", 16 * MB},
    {"virtual descriptors are skipped",
     {Mem_desc(0, 0xffffffff, Mem_desc::Conventional, 0, true), conv(0x40000000, 0x401fffff),
      Mem_desc(0x40000000, 0x401fffff, Mem_desc::Reserved, 0, true)},
     "[40000000-401fffff]", 2 * MB},
    {"touching ranges stay apart, overlapping ones join",
     {conv(0x40000000, 0x401fffff), conv(0x40400000, 0x405fffff),
      conv(0x40800000, 0x409fffff), conv(0x40200000, 0x40afffff)},
     "[40000000-401fffff][40200000-409fffff]", 14 * MB},
    {"a reservation across regions",
     {conv(0x40000000, 0x401fffff), conv(0x40400000, 0x40bfffff),
      resv(0x40100000, 0x404fffff)},
     "[40600000-40bfffff]", 10 * MB},
    {"the top of the address space",
     {conv(0xffc00000, 0xffffffff), resv(0xfff00000, 0xffffffff)},
     "[ffc00000-ffdfffff]", 4 * MB},
  };
  for (auto const &c : cases)
    {
      Kip_fixture k(c.descs);
      Mem_region_map m;
      EXPECT_EQ(Kmem_alloc::create_free_map(k.kip, &m, 2 * MB), c.total) << c.name;
      EXPECT_EQ(regions_of(m), c.regions) << c.name;
    }
}

TEST(Kmem_free_map, EmptyAndInvertedDescriptorsAreCleared)
{
  // The end lies one byte below the start. Such a descriptor is set to Undefined in the page
  // itself, while the valid one next to it keeps its type.
  Kip_fixture k({Mem_desc(0x40200000, 0x401fffff, Mem_desc::Reserved),
                 conv(0x40000000, 0x403fffff)});
  Mem_region_map m;
  EXPECT_EQ(Kmem_alloc::create_free_map(k.kip, &m, 2 * MB), 4 * MB);
  EXPECT_EQ(regions_of(m), "[40000000-403fffff]");
  EXPECT_EQ(k.desc(0).type(), Mem_desc::Undefined);
  EXPECT_EQ(k.desc(1).type(), Mem_desc::Conventional);
}

TEST(Kmem_free_map, SixtyFifthRegionPanics)
{
  // Two ways to need a 65th region. In apart, 65 blocks of 2 MB lie 4 MB from each other and the
  // last add fails. In split, 64 regions fit, and the reservation cuts a hole in the middle of the
  // first, so sub fails.
  std::vector<Mem_desc> apart, split;
  for (Address i = 0; i < 65; ++i)
    apart.push_back(conv(0x40000000 + i * 4 * MB, 0x40000000 + i * 4 * MB + 2 * MB - 1));
  for (Address i = 0; i < 64; ++i)
    split.push_back(conv(0x40000000 + i * 8 * MB, 0x40000000 + i * 8 * MB + 6 * MB - 1));
  split.push_back(resv(0x40200000, 0x403fffff));
  for (auto const *descs : {&apart, &split})
    {
      // The 65 descriptors need more than the default 64 slots.
      Kip_fixture k(*descs, 80);
      Mem_region_map m;
      EXPECT_EQ(stop_message([&] { Kmem_alloc::create_free_map(k.kip, &m, 2 * MB); }),
                "Kmem_alloc::create_free_map(): memory map too small");
    }
}

// ----------------------------------------------------------- construction

struct Kmem_build : ::testing::Test
{
  std::unique_ptr<Kmem_alloc> a;

  void SetUp() override
  {
    Fake_heap::reset();
    // Starts from a known interrupt state, so that later tests can check that alloc and free
    // restore it.
    Proc::fake.psr = 0;
  }
  void TearDown() override
  {
    // The allocator dies with the fixture, so the global pointer must not outlive it.
    Kmem_alloc::_alloc = nullptr;
    Pmem_window::reset();
  }

  // Builds the allocator; answers what it printed.
  std::string build(Kip_fixture &k)
  {
    // When the constructor stops the kernel, output is not reached and the capture stays open. A
    // test that expects a stop must call output itself.
    testing::internal::CaptureStdout();
    a = std::make_unique<Kmem_alloc>(k.kip, Fake_heap::map, Fake_heap::base());
    return output();
  }

  // Memory handed over in aligned pieces must end up entirely in blocks of the largest order: 16
  // MB gives 128 blocks of 128 KB and none below.
  void expect_heap(unsigned long bytes)
  {
    EXPECT_EQ(a->buddy().avail(), bytes);
    for (unsigned o = 0; o < Buddy_alloc::Max_order; ++o)
      EXPECT_EQ(a->buddy().free_blocks(o), 0u) << "order " << o;
    EXPECT_EQ(a->buddy().free_blocks(Buddy_alloc::Max_order), bytes / Buddy_alloc::Max_size);
  }
};

char const insufficient[] =
  "\n\e[31mKERNEL\e[m: Warning: Kmem_alloc: cannot allocate sufficient kernel memory";

TEST_F(Kmem_build, TakesTheTopOfMemoryDownwards)
{
  struct Case
  {
    char const *name;
    // In the second case the reservation leaves 4 MB at the top, which is taken whole. The other
    // 12 MB come from the end of the region below, so they start at 0x47a00000 - 0xc00000 =
    // 0x46e00000.
    std::vector<Mem_desc> descs;
    std::vector<Fake_heap::Call> maps;
    std::vector<Mem_desc> reserved;    // appended to the KIP in this order
    unsigned long heap;
  } const cases[] = {
    {"one bank gives its top 16 MB", {conv(0x40000000, 0x4fffffff)},
     {{0x4f000000, 16 * MB}}, {resv(0x4f000000, 0x4fffffff)}, 16 * MB},
    {"the top region whole, then the top of the next",
     {conv(0x40000000, 0x47ffffff), resv(0x47a00000, 0x47bfffff)},
     {{0x47c00000, 4 * MB}, {0x46e00000, 12 * MB}},
     {resv(0x47c00000, 0x47ffffff), resv(0x46e00000, 0x479fffff)}, 16 * MB},
    {"less than 16 MB in all",
     {conv(0x40000000, 0x40ffffff), resv(0x40800000, 0x409fffff)},
     {{0x40a00000, 6 * MB}, {0x40000000, 8 * MB}},
     {resv(0x40a00000, 0x40ffffff), resv(0x40000000, 0x407fffff)}, 14 * MB},
  };
  for (auto const &c : cases)
    {
      SCOPED_TRACE(c.name);
      Fake_heap::reset();
      Kip_fixture k(c.descs);
      std::string const out = build(k);

      EXPECT_EQ(Fake_heap::calls, c.maps);
      for (unsigned i = 0; i < c.reserved.size(); ++i)
        {
          // Comparing the raw words covers the type and flags along with the addresses.
          EXPECT_EQ(k.desc(k.n + i).raw_low(), c.reserved[i].raw_low()) << i;
          EXPECT_EQ(k.desc(k.n + i).raw_high(), c.reserved[i].raw_high()) << i;
        }
      EXPECT_TRUE(k.desc(k.n + c.reserved.size()).is_free());
      // The highest memory has the lowest heap addresses.
      EXPECT_EQ(Pmem_window::phys_to_virt(c.maps[0].phys), Fake_heap::base());
      expect_heap(c.heap);
      // The warning must appear exactly when the heap is short of 16 MB.
      EXPECT_EQ(out.find(insufficient) != std::string::npos, c.heap < 16 * MB) << out;
    }
}

TEST_F(Kmem_build, MappingFailureKeepsWhatWasMapped)
{
  // The second piece fails, so the 4 MB mapped first are the whole heap.
  Fake_heap::fail_call = 1;
  Kip_fixture k({conv(0x40000000, 0x47ffffff), resv(0x47a00000, 0x47bfffff)});
  std::string const out = build(k);
  EXPECT_EQ(out, "\n\e[31mKERNEL\e[m: Warning: Kmem_alloc: cannot map heap memory "
                 "[46e00000; 479fffff]\n" + std::string(insufficient) + "\n");
  // Slots 0 and 1 are the case's own and slot 2 is the piece that was mapped, so slot 3 is the one
  // that failed. The low bits of the raw word carry the type.
  EXPECT_EQ(k.desc(3).raw_low(), 0x46e00002u);    // recorded before the mapping
  expect_heap(4 * MB);
}

TEST_F(Kmem_build, TooLittleMemoryPanics)
{
  // None of these holds a whole aligned 2 MB block. In the last, 0x40300000 rounds up to
  // 0x40400000 and the end rounds down to the same address, so nothing is left.
  std::vector<Mem_desc> const cases[] = {
    {},
    {conv(0x40100000, 0x402fffff)},
    {conv(0x40000000, 0x400fffff), conv(0x40300000, 0x404fffff)},
  };
  for (auto const &descs : cases)
    {
      Kip_fixture k(descs);
      EXPECT_EQ(stop_message([&] { build(k); }), "Kmem_alloc: No kernel memory available (0)\n");
      // Closes the capture that build left open when the stop cut it short.
      output();
    }
}

// Conventional memory that reservations take away entirely stops the
// kernel as plainly as none at all, before anything runs out of memory.
TEST_F(Kmem_build, ReservedAwayMemoryPanicsWithTheHeapItGot)
{
  // The 16 MB count as available in the first check, but the boot loader's range empties the map.
  // It is the check after the loop, on the heap really obtained, that stops the kernel.
  Kip_fixture k({conv(0x40000000, 0x40ffffff),
                 kind(Mem_desc::Bootloader, 0x40000000, 0x40ffffff)});
  EXPECT_EQ(stop_message([&] { build(k); }), "Kmem_alloc: No kernel memory available (0)\n");
  EXPECT_EQ(output(), "");
  EXPECT_TRUE(Fake_heap::calls.empty());
}

TEST_F(Kmem_build, DumpOfTheFullHeap)
{
  Kip_fixture k({conv(0x40000000, 0x4fffffff)});
  build(k);
  testing::internal::CaptureStdout();
  a->debug_dump();
  void *p = a->alloc(1024);
  a->debug_dump();
  std::string const out = output();

  // Taking 1 KB splits one 128 KB block and leaves a free block in each smaller order, hence the
  // single entry in the 1024 list of the second dump. Used memory is rounded up to whole KB. List
  // heads are matched loosely because their addresses differ from run to run.
  std::regex const full(
    "Buddy_alloc \\[1024,8\\]\n"
    "  \\[1024\\] \\S+\\(0\\) == 0K \\(0\\)\n"
    "(  \\[\\d+\\] \\S+\\(0\\) == 0K \\(0\\)\n){6}"
    "  \\[131072\\] 0x[0-9a-f]+\\(7\\)( -> 0x[0-9a-f]+\\(7\\)){5} \\.\\.\\. == 16384K \\(16777216\\)\n"
    "sum of available memory: 16384K \\(16777216\\)\n"
    "Used 0KB out of 16384KB of Kmem\n"
    "Buddy_alloc \\[1024,8\\]\n"
    "  \\[1024\\] 0x[0-9a-f]+\\(0\\) -> \\S+\\(0\\) == 1K \\(1024\\)\n"
    "(?:.*\n){7}"
    "sum of available memory: 16383K \\(16776192\\)\n"
    "Used 1KB out of 16384KB of Kmem\n");
  EXPECT_TRUE(std::regex_match(out, full)) << out;
  a->free(1024, p);
}

// ------------------------------------------------------- allocation, release

struct Kmem : Kmem_build
{
  void SetUp() override
  {
    Kmem_build::SetUp();
    // The page can go when SetUp returns, as the allocator reads it only in its constructor.
    Kip_fixture k({conv(0x40000000, 0x4fffffff)});
    build(k);
    // Needed by the slabs, Boot_alloc and the test hooks, which have no other way to this
    // allocator.
    Kmem_alloc::_alloc = a.get();
  }
};

TEST_F(Kmem, SizesTakeTheirRoundedBlocks)
{
  // A block size of 0 marks a request that must fail: 131073 is one byte more than the largest
  // block.
  struct { size_t size; unsigned long block; } const cases[] = {
    {8, 1024}, {1024, 1024}, {1025, 2048}, {4096, 4096}, {65537, 131072},
    {131072, 131072}, {131073, 0},
  };
  for (auto const &c : cases)
    {
      unsigned long const before = a->buddy().avail();
      testing::internal::CaptureStdout();
      void *p = a->alloc(c.size);
      std::string const out = output();
      // Checked before the two outcomes part, so a failed request must restore the interrupt state
      // as well.
      EXPECT_EQ(Proc::fake.psr, 0u) << c.size;
      if (!c.block)
        {
          EXPECT_EQ(p, nullptr);
          EXPECT_EQ(out, "\n\e[31mKERNEL\e[m: Warning: Out of memory requesting 0x20001 bytes!\n");
          continue;
        }
      ASSERT_NE(p, nullptr) << c.size;
      EXPECT_EQ(out, "");
      EXPECT_EQ(reinterpret_cast<Address>(p) % c.block, 0u) << c.size;
      EXPECT_EQ(before - a->buddy().avail(), c.block) << c.size;
      // free rounds the size just as alloc did, so it must be given a size that rounds to the same
      // block.
      a->free(c.size, p);
      EXPECT_EQ(a->buddy().avail(), before) << c.size;
    }
  EXPECT_EQ(Proc::fake.psr, 0u);
}

TEST_F(Kmem, SizesBelowEightStopTheKernel)
{
  // A valid block, so that the size is the only thing wrong with the call to free.
  void *p = a->alloc(8);
  EXPECT_EQ(stop_message([&] { a->alloc(7); }), "assertion: sz >= 8");
  EXPECT_EQ(stop_message([&] { a->free(4, p); }), "assertion: sz >= 8");
}

// Hooks run before the allocator gives up, in list order (newest first),
// with the lock free and interrupts as the caller had them.
struct Hooks
{
  static inline std::string trace;
  static inline std::vector<void *> held;
  static inline bool irqs_seen_off;

  static unsigned long give_one(unsigned level)
  {
    trace += "A" + std::to_string(level);
    // Collected over the calls, so a single one with interrupts off is enough to fail the test.
    irqs_seen_off |= Proc::irqs_disabled();
    if (held.empty())
      return 0;
    // Gives back a block of the largest size, so the second pass can serve any valid request. It
    // goes through the normal free, which needs the allocator's lock.
    Kmem_alloc::_alloc->free(131072, held.back());
    held.pop_back();
    return 131072;
  }

  static unsigned long none(unsigned level)
  {
    trace += "B" + std::to_string(level);
    irqs_seen_off |= Proc::irqs_disabled();
    return 0;
  }
};

TEST_F(Kmem, ReclaimHooksRunOnceBeforeGivingUp)
{
  // The list links these objects themselves and does not drop them, so nothing may allocate from
  // this allocator once they are gone.
  Kmem_alloc::Reaper ra{nullptr, Hooks::give_one}, rb{nullptr, Hooks::none};
  a->add_reaper(&ra);
  a->add_reaper(&rb);
  Hooks::trace.clear();
  Hooks::held.clear();
  Hooks::irqs_seen_off = false;
  // 128 blocks of 128 KB use up the 16 MB exactly, and no hook may run while there is still a
  // block.
  for (unsigned i = 0; i < 128; ++i)
    Hooks::held.push_back(a->alloc(131072));
  EXPECT_EQ(Hooks::trace, "");

  // The first pass finds nothing, B frees nothing, A gives back one block and the second pass
  // takes it, which makes 127 + 1 held blocks.
  Hooks::held.push_back(a->alloc(131072));
  ASSERT_EQ(Hooks::held.size(), 128u);          // one given back, then taken again
  EXPECT_EQ(Hooks::trace, "B1A1");

  // Forgets the blocks without freeing them: the heap stays full and A has nothing left to give,
  // so even 1 KB must fail after one round of hooks.
  Hooks::held.clear();
  Hooks::trace.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(a->alloc(1024), nullptr);
  EXPECT_EQ(output(), "\n\e[31mKERNEL\e[m: Warning: Out of memory requesting 0x400 bytes!\n");
  EXPECT_EQ(Hooks::trace, "B1A1");
  EXPECT_FALSE(Hooks::irqs_seen_off);
  EXPECT_EQ(Proc::fake.psr, 0u);
}

// ------------------------------------------------------------- Boot_alloc

struct Boot_alloc_test : Kmem
{
  Boot_alloc b;

  static Address addr(void *p) { return reinterpret_cast<Address>(p); }
};

TEST_F(Boot_alloc_test, BestFitFirstAmongEquals)
{
  char *x = static_cast<char *>(b.alloc(1000));   // new 1 KB block; 24 bytes left
  char *y = static_cast<char *>(b.alloc(2000));   // new 2 KB block; 48 left
  EXPECT_EQ(addr(x) % 1024, 0u);
  EXPECT_EQ(addr(y) % 2048, 0u);
  // A request of 20 uses 24 bytes. Both remainders, 24 and 48, could hold it, and the smaller one
  // is taken.
  EXPECT_EQ(b.alloc(20), x + 1000);               // the 24 fit best; nothing left
  EXPECT_EQ(b.alloc(20), y + 2000);               // 24 left at y + 2024
  char *z = static_cast<char *>(b.alloc(1000));   // new block; 24 left, listed first
  EXPECT_EQ(b.alloc(16), z + 1000);               // equal sizes: the first found
  EXPECT_EQ(b.alloc(16), y + 2024);
}

TEST_F(Boot_alloc_test, RemaindersStartOnEightBytesAndSmallOnesAreDropped)
{
  // 13 bytes end at 16 after rounding and the next piece at 24. The 992 bytes then end at 1016,
  // and the last 8 of the block are given up, so the following request needs a new block.
  char *p = static_cast<char *>(b.alloc(13));
  EXPECT_EQ(b.alloc(1), p + 16);
  EXPECT_EQ(b.alloc(992), p + 24);                // leaves 8 bytes: dropped
  void *q = b.alloc(8);
  EXPECT_NE(q, p + 1016);
  EXPECT_EQ(addr(q) % 1024, 0u);
}

TEST_F(Boot_alloc_test, PiecesAreZeroFilled)
{
  // The heap was filled with 0xa5, so the zeros can only come from Boot_alloc.
  unsigned char *p = static_cast<unsigned char *>(b.alloc(100));
  for (unsigned i = 0; i < 100; ++i)
    ASSERT_EQ(p[i], 0u) << i;
  unsigned char *big = static_cast<unsigned char *>(b.alloc(5000));   // an 8 KB block
  EXPECT_EQ(addr(big) % 8192, 0u);
  for (unsigned i = 0; i < 5000; ++i)
    ASSERT_EQ(big[i], 0u) << i;
}

TEST_F(Boot_alloc_test, NoBlockNoPiece)
{
  testing::internal::CaptureStdout();
  EXPECT_EQ(b.alloc(200000), nullptr);
  // The size in the message is 262144, not 200000: Boot_alloc rounds up to a power of two before
  // it asks the allocator.
  EXPECT_EQ(output(), "\n\e[31mKERNEL\e[m: Warning: Out of memory requesting 0x40000 bytes!\n");
}

TEST_F(Boot_alloc_test, FreeOnlyWarns)
{
  char *p = static_cast<char *>(b.alloc(64));
  std::memset(p, 0x5a, 64);
  testing::internal::CaptureStdout();
  b.free(p);
  char expect[160];
  std::snprintf(expect, sizeof(expect),
                "\n\e[31mKERNEL\e[m: Warning: Boot_alloc: trying to delete boot-time "
                "allocated object @ %p\n", static_cast<void *>(p));
  EXPECT_EQ(output(), expect);
  // The contents stay and the piece is not handed out again, so objects allocated at boot stay
  // usable after a free.
  EXPECT_EQ(p[63], 0x5a);
  EXPECT_NE(b.alloc(64), p);
}

// --------------------------------------------------------------- Kmem_slab

TEST_F(Kmem, SlabInitHooksTheCachesIntoReclaim)
{
  Kmem_slab::init();
  Kmem_slab *c = Kmem_slab::shared_32();
  EXPECT_STREQ(c->name(), "fixed size");
  EXPECT_EQ(c->elem_size(), 32u);
  EXPECT_EQ(c->slab_size(), 1024u);
  // 31 elements of 32 bytes take 992 of the 1024 bytes; the rest of the slab is not available for
  // elements.
  EXPECT_EQ(c->elem_num(), 31u);

  std::vector<void *> elems;
  // Fills exactly three slabs. After the frees two are kept empty and the third goes back, so the
  // heap is short of just 2 KB.
  for (unsigned i = 0; i < 3 * 31; ++i)
    elems.push_back(c->alloc());
  for (void *e : elems)
    {
      Address const off = reinterpret_cast<Address>(e) - Fake_heap::base();
      ASSERT_LT(off, Heap);
      ASSERT_EQ(off % 32, 0u);
      c->free(e);
    }
  ASSERT_EQ(c->num_empty(), 2u);
  EXPECT_EQ(a->buddy().avail(), Heap - 2 * 1024);

  // The retained slabs go back when the heap would run dry.
  std::vector<void *> all;
  testing::internal::CaptureStdout();
  // Runs until a request fails, which prints a warning, hence the capture. The full count of 16384
  // blocks can be reached only if the reaper returns the two kept slabs.
  while (void *p = a->alloc(1024))
    all.push_back(p);
  output();
  EXPECT_EQ(all.size(), Heap / 1024);
  EXPECT_EQ(c->num_empty(), 0u);
  for (void *p : all)
    a->free(1024, p);
}

TEST_F(Kmem, SlabBlocksComeFromTheAllocator)
{
  static Static_kmem_slab small, orphan;
  // A slab of 512 bytes is below the 1 KB minimum block, so the first alloc must stop instead of
  // taking a larger block unnoticed.
  small.init(16, 4, "small", 512, 512);
  orphan.init(16, 4, "orphan");
  EXPECT_EQ(stop_message([] { small.alloc(); }), "assertion: size >= Buddy_alloc::Min_size");
  // With no allocator set, the assertion in Kmem_alloc::allocator must stop the kernel before a
  // null pointer is used.
  Kmem_alloc::_alloc = nullptr;
  EXPECT_EQ(stop_message([] { orphan.alloc(); }), "assertion: _alloc");
  // A stop leaves alloc midway, so the interrupt state may not have been restored.
  Proc::fake.psr = 0;
}

}
