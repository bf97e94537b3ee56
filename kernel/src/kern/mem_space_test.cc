/*
 * Runs Mem_space against fakes and checks it from two sides: the raw table entries it leaves in
 * memory, and the list of TLB flushes and VTTBR loads recorded in Mem_space_fake::ops. Table
 * memory comes from Fake_phys, which can run dry or run a hook in the middle of an allocation. The
 * fixture resets both fakes before each of its tests and restores the table memory afterwards, but
 * VMID generations live in static state and carry over. A space must go through make_current()
 * before its changes are expected to flush anything, so most flush tests begin with run(). The
 * page-size tests at the end need neither the fixture nor table memory.
 */
#include "mem_space.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "mem_space_fake.h"
#include "per_cpu_data.h"
#include "proc.h"
#include "ram_quota.h"
#include "sys_call_page.h"

namespace {

using Lpae::Pte;
using A = Page_attr;
using S = Mem_space;

// Table memory of the tests: a pool of pages at fake physical addresses
// and a pool of first-level tables. Other kernel memory has physical =
// virtual.
struct Fake_phys
{
  // The pool answers as 0x80000000 to 0x8003ffff and the first-level tables start at 0x90000000.
  // These differ from the real pointers, so code that mixes up physical and virtual table
  // addresses fails here.
  enum : Address { Pages = 64, Dirs = 8, Page_base = 0x80000000, Dir_base = 0x90000000 };

  // Allocated at the first reset() and then reused by later tests; it is not freed.
  static inline unsigned char *pool;
  // Four 8-byte entries make the 32 bytes of one first-level table, and the alignment matches that
  // size as alloc_dir promises.
  alignas(32) static inline Pte dirs[Dirs][4];
  static inline bool page_used[Pages], dir_used[Dirs];
  static inline int allocs_left;     // -1: no limit
  static inline unsigned live_pages;
  // Runs once at the next table allocation, as another CPU would.
  static inline std::function<void()> on_alloc;

  // Puts both pools back to "nothing in use". Pages still marked live by an earlier test are
  // simply forgotten.
  static void reset()
  {
    if (!pool)
      pool = static_cast<unsigned char *>(std::aligned_alloc(4096, Pages * 4096));
    std::memset(pool, 0xa5, Pages * 4096);   // tables must be cleared by the space
    std::memset(dirs, 0xa5, sizeof(dirs));
    std::memset(page_used, 0, sizeof(page_used));
    std::memset(dir_used, 0, sizeof(dir_used));
    allocs_left = -1;
    live_pages = 0;
    on_alloc = nullptr;
  }

  // Hands out the lowest free page. Null comes either from the allocs_left limit or from a full
  // pool, and the space must treat both alike.
  static void *alloc_table()
  {
    if (allocs_left == 0)
      return nullptr;
    if (allocs_left > 0)
      --allocs_left;
    // The hook is cleared before it runs, so it can call alloc_table() itself without starting
    // again. It runs before our page is picked, so a page it takes has the lower index.
    if (auto f = std::exchange(on_alloc, nullptr))
      f();
    for (unsigned i = 0; i < Pages; ++i)
      if (!page_used[i])
        {
          page_used[i] = true;
          ++live_pages;
          return pool + i * 4096;
        }
    return nullptr;
  }

  static void free_table(void *t)
  {
    // A pointer below the pool wraps to a huge offset and fails the range check. That check stands
    // before the page_used lookup, so the index stays inside the array.
    Address off = static_cast<unsigned char *>(t) - pool;
    if (off % 4096 || off / 4096 >= Pages || !page_used[off / 4096])
      throw Kernel_stop("free of a page that is not a live table");
    page_used[off / 4096] = false;
    --live_pages;
  }

  // Does not look at allocs_left: a test can stop table pages while first-level tables stay
  // available.
  static void *alloc_dir()
  {
    for (unsigned i = 0; i < Dirs; ++i)
      if (!dir_used[i])
        {
          dir_used[i] = true;
          return dirs[i];
        }
    return nullptr;
  }

  static void free_dir(void *d)
  {
    // The difference counts whole tables of four entries. A pointer before the array wraps to a
    // large unsigned number and is caught by the i >= Dirs test.
    unsigned i = static_cast<Pte(*)[4]>(d) - dirs;
    if (i >= Dirs || !dir_used[i])
      throw Kernel_stop("free of a dir that is not live");
    dir_used[i] = false;
  }

  static unsigned live_dirs()
  {
    unsigned n = 0;
    for (bool u : dir_used)
      n += u;
    return n;
  }

  // Translates pool pages only. A first-level table or a mapped page address gives
  // Invalid_address; walks begin at the virtual dir() pointer and need no translation for level 1.
  static Address phys_to_virt(Address p)
  {
    if (p >= Page_base && p - Page_base < Pages * 4096)
      return reinterpret_cast<Address>(pool) + (p - Page_base);
    return Invalid_address;
  }

  // Examples: pool + 0x2010 becomes 0x80002010, and dirs[1] becomes 0x90000020. Everything else
  // maps to itself, which is why KernelUserPages can compare entries with plain pointers.
  static Address virt_to_phys(Address v)
  {
    Address const pa = reinterpret_cast<Address>(pool);
    Address const da = reinterpret_cast<Address>(dirs);
    if (v >= pa && v - pa < Pages * 4096)
      return Page_base + (v - pa);
    if (v >= da && v - da < sizeof(dirs))
      return Dir_base + (v - da);
    return v;
  }

  // The order must follow the fields of Table_mem. The two allocators share one type, as do the
  // two translations, so a swap would compile.
  static constexpr S::Table_mem mem = {alloc_table, free_table, alloc_dir, free_dir,
                                      phys_to_virt, virt_to_phys};
};

// The limit is in bytes: a first-level table costs 32 and each further table 4096.
struct Test_quota : Ram_quota
{
  explicit Test_quota(Mword limit) : Ram_quota(nullptr, limit) {}
};

struct Mem_spaces : ::testing::Test
{
  // 1 MB is room for more tables than the 64 pages of the pool, so this quota is not what runs
  // out; tests of a quota failure make a tight one.
  Test_quota quota{1 << 20};
  // Read while the fixture is constructed, before SetUp() replaces the static pointer.
  S::Table_mem const *saved = S::table_mem();

  void SetUp() override
  {
    Fake_phys::reset();
    S::set_table_mem(&Fake_phys::mem);
    Mem_space_fake::reset();
    // Interrupts count as disabled from here on, which make_current() asserts.
    Proc::fake.psr = Proc::Psr_if;
    // CPU 0 gets a fresh per-CPU area. make_current(0) keeps the VMID words and the current space
    // there.
    Per_cpu_data::reset_offsets();
    Per_cpu_data::alloc(0);
  }
  void TearDown() override { S::set_table_mem(saved); }

  // The slot where the walk stops, for checks on raw bits. It can stop above the wanted level when
  // no table is linked below: asking for level 3 where a 2 MB block was removed gives the empty
  // level-2 slot.
  static Pte *entry(S &s, Address va, unsigned level)
  { return Lpae_table::walk(s.dir(), va, level, Fake_phys::phys_to_virt).e; }

  // The space's VTTBR value, once it has a VMID.
  static Unsigned64 vttbr(S &s)
  { return s.dir_phys() | Unsigned64(Vmid_alloc::vmid(s.vmid_word())) << 48; }

  static unsigned count(char const *what)
  {
    unsigned n = 0;
    for (auto const &op : Mem_space_fake::ops)
      n += op.what == what;
    return n;
  }

  // A space that has run, so that its TLB entries get flushed.
  static void run(S &s)
  {
    // Gives the space a VMID. The VTTBR load, and a guest flush if one was due, are then dropped
    // from the list so that a test sees its own operations only.
    s.make_current(0);
    Mem_space_fake::ops.clear();
  }
};

// An unbuilt space must answer lookups instead of following a null table, and alloc_dir() must
// charge and clear what it gets.
TEST_F(Mem_spaces, FirstLevelTableIsChargedAndCleared)
{
  S s(&quota);
  EXPECT_EQ(s.dir(), nullptr);
  EXPECT_EQ(s.virt_to_phys(0x1000), Invalid_address);
  unsigned order = 0;
  EXPECT_FALSE(s.v_lookup(0x10, nullptr, &order, nullptr));
  // With no table at all the walk counts as stopped at level 1, where an entry spans 1 GB.
  EXPECT_EQ(order, 30u);

  ASSERT_TRUE(s.alloc_dir());
  EXPECT_EQ(quota.used(), 32u);
  // reset() filled the tables with 0xa5, so zeros prove that alloc_dir() cleared them.
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(s.dir()[i], 0u);
  EXPECT_EQ(s.dir_phys(), Fake_phys::virt_to_phys(reinterpret_cast<Address>(s.dir())));
  EXPECT_EQ(s.vmid_word(), Vmid_alloc::None);
  EXPECT_EQ(s.kind(), 0);
  EXPECT_FALSE(s.is_identity_space());
  EXPECT_EQ(s.map_max_address(), 0x100000u);

  // One byte short of the 32 needed. The failed call must leave no charge behind.
  Test_quota tight{31};
  S t(&tight);
  EXPECT_FALSE(t.alloc_dir());
  EXPECT_EQ(tight.used(), 0u);
}

// One space through every status; the space has run, so every changed
// valid entry costs TLB invalidations.
struct Insert_step
{
  char const *what;
  // Both are byte addresses; the tests shift va right by 12 to get the page number.
  Address phys, va;
  unsigned order;
  Page_attr attr;
  S::Status status;
  unsigned flushes;
};

// The order of the rows matters, since each starts from what the earlier ones left. Rights add up:
// the page gets R, then W, keeps both through the change to Uncached, and ends as Rwx after X. An
// in-place change costs one flush; a removal followed by a new entry costs two.
Insert_step const insert_steps[] = {
  {"new page", 0x40001000, 0x10000000, 12, {A::R, A::Cached, 0}, S::Insert_done, 0},
  {"the same again", 0x40001000, 0x10000000, 12, {A::R, A::Cached, 0}, S::Insert_unchanged, 0},
  {"W added", 0x40001000, 0x10000000, 12, {A::W, A::Cached, 0}, S::Insert_upgraded, 1},
  {"rights are never taken away", 0x40001000, 0x10000000, 12, {A::R, A::Cached, 0},
   S::Insert_unchanged, 0},
  {"other memory type: removed first", 0x40001000, 0x10000000, 12, {A::R, A::Uncached, 0},
   S::Insert_upgraded, 2},
  {"flag byte on an identical entry", 0x40001000, 0x10000000, 12, {A::R, A::Uncached, 1},
   S::Insert_unchanged, 0},
  {"flag byte with X added: removed first", 0x40001000, 0x10000000, 12, {A::X, A::Uncached, 1},
   S::Insert_upgraded, 2},
  {"another page at a mapped address", 0x40002000, 0x10000000, 12, {A::R, A::Cached, 0},
   S::Insert_conflict, 0},
  {"2 MB block over a level-3 table", 0x40000000, 0x10000000, 21, {A::R, A::Cached, 0},
   S::Insert_conflict, 0},
  {"2 MB block over a table whose address matches", 0x80000000, 0x10000000, 21,
   {A::R, A::Cached, 0}, S::Insert_conflict, 0},
  {"1 GB block over a level-2 table", 0x00000000, 0x00000000, 30, {A::R, A::Cached, 0},
   S::Insert_conflict, 0},
  {"1 GB block over a level-2 table whose address matches", 0x80000000, 0x00000000, 30,
   {A::R, A::Cached, 0}, S::Insert_conflict, 0},
  {"new 2 MB block", 0x40200000, 0x10200000, 21, {A::Rw, A::Device, 0}, S::Insert_done, 0},
  {"page inside the block", 0x40201000, 0x10201000, 12, {A::R, A::Device, 0},
   S::Insert_conflict, 0},
  {"page at the block's start", 0x40200000, 0x10200000, 12, {A::R, A::Device, 0},
   S::Insert_conflict, 0},
  {"the block with X added", 0x40200000, 0x10200000, 21, {A::X, A::Device, 0},
   S::Insert_upgraded, 1},
  {"new 1 GB block", 0xc0000000, 0x40000000, 30, {A::Rwx, A::Cached, 0}, S::Insert_done, 0},
  {"2 MB block inside it", 0xc0200000, 0x40200000, 21, {A::R, A::Cached, 0},
   S::Insert_conflict, 0},
};

TEST_F(Mem_spaces, InsertStatuses)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  run(s);
  for (Insert_step const &st : insert_steps)
    {
      Mem_space_fake::ops.clear();
      EXPECT_EQ(s.v_insert(st.phys, st.va >> 12, st.order, st.attr), st.status) << st.what;
      EXPECT_EQ(count("flush_vmid"), st.flushes) << st.what;
      // A flush with another space's VTTBR would leave the stale translation in place, so the
      // operand is checked as well as the count.
      for (auto const &op : Mem_space_fake::ops)
        EXPECT_EQ(op.vttbr, vttbr(s)) << st.what;
    }
  // One level-2 and one level-3 table for the page; the blocks need none.
  EXPECT_EQ(quota.used(), 32u + 8192u);
  // The conflicting rows must not have allocated or dropped a table on the way.
  EXPECT_EQ(Fake_phys::live_pages, 2u);

  // The page holds the sum of the rights asked for over the rows, although no single row asked for
  // Rwx. Pages carry 0x403 in their low bits, the blocks below 0x401.
  EXPECT_EQ(*entry(s, 0x10000000, 3),
            0x40001000ULL | 0x403 | Lpae::S2::attribs(A::Rwx, A::Uncached));
  EXPECT_EQ(*entry(s, 0x10200000, 2), 0x40200000ULL | 0x401 | 0x3c0);
  EXPECT_EQ(*entry(s, 0x40000000, 1), 0xc0000000ULL | 0x401 | 0x3fc);
}

// The map code's insertion without a look first: an empty place only,
// and whatever is there stays as it was.
TEST_F(Mem_spaces, InsertNewTakesEmptyPlacesOnly)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  // Entered before run(), so that the steps find a block in place and the operation list starts
  // empty.
  ASSERT_EQ(s.v_insert(0x40200000, 0x10200, 21, {A::R, A::Cached, 0}), S::Insert_done);
  run(s);
  Insert_step const steps[] = {
    {"new page", 0x40001000, 0x10000000, 12, {A::R, A::Cached, 0}, S::Insert_done, 0},
    {"the same page with W", 0x40001000, 0x10000000, 12, {A::Rw, A::Cached, 0},
     S::Insert_conflict, 0},
    {"another page there", 0x40002000, 0x10000000, 12, {A::R, A::Cached, 0},
     S::Insert_conflict, 0},
    {"a page inside a block", 0x40201000, 0x10201000, 12, {A::Rw, A::Cached, 0},
     S::Insert_conflict, 0},
    {"the block with W", 0x40200000, 0x10200000, 21, {A::Rw, A::Cached, 0},
     S::Insert_conflict, 0},
  };
  for (Insert_step const &st : steps)
    EXPECT_EQ(s.v_insert_new(st.phys, st.va >> 12, st.order, st.attr), st.status) << st.what;
  // Filling an empty place or refusing one changes no valid entry, so even a space that has run
  // needs no flush.
  EXPECT_TRUE(Mem_space_fake::ops.empty());
  // Still R, although a later step asked for Rw: a conflict does not merge rights as v_insert()
  // would.
  EXPECT_EQ(*entry(s, 0x10000000, 3), 0x40001000ULL | 0x403 | Lpae::S2::attribs(A::R, A::Cached));
  EXPECT_EQ(*entry(s, 0x10200000, 2), 0x40200000ULL | 0x401 | Lpae::S2::attribs(A::R, A::Cached));
}

// The architecture wants an entry made invalid and flushed before its memory type changes, because
// two types for one address must not be in the TLB together. Counting flushes cannot show that
// order, so this test looks at the entry during each flush.
TEST_F(Mem_spaces, ChangedTypeIsRemovedBeforeTheNewEntry)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  ASSERT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Cached, 0}), S::Insert_done);
  run(s);
  std::vector<Pte> seen;
  // Called at the moment of a flush, so seen holds the entry's value at each one.
  Mem_space_fake::on_flush = [&] { seen.push_back(*entry(s, 0x10000000, 3)); };

  EXPECT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Device, 0}), S::Insert_upgraded);
  Pte const device = 0x40001000ULL | 0x403 | Lpae::S2::attribs(A::R, A::Device);
  // The first flush finds the entry empty, the second finds the new one.
  EXPECT_EQ(seen, (std::vector<Pte>{0, device}));

  seen.clear();
  // Adding W keeps the type, so the entry goes from one valid value to the next without an empty
  // state between.
  EXPECT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::W, A::Device, 0}), S::Insert_upgraded);
  EXPECT_EQ(seen, (std::vector<Pte>{device | 0x80}));     // changed in place
}

// Without make_current() the VMID word stays None and no TLB entry can carry this space's tag. A
// type change, a removal and an explicit flush must then all stay silent.
TEST_F(Mem_spaces, SpaceThatNeverRanNeedsNoFlush)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  ASSERT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Cached, 0}), S::Insert_done);
  EXPECT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::W, A::Device, 1}), S::Insert_upgraded);
  s.v_delete(0x10000, 12, A::R);
  s.tlb_flush();
  EXPECT_TRUE(Mem_space_fake::ops.empty());
}

TEST_F(Mem_spaces, NoMemoryGivesTheChargesBack)
{
  // The quota takes the level-2 table, not the level-3 one.
  Test_quota tight{32 + 4096};
  {
    S s(&tight);
    ASSERT_TRUE(s.alloc_dir());
    // The level-2 table uses up the quota (32 + 4096 = 4128 bytes) and the level-3 charge is
    // refused. What was linked already stays linked and charged.
    EXPECT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Cached, 0}), S::Insert_no_memory);
    EXPECT_EQ(tight.used(), 32u + 4096u);
    EXPECT_EQ(Fake_phys::live_pages, 1u);
    // A block needs no level-3 table.
    EXPECT_EQ(s.v_insert(0x40200000, 0x10200, 21, {A::R, A::Cached, 0}), S::Insert_done);
  }
  // The destructor returned the table left by the failed insertion too.
  EXPECT_EQ(tight.used(), 0u);

  // The allocator gives one page and then none.
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  // Now the quota has room but the allocator fails at level 3, after the charge for that table was
  // taken; the charge has to go back.
  Fake_phys::allocs_left = 1;
  EXPECT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Cached, 0}), S::Insert_no_memory);
  EXPECT_EQ(quota.used(), 32u + 4096u);
  unsigned order = 0;
  EXPECT_FALSE(s.v_lookup(0x10000, nullptr, &order, nullptr));
  EXPECT_EQ(order, 21u);                     // the level-2 table stayed

  Fake_phys::allocs_left = 0;
  // 0x50000000 lies in the second GB, so this one fails at its level-2 table already and adds no
  // charge.
  EXPECT_EQ(s.v_insert(0x40001000, 0x50000, 12, {A::R, A::Cached, 0}), S::Insert_no_memory);
  EXPECT_EQ(quota.used(), 32u + 4096u);

  Fake_phys::allocs_left = -1;
  EXPECT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Cached, 0}), S::Insert_done);
  // The retry finds the level-2 table from before and pays for the level-3 table alone.
  EXPECT_EQ(quota.used(), 32u + 8192u);
}

// Another CPU links a level-2 table between our look at the empty entry and our own link. The
// insertion must go on in that table and return both our page and its charge.
TEST_F(Mem_spaces, TableLinkedMeanwhileIsUsedAndOursGoesBack)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  Pte *theirs = nullptr;
  // Runs inside our level-2 allocation. Their page bypasses the quota, as it is taken straight
  // from the pool.
  Fake_phys::on_alloc = [&] {
    theirs = static_cast<Pte *>(Fake_phys::alloc_table());
    std::memset(theirs, 0, 4096);
    // Entry 0 covers the first GB, where 0x10000000 lies. Our attempt to link then finds the entry
    // no longer empty.
    s.dir()[0] = Lpae::table(Fake_phys::virt_to_phys(reinterpret_cast<Address>(theirs)));
  };
  EXPECT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Cached, 0}), S::Insert_done);
  ASSERT_NE(theirs, nullptr);
  EXPECT_TRUE(Lpae::is_table(theirs[Lpae::index(0x10000000, 2)], 2));   // ours went below theirs
  EXPECT_EQ(Fake_phys::live_pages, 2u);               // theirs and our level-3 table
  EXPECT_EQ(quota.used(), 32u + 4096u);               // our level-2 charge went back
  S::Phys_addr phys = 0;
  EXPECT_TRUE(s.v_lookup(0x10000, &phys, nullptr, nullptr));
  EXPECT_EQ(phys, 0x40001000u);
  // The destructor gives back 4096 for each table it frees, theirs included, so the missing charge
  // is added to keep the quota from going below zero.
  quota.alloc(4096);                                  // their table, freed with the space
}

// Order 21 needs the low 21 address bits clear, which is the low 9 bits of a page number: 0x10200
// passes and 0x10201 does not. For order 30 the low 18 bits count, so 0x10200 fails there.
TEST_F(Mem_spaces, MisalignedAddressesAreAssertions)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  EXPECT_EQ(stop_message([&] { s.v_insert(0x40001000, 0x10200, 21, {A::R, A::Cached, 0}); }),
            "assertion: cxx::is_zero(cxx::get_lsb(Phys_addr(phys), size))");
  EXPECT_EQ(stop_message([&] { s.v_insert(0x40200000, 0x10201, 21, {A::R, A::Cached, 0}); }),
            "assertion: cxx::is_zero(cxx::get_lsb(Virt_addr(virt), size))");
  EXPECT_EQ(stop_message([&] { s.v_insert(0x40000000, 0x10200, 30, {A::R, A::Cached, 0}); }),
            "assertion: cxx::is_zero(cxx::get_lsb(Virt_addr(virt), size))");
  EXPECT_EQ(stop_message([&] { s.v_delete(0x10201, 21, A::R); }),
            "assertion: cxx::is_zero(cxx::get_lsb(Virt_addr(virt), size))");
  // The checks come before the walk, so a refused call has built no tables.
  EXPECT_EQ(Fake_phys::live_pages, 0u);
}

TEST_F(Mem_spaces, LookupReportsEntriesAndHoles)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  ASSERT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::R, A::Cached, 0}), S::Insert_done);
  ASSERT_EQ(s.v_insert(0x48200000, 0x10200, 21, {A::Rw, A::Device, 0}), S::Insert_done);
  ASSERT_EQ(s.v_insert(0x80000000, 0xc0000, 30, {A::Rwx, A::Uncached, 0}), S::Insert_done);

  struct Case
  {
    Address va;
    bool valid;
    Address phys;
    unsigned order;
    // U is set in each valid answer although no insertion asked for it. For an address inside a
    // block, phys is the block's start: 0x103ff000 answers 0x48200000.
    Page_attr attr;
  } const cases[] = {
    {0x10000000, true, 0x40001000, 12, {A::U | A::R, A::Cached, 0}},
    {0x10001000, false, 0, 12, {}},                       // same level-3 table
    {0x10200000, true, 0x48200000, 21, {A::U | A::Rw, A::Device, 0}},
    {0x103ff000, true, 0x48200000, 21, {A::U | A::Rw, A::Device, 0}},
    {0x10400000, false, 0, 21, {}},
    {0x50000000, false, 0, 30, {}},
    {0xfffff000, true, 0x80000000, 30, {A::U | A::Rwx, A::Uncached, 0}},
  };
  for (Case const &c : cases)
    {
      // Odd starting values, so that an out parameter left unwritten is noticed.
      S::Phys_addr phys = 0xdead;
      unsigned order = 0;
      Page_attr attr{0xff, 0xff, 0xff};
      EXPECT_EQ(s.v_lookup(c.va >> 12, &phys, &order, &attr), c.valid) << std::hex << c.va;
      EXPECT_EQ(order, c.order) << std::hex << c.va;
      // For a hole just the order is promised; phys and attr are not checked.
      if (c.valid)
        {
          EXPECT_EQ(phys, c.phys) << std::hex << c.va;
          EXPECT_EQ(attr, c.attr) << std::hex << c.va;
        }
      EXPECT_EQ(s.v_lookup(c.va >> 12, nullptr, nullptr, nullptr), c.valid);
    }

  // Here the offset inside the entry is added: 0x102fffff is 0xfffff into its 2 MB block, giving
  // 0x48200000 + 0xfffff = 0x482fffff.
  EXPECT_EQ(s.virt_to_phys(0x10000abc), 0x40001abcu);
  EXPECT_EQ(s.virt_to_phys(0x102fffff), 0x482fffffu);
  EXPECT_EQ(s.virt_to_phys(0xc1234567), 0x81234567u);
  EXPECT_EQ(s.virt_to_phys(0x10001000), Invalid_address);
}

// Rights taken from a read-write-execute page.
struct Delete_case
{
  // The rights to take away, and below, what v_lookup() must report afterwards if the entry
  // survives.
  Unsigned8 rights;
  bool removed;
  Unsigned8 left;
};

// R among the rights removes the entry whatever else is set. Otherwise W and X go one by one while
// U and R stay; taking nothing leaves the entry as it was.
Delete_case const delete_cases[] = {
  {0, false, A::U | A::Rwx},
  {A::W, false, A::U | A::Rx},
  {A::X, false, A::U | A::Rw},
  {A::W | A::X, false, A::U | A::R},
  {A::R, true, 0},
  {A::R | A::U | A::Rwx, true, 0},
};

TEST_F(Mem_spaces, DeleteTakesRightsOrTheEntry)
{
  for (Delete_case const &c : delete_cases)
    {
      // A new space for each case, since the one before lost its rights or entries. It frees its
      // tables at the end of the turn.
      S s(&quota);
      ASSERT_TRUE(s.alloc_dir());
      ASSERT_EQ(s.v_insert(0x40001000, 0x10000, 12, {A::Rwx, A::Cached, 0}), S::Insert_done);
      ASSERT_EQ(s.v_insert(0x40200000, 0x10200, 21, {A::Rwx, A::Cached, 0}), S::Insert_done);
      run(s);
      for (Address va : {0x10000000u, 0x10200000u})
        {
          Mem_space_fake::ops.clear();
          EXPECT_EQ(s.v_delete(va >> 12, va == 0x10000000 ? 12 : 21, c.rights), 0);
          // One flush for each call, even for rights 0, which takes nothing away.
          EXPECT_EQ(Mem_space_fake::ops, (std::vector<Mem_space_fake::Op>{{"flush_vmid", vttbr(s)}}))
            << int(c.rights);
          Page_attr attr;
          EXPECT_EQ(s.v_lookup(va >> 12, nullptr, nullptr, &attr), !c.removed) << int(c.rights);
          if (!c.removed)
            EXPECT_EQ(attr.rights, c.left) << int(c.rights);
          else
            EXPECT_EQ(*entry(s, va, 3), 0u);
        }
      // Nothing there: nothing to flush.
      Mem_space_fake::ops.clear();
      // The first address has a level-3 table with an empty slot, the second has no level-3 table
      // at all.
      EXPECT_EQ(s.v_delete(0x10001, 12, A::R), 0);
      EXPECT_EQ(s.v_delete(0x30000, 12, A::R), 0);
      EXPECT_TRUE(Mem_space_fake::ops.empty());
    }
}

TEST_F(Mem_spaces, DeletingARangeLeavesItsNeighbours)
{
  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  // Eight pages across a 2 MB boundary.
  Address const first = 0x101fc000;
  for (unsigned i = 0; i < 8; ++i)
    ASSERT_EQ(s.v_insert(0x40000000 + i * 0x1000, (first >> 12) + i, 12, {A::Rw, A::Cached, 0}),
              S::Insert_done);
  Mword const used = quota.used();
  // Removes 0x101fe000 to 0x10201000, two pages on each side of the boundary, so both level-3
  // tables keep neighbours that must survive.
  for (unsigned i = 2; i < 6; ++i)
    s.v_delete((first >> 12) + i, 12, A::Rwx | A::U);
  for (unsigned i = 0; i < 8; ++i)
    {
      S::Phys_addr phys = 0;
      bool const kept = i < 2 || i >= 6;
      EXPECT_EQ(s.v_lookup((first >> 12) + i, &phys, nullptr, nullptr), kept) << i;
      if (kept)
        {
          EXPECT_EQ(phys, 0x40000000 + i * 0x1000);
        }
    }
  // Tables stay until the space goes.
  EXPECT_EQ(quota.used(), used);
}

TEST_F(Mem_spaces, DestructionFreesEveryTable)
{
  {
    S s(&quota);
    ASSERT_TRUE(s.alloc_dir());
    Address const vas[] = {0x00001000, 0x00201000, 0x3fe00000, 0x40000000, 0xfffff000};
    for (Address va : vas)
      ASSERT_EQ(s.v_insert(0x40000000, va >> 12, 12, {A::R, A::Cached, 0}), S::Insert_done);
    // The third GB holds a block. Its address must not be taken for a table: free_table() would
    // stop the test.
    ASSERT_EQ(s.v_insert(0x40000000, 0x80000, 30, {A::R, A::Cached, 0}), S::Insert_done);
    // Level 2: GB 0, 1, 3; level 3: four in GB 0 and 1, one in GB 3.
    EXPECT_EQ(Fake_phys::live_pages, 3u + 5u);
    EXPECT_EQ(quota.used(), 32u + 8u * 4096u);
  }
  EXPECT_EQ(Fake_phys::live_pages, 0u);
  EXPECT_EQ(Fake_phys::live_dirs(), 0u);
  EXPECT_EQ(quota.used(), 0u);

  { S never_built(&quota); }               // no tables: nothing to free
  EXPECT_EQ(quota.used(), 0u);
}

TEST_F(Mem_spaces, KernelUserPages)
{
  // Static because set_syscall_page() stores its address for all spaces, beyond the end of this
  // test.
  alignas(4096) static Mword syscalls[1024];
  S::set_syscall_page(syscalls);
  Address const lib = reinterpret_cast<Address>(kernel_lib_page);
  ASSERT_EQ(lib % 4096, 0u);

  S s(&quota);
  ASSERT_TRUE(s.alloc_dir());
  EXPECT_EQ(s.map_kernel_user_pages(), 0);
  EXPECT_EQ(*entry(s, 0xffffe000, 3), Pte(lib | 0x37c | 0x403));
  EXPECT_EQ(*entry(s, 0xfffff000, 3), Pte(reinterpret_cast<Address>(syscalls) | 0x37c | 0x403));
  // Both pages are in the last 2 MB and share one level-2 and one level-3 table.
  EXPECT_EQ(quota.used(), 32u + 8192u);
  Page_attr attr;
  ASSERT_TRUE(s.v_lookup(0xfffff, nullptr, nullptr, &attr));
  EXPECT_EQ(attr, (Page_attr{A::U | A::Rx, A::Cached, 0}));
  // Another page where the system-call page is.
  EXPECT_EQ(s.v_insert(0x40000000, 0xfffff, 12, {A::Rw, A::Cached, 0}), S::Insert_conflict);
  EXPECT_EQ(s.map_kernel_user_pages(), 0);                 // entered already

  // Table memory runs out: nothing is entered.
  Test_quota tight{32 + 4096};
  S t(&tight);
  ASSERT_TRUE(t.alloc_dir());
  // The quota ends after the level-2 table, so neither page can be entered.
  EXPECT_EQ(t.map_kernel_user_pages(), -1);
  EXPECT_FALSE(t.v_lookup(0xffffe, nullptr, nullptr, nullptr));
  EXPECT_FALSE(t.v_lookup(0xfffff, nullptr, nullptr, nullptr));

  // A space that has run drops its translations of them.
  S r(&quota);
  ASSERT_TRUE(r.alloc_dir());
  run(r);
  EXPECT_EQ(r.map_kernel_user_pages(), 0);
  // One flush serves both pages, and it comes although their places were empty before.
  EXPECT_EQ(Mem_space_fake::ops, (std::vector<Mem_space_fake::Op>{{"flush_vmid", vttbr(r)}}));
}

TEST_F(Mem_spaces, KernelSpaceBecomesTheBootCpusSpace)
{
  Pte *table = static_cast<Pte *>(Fake_phys::alloc_dir());
  // The caller provides a cleared table: reset() left 0xa5 bytes in it, which would read as
  // entries when the space is torn down.
  std::memset(table, 0, 32);
  S k(&quota, table);
  EXPECT_EQ(k.dir(), table);
  EXPECT_EQ(k.dir_phys(), Fake_phys::virt_to_phys(reinterpret_cast<Address>(table)));
  EXPECT_EQ(k.vmid_word(), Vmid_alloc::None);
  // The constructor sets this without make_current(), so the space is current while it has no VMID
  // yet.
  EXPECT_EQ(S::current_mem_space(0), &k);
}

TEST_F(Mem_spaces, SwitchLoadsVttbrWithTheVmid)
{
  S a(&quota), b(&quota);
  ASSERT_TRUE(a.alloc_dir());
  ASSERT_TRUE(b.alloc_dir());
  a.tlb_flush();
  EXPECT_TRUE(Mem_space_fake::ops.empty());

  a.make_current(0);
  ASSERT_NE(a.vmid_word(), Vmid_alloc::None);
  EXPECT_EQ(S::current_mem_space(0), &a);
  b.make_current(0);
  ASSERT_NE(b.vmid_word(), Vmid_alloc::None);
  // Two spaces with one VMID in the same generation would use each other's translations.
  EXPECT_NE(Vmid_alloc::vmid(a.vmid_word()), Vmid_alloc::vmid(b.vmid_word()));
  Unsigned64 const a_word = a.vmid_word();
  a.make_current(0);
  // The word still belongs to the current generation, so switching back takes the quick way and
  // keeps the number.
  EXPECT_EQ(a.vmid_word(), a_word);
  EXPECT_EQ(S::current_mem_space(0), &a);

  Unsigned64 const va = a.dir_phys() | Unsigned64(Vmid_alloc::vmid(a_word)) << 48;
  Unsigned64 const vb = b.dir_phys() | Unsigned64(Vmid_alloc::vmid(b.vmid_word())) << 48;
  std::vector<Mem_space_fake::Op> const want = {
    {"load_vttbr", va}, {"load_vttbr", vb}, {"load_vttbr", va}};
  // A roll-over in an earlier test may leave one guest flush due.
  auto ops = Mem_space_fake::ops;
  // Only a leading flush is tolerated; one later in the list would still fail the comparison.
  if (!ops.empty() && ops[0].what == "flush_guests")
    ops.erase(ops.begin());
  EXPECT_EQ(ops, want);

  // Interrupts now count as enabled, and the switch must refuse before it touches anything.
  Proc::fake.psr = 0;
  EXPECT_EQ(stop_message([&] { b.make_current(0); }), "assertion: Proc::irqs_disabled()");
}

TEST_F(Mem_spaces, RollOverFlushesTheGuestTlbOnce)
{
  // No alloc_dir() here or below: a switch needs a VMID but no table, and the table address is
  // simply 0.
  S first(&quota);
  first.make_current(0);
  // The low 8 bits of the word are the VMID, the bits above them the generation.
  Unsigned64 const gen = first.vmid_word() & ~0xffULL;

  // New spaces until the numbers of this generation run out.
  std::vector<std::unique_ptr<S>> spaces;
  // The list is cleared on each turn, so after the loop it shows just the switch that rolled over.
  // An 8-bit VMID has at most 256 values, so reaching 300 spaces means that no roll-over happens.
  // The spaces stay alive in the vector because the one before last is used below.
  do
    {
      Mem_space_fake::ops.clear();
      spaces.push_back(std::make_unique<S>(&quota));
      spaces.back()->make_current(0);
      ASSERT_LT(spaces.size(), 300u);
    }
  while ((spaces.back()->vmid_word() & ~0xffULL) == gen);

  EXPECT_EQ(Mem_space_fake::ops,
            (std::vector<Mem_space_fake::Op>{{"flush_guests", 0}, {"load_vttbr", vttbr(*spaces.back())}}));
  // The space that ran during the roll-over keeps its number.
  S &prev = spaces.size() >= 2 ? *spaces[spaces.size() - 2] : first;
  // If the very first new space rolled over, the one that ran before it was first.
  Unsigned64 const old = prev.vmid_word();
  Mem_space_fake::ops.clear();
  prev.make_current(0);
  // The new generation with the old number: the slow way renews the word without taking a second
  // VMID, and the flush already done covers it.
  EXPECT_EQ(prev.vmid_word(), (spaces.back()->vmid_word() & ~0xffULL) | (old & 0xff));
  EXPECT_EQ(count("flush_guests"), 0u);
}

TEST(Page_sizes, DescendingListAndFitTable)
{
  S::Page_sizes p;
  p.add(12);
  p.add(21);
  p.add(30);
  p.add(21);                               // known: ignored
  ASSERT_EQ(p.count(), 3u);
  EXPECT_EQ(p[0], 30u);
  EXPECT_EQ(p[1], 21u);
  EXPECT_EQ(p[2], 12u);
  // Goes past 64 to cover the clamp: orders 65 to 70 read slot 64 and answer 30 as well.
  for (unsigned o = 0; o <= 70; ++o)
    EXPECT_EQ(p.fitting(o), o < 12 ? 0u : o < 21 ? 12u : o < 30 ? 21u : 30u) << o;

  // Inserted in order; the fit table changes only up to the next size.
  p.add(16);
  ASSERT_EQ(p.count(), 4u);
  EXPECT_EQ(p[2], 16u);
  EXPECT_EQ(p[3], 12u);
  // Orders 16 to 20 now answer 16; below that 12 still holds, and from 21 up nothing moved.
  EXPECT_EQ(p.fitting(15), 12u);
  EXPECT_EQ(p.fitting(20), 16u);
  EXPECT_EQ(p.fitting(21), 21u);

  // Four sizes are in, and 4 + 1 < 5 is false, so a fifth one is refused.
  EXPECT_EQ(stop_message([&] { p.add(25); }),
            "assertion: _num_glbl_page_sizes + 1 < Max_num_global_page_sizes");
  p.finish();
  EXPECT_TRUE(p.finished());
  // After finish() even a size that is known already is refused, not ignored.
  EXPECT_EQ(stop_message([&] { p.add(12); }), "assertion: !_glbl_page_sizes_finished");

  // The smallest size comes first, and it is 4 KB at most.
  S::Page_sizes q;
  // The list is empty, so 21 would become the smallest size, above the 12 of a 4 KB page.
  EXPECT_EQ(stop_message([&] { q.add(21); }),
            "assertion: _glbl_page_sizes[_num_glbl_page_sizes] <= Page_order(Config::PAGE_SHIFT)");
}

// Uses the static list shared by all spaces, so the counts must hold even when it was filled
// before this test.
TEST(Page_sizes, TheKernelRegistersFourKbTwoMbOneGb)
{
  S::register_page_sizes();
  S::register_page_sizes();                // a second time changes nothing
  S::Page_sizes const &p = S::page_sizes();
  ASSERT_EQ(p.count(), 3u);
  EXPECT_EQ(p[0], 30u);
  EXPECT_EQ(p[1], 21u);
  EXPECT_EQ(p[2], 12u);
  // 64 is the last slot of the fit table.
  EXPECT_EQ(S::fitting_page_order(64), 30u);
  EXPECT_EQ(S::fitting_page_order(29), 21u);
  EXPECT_EQ(S::fitting_page_order(11), 0u);
}

}
