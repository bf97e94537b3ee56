// Region maps over a fake dataspace that records what it is asked: attach
// placement, detach results and what they clear, find_free, areas, the
// page-fault answers and texts, and the protocol's checks.

#include <string.h>

#include <string>
#include <vector>

#include <zv/error_codes.h>
#include <zv/fpage.h>
#include <zv/protocols.h>

#include "dataspace.h"
#include "malloc_container.h"
#include "region_map.h"
#include "runtime_error.h"
#include "startup.h"
#include "test_env.h"

namespace {

using Kiv::Region_map;
using Zv::Msg_tag;

constexpr uint32_t Ds_base = 0x80000000;     // where the fake's memory seems to lie
constexpr uint32_t R = ZV_FPAGE_RO, W = ZV_FPAGE_W, X = ZV_FPAGE_X, RW = R | W, RWX = R | W | X;
constexpr uint32_t Search = Region_map::F_search, In_area = Region_map::F_in_area,
                   Reserved = Region_map::F_reserved, Clear = Region_map::F_detach_clear;
// The client value reported when only part of a region goes; the rows that remove a whole region
// get the real one.
constexpr uint32_t Invalid = 0xfffff800;
// The fixture's areas and region.
constexpr uint32_t Open_area = 0x100000, Closed_area = 0x300000, Area_size = 0x100000,
                   Region = 0x500000;

// A dataspace without memory behind it: map_info and clear note their arguments in asked and
// cleared, which the tests compare, and the remaining calls give fixed answers.
struct Fake_ds : Kiv::Dataspace
{
  struct Ask { uint32_t offset, rights, hot, min, max; };

  Fake_ds(uint32_t size, uint32_t flags) : Dataspace(size, flags, 12) {}

  Fpage_info map_info(uint32_t offset, unsigned rights, uint32_t hot, uint32_t min,
                      uint32_t max) override
  {
    asked.push_back({offset, rights, hot, min, max});
    if (throw_oom)
      throw Zv::Out_of_memory();
    if (offset >= rounded_size())
      return Fpage_info::error(-ZV_ERANGE);
    // One 4 KB page whatever min and max allow: offset 0x3234 gives the page at Ds_base + 0x3000
    // and 0x234 within it. Rights the dataspace lacks are dropped.
    return {Zv_fpage::mem(Ds_base + (offset & ~0xfffU), 12, rights & flags()).raw(),
            offset & 0xfff};
  }
  long address(uint32_t, unsigned, uintptr_t *, size_t *) override { return -ZV_EINVAL; }
  long allocate(uint32_t, uint32_t, unsigned) override { return 0; }
  bool is_static() const override { return false; }
  long clear(uint32_t offset, uint32_t size) override
  {
    cleared.push_back({offset, size});
    return 0;
  }
  long phys(uint32_t, uint64_t *, size_t *) override { return -ZV_EINVAL; }

  // The second word of an item that sends this dataspace: its address
  // with the capability's W and S rights.
  uint32_t ref(unsigned rights) const
  { return uint32_t(reinterpret_cast<uintptr_t>(this)) | (rights & 3); }

  std::vector<Ask> asked;
  std::vector<std::pair<uint32_t, uint32_t>> cleared;
  bool throw_oom = false;
};

// Objects come from the server's heap, not from the stack or plain new, because destroy finds the
// container to free them to from their address. The 8-byte alignment keeps the low two address
// bits free for the rights that ref() adds.
template<typename T, typename... A>
T *make(A... a)
{ return new (Kiv::kiv_alloc().alloc(sizeof(T), 8)) T(a...); }

template<typename T>
void destroy(T *o)
{
  // The owner is looked up by address, so o must come from make; the destructor runs first, while
  // the memory still belongs to the object.
  o->~T();
  Kiv::Malloc_container::owner_of(o)->free(o);
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// A table row's name as a test name.
template<typename C>
std::string case_name(testing::TestParamInfo<C> const &i)
{
  std::string n = i.param.what;
  // Googletest takes only letters, digits and underscores in a parameter name, and names must
  // differ: "search alignment of 2^32" becomes search_alignment_of_2_32, so two rows must not
  // differ in punctuation alone.
  for (char &ch : n)
    if (!isalnum(static_cast<unsigned char>(ch)))
      ch = '_';
  return n;
}

Ranges ranges(Region_map::Tree const &t)
{
  Ranges r;
  t.for_each([&](Region_map::Node const *n) { r.push_back({n->start, n->end}); });
  return r;
}

// A region map over the whole 32-bit space with the page-0 area, an open
// area, a closed one and one region; the fake dataspace is 1 MB, R W X.
struct Map : testing::Test
{
  // Owned by the fixture, as is rm, and destroyed in TearDown unless null, so a test that destroys
  // one early must replace it or set it to null.
  Fake_ds *ds;
  Region_map *rm;

  void SetUp() override
  {
    Unit::seed_page_alloc();
    Fake::reset();
    // These globals have to be in place before the region map is made below, as it gets its
    // built-in areas when it is constructed; a test that changes them makes a new map.
    Kiv::kip = nullptr;
    Kiv::user_space_start = 0;
    Kiv::user_space_end = 0xffffffff;
    Kiv::debug_mask = Kiv::Dbg::Warn;
    ds = make<Fake_ds>(0x100000, RWX);
    rm = make<Region_map>();
    uint32_t a = Open_area;
    ASSERT_EQ(rm->reserve_area(&a, Area_size, 0, 0), 0);
    a = Closed_area;
    ASSERT_EQ(rm->reserve_area(&a, Area_size, Reserved, 0), 0);
    a = Region;
    ASSERT_EQ(rm->attach(&a, 0x1000, RW, ds, 0, 0), 0);
  }

  void TearDown() override
  {
    if (rm)
      destroy(rm);
    if (ds)
      destroy(ds);
    Kiv::debug_mask = 1;
  }

  // A request in the region-map protocol through a capability with rights.
  Msg_tag call(std::vector<uint32_t> words, unsigned rights = ZV_CAP_FPAGE_RWS,
               std::vector<uint32_t> item = {}, long label = ZV_PROTO_RM)
  {
    // The message is laid out as the words followed directly by the two-word item, which the tag
    // counts apart from the words. The object's address with the caller's rights in its low bits
    // serves as the label that dispatch receives.
    Zv::Utcb *u = &Fake::utcb;
    memcpy(u->values, words.data(), words.size() * 4);
    if (!item.empty())
      memcpy(u->values + words.size(), item.data(), 8);
    uint32_t const obj = uint32_t(reinterpret_cast<uintptr_t>(rm));
    return rm->dispatch(Msg_tag(label, unsigned(words.size()), item.empty() ? 0 : 1, 0),
                        obj | rights, u);
  }
};

// ------------------------------------------------------------------ attach

struct Attach_case
{
  char const *what;
  uint32_t addr, size, flags;
  unsigned align;
  long result;
  uint32_t got;                         // the address given back
};

class Attach : public Map, public testing::WithParamInterface<Attach_case> {};

// A refused attach must leave just the fixture's region behind, so the failing rows check the tree
// as well as the result.
TEST_P(Attach, Placement)
{
  Attach_case const &c = GetParam();
  uint32_t a = c.addr;
  long const r = rm->attach(&a, c.size, c.flags | R, ds, 0, c.align);
  EXPECT_EQ(r, c.result);
  if (!r)
    {
      EXPECT_EQ(a, c.got);
      Region_map::Node const *n = rm->regions().find({a, a});
      ASSERT_TRUE(n);
      EXPECT_EQ(n->end - n->start + 1, (c.size + 0xfff) & ~0xfffU);
    }
  else
    EXPECT_EQ(ranges(rm->regions()), (Ranges{{Region, Region + 0xfff}}));
}

// The size is rounded up to pages: 0xfffff001 + 0xfff wraps to 0 and fails like an empty request.
// The aligned search from 0x201000 steps in units of 2^20: 0x300000 lies in the closed area, so it
// ends at 0x400000. From Region, 0x500000 is taken and the next multiple is 0x600000. Without
// In_area a region must stay clear of the areas; with it, it must lie inside one that is not
// closed.
INSTANTIATE_TEST_SUITE_P(Table, Attach, testing::Values(
  Attach_case{"one byte takes a page", 0x10234, 1, 0, 0, 0, 0x10000},
  Attach_case{"zero bytes", 0x10000, 0, 0, 0, -ZV_EINVAL, 0},
  Attach_case{"size wraps to zero", 0x10000, 0xfffff001, 0, 0, -ZV_EINVAL, 0},
  Attach_case{"page 0 is an area", 0, 0x1000, 0, 0, -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"page 0 inside its area", 0, 0x1000, In_area, 0, 0, 0},
  Attach_case{"fixed over an area", Open_area + 0x8000, 0x1000, 0, 0, -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"fixed reaching into an area", Open_area - 0x1000, 0x2000, 0, 0,
              -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"inside an open area", Open_area + 0x8000, 0x1000, In_area, 0, 0,
              Open_area + 0x8000},
  Attach_case{"inside a closed area", Closed_area, 0x1000, In_area, 0, -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"in an area where there is none", 0x600000, 0x1000, In_area, 0,
              -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"over a region", Region, 0x1000, 0, 0, -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"over the end of the space", 0xfffff000, 0x2000, 0, 0, -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"search skips page 0", 0, 0x2000, Search, 0, 0, 0x1000},
  Attach_case{"search skips areas and regions", Region - 0x1000, 0x2000, Search, 0, 0,
              Region + 0x1000},
  Attach_case{"search aligned", 0x201000, 0x1000, Search, 20, 0, 0x400000},
  Attach_case{"search aligned past a region", Region, 0x1000, Search, 20, 0, 0x600000},
  Attach_case{"search in an area", Open_area, 0x1000, Search | In_area, 0, 0, Open_area},
  Attach_case{"search in an area finds no room", Open_area, Area_size + 0x1000,
              Search | In_area, 0, -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"search alignment of 2^32", 0x10000, 0x1000, Search, 32, -ZV_EADDRNOTAVAIL, 0},
  Attach_case{"search without room at the top", 0xffffe000, 0x3000, Search, 0,
              -ZV_EADDRNOTAVAIL, 0}),
  case_name<Attach_case>);

TEST_F(Map, AttachOutsideTheUserSpace)
{
  // The map is rebuilt after the bounds change, so that it works with the new ones. user_space_end
  // is the last usable address, which makes 0xc0000000 the first one outside.
  destroy(rm);
  Kiv::user_space_start = 0x10000;
  Kiv::user_space_end = 0xbfffffff;
  rm = make<Region_map>();
  uint32_t a = 0xc0000000;
  EXPECT_EQ(rm->attach(&a, 0x1000, R, ds, 0, 0), -ZV_EADDRNOTAVAIL);
  a = 0xc0000000;                       // a search outside starts at the space's start
  EXPECT_EQ(rm->attach(&a, 0x1000, R | Search, ds, 0, 0), 0);
  EXPECT_EQ(a, 0x10000U);
}

// ------------------------------------------------------------------ detach

struct Detach_case
{
  char const *what;
  uint32_t addr, size, flags;
  long result;
  Region_map::Detached d;
  Ranges left;                          // regions after it
  std::vector<uint64_t> offsets;        // of the regions left
};

constexpr uint32_t D = 0x10000, D_off = 0x3000, Client = 77;

class Detach : public Map, public testing::WithParamInterface<Detach_case>
{
  void SetUp() override
  {
    Map::SetUp();
    uint32_t a = Region;
    // The fixture's region is taken out, so that left and offsets describe what remains of the one
    // region at D.
    rm->detach(a, 0x1000, 0, &d);
    a = D;
    ASSERT_EQ(rm->attach(&a, 0x8000, RW, ds, D_off, 0, Client), 0);
  }

protected:
  Region_map::Detached d;
};

TEST_P(Detach, Results)
{
  Detach_case const &c = GetParam();
  EXPECT_EQ(rm->detach(c.addr, c.size, c.flags, &d), c.result);
  if (c.result >= 0)
    {
      EXPECT_EQ(d.start, c.d.start);
      EXPECT_EQ(d.size, c.d.size);
      EXPECT_EQ(d.client, c.d.client);
    }
  EXPECT_EQ(ranges(rm->regions()), c.left);
  std::vector<uint64_t> offs;
  // An offset has to move with its start: cutting 0x2000 off the head leaves a region at D +
  // 0x2000 with offset 0x5000, so each remaining address still means the same dataspace byte.
  rm->regions().for_each([&](Region_map::Node const *n) { offs.push_back(n->offset); });
  EXPECT_EQ(offs, c.offsets);
}

// A result that is not an error tells what became of the region: 0 when it is gone, 1 when one
// piece is left, 2 when it was split. The range is widened to whole pages: 0x1000 bytes from D +
// 0x2800 end at D + 0x37ff, so D + 0x2000 to D + 0x3fff goes. D_whole removes all of the region
// however little the range covers, and returns its client.
INSTANTIATE_TEST_SUITE_P(Table, Detach, testing::Values(
  Detach_case{"whole", D, 0x8000, 0, 0, {D, 0x8000, Client}, {}, {}},
  Detach_case{"wider than the region", D - 0x4000, 0x10000, 0, 0, {D, 0x8000, Client}, {}, {}},
  Detach_case{"tail", D + 0x4000, 0x4000, 0, 1, {D + 0x4000, 0x4000, Invalid},
              {{D, D + 0x3fff}}, {D_off}},
  Detach_case{"tail and beyond", D + 0x4000, 0x10000, 0, 1, {D + 0x4000, 0x4000, Invalid},
              {{D, D + 0x3fff}}, {D_off}},
  Detach_case{"head", D, 0x2000, 0, 1, {D, 0x2000, Invalid}, {{D + 0x2000, D + 0x7fff}},
              {D_off + 0x2000}},
  Detach_case{"middle", D + 0x2000, 0x2000, 0, 2, {D + 0x2000, 0x2000, Invalid},
              {{D, D + 0x1fff}, {D + 0x4000, D + 0x7fff}}, {D_off, D_off + 0x4000}},
  Detach_case{"middle, in whole pages", D + 0x2800, 0x1000, 0, 2, {D + 0x2000, 0x2000, Invalid},
              {{D, D + 0x1fff}, {D + 0x4000, D + 0x7fff}}, {D_off, D_off + 0x4000}},
  Detach_case{"middle with the whole flag", D + 0x2000, 0x1000, Region_map::D_whole, 0,
              {D, 0x8000, Client}, {}, {}},
  Detach_case{"nothing there", 0x700000, 0x1000, 0, -ZV_ENOENT, {}, {{D, D + 0x7fff}}, {D_off}}),
  case_name<Detach_case>);

// A range over two regions removes the first and says there is more.
TEST_F(Map, DetachOverTwoRegionsNeedsTwoCalls)
{
  uint32_t a = Region + 0x1000;
  ASSERT_EQ(rm->attach(&a, 0x1000, R, ds, 0, 0, 5), 0);
  Region_map::Detached d;
  EXPECT_EQ(rm->detach(Region, 0x2000, 0, &d), long(Region_map::R_removed | Region_map::R_more));
  EXPECT_EQ(d.start, uint32_t(Region));
  // The same range again finds the second region, although its first page is already empty, and 0
  // says that nothing more is in it.
  EXPECT_EQ(rm->detach(Region, 0x2000, 0, &d), 0);
  EXPECT_EQ(d.client, 5U);
  EXPECT_TRUE(rm->regions().empty());
}

// The dataspace bytes behind the detached part are cleared for writable
// regions that ask for it, unless the caller keeps them.
TEST_F(Map, DetachClearsWhereAsked)
{
  struct { uint32_t flags, detach_flags; bool clears; } const cases[] = {
    {RW | Clear, 0, true},
    {RW | Clear, Region_map::D_keep, false},
    {R | Clear, 0, false},
    {RW, 0, false},
  };
  for (auto const &c : cases)
    {
      uint32_t a = 0x800000;
      ASSERT_EQ(rm->attach(&a, 0x4000, c.flags, ds, 0x10000, 0), 0);
      ds->cleared.clear();
      Region_map::Detached d;
      EXPECT_EQ(rm->detach(0x802000, 0x1000, c.detach_flags, &d), 2);
      // The third page of the region goes, which is dataspace offset 0x10000 + 0x2000.
      EXPECT_EQ(ds->cleared, c.clears ? Ranges({{0x12000, 0x1000}}) : Ranges());
      // Taking a page out of the middle left two pieces, and one call removes one region, hence
      // two calls; the next row needs the address free.
      rm->detach(0x800000, 0x4000, 0, &d);
      rm->detach(0x800000, 0x4000, 0, &d);
    }
}

// ------------------------------------------------------- find_free, areas

TEST_F(Map, FindFree)
{
  // got is 64 bits wide, so that -1 cannot be mistaken for an address; end is the last usable
  // byte, so 0x1000 to 0x1fff holds exactly one page. In the 2 MB row the start 0x301000 is
  // aligned to 0x400000, but the range up to 0x5fffff meets the fixture's region at 0x500000, so
  // the answer is 0x600000. From 0x80001000 the next multiple of 2^31 would be 2^32, outside the
  // space.
  struct { uint32_t addr, end, size; unsigned align; uint32_t flags; int64_t got; } const cases[] = {
    {0, 0xffffffff, 0x1000, 0, 0, 0x1000},
    {0, 0xffffffff, 0x1000, 0, In_area, 0},               // regions only
    {Open_area, 0xffffffff, 0x1000, 0, 0, Open_area + Area_size},
    {Open_area, 0xffffffff, 0x1000, 0, In_area, Open_area},
    {Region, 0xffffffff, 0x1000, 0, In_area, Region + 0x1000},
    {0x1000, 0xffffffff, 0x1000, 16, 0, 0x10000},
    {Closed_area + 0x1000, 0xffffffff, 0x200000, 20, 0, 0x600000},
    {0x1000, 0xfff, 0x1000, 0, 0, -1},                    // no room before end
    {0x1000, 0x1fff, 0x1000, 0, 0, 0x1000},               // exactly fits
    {0xfffff000, 0xffffffff, 0x2000, 0, 0, -1},
    {0x1000, 0xffffffff, 0, 0, 0, -1},
    {0x1000, 0xffffffff, 0x1000, 31, 0, 0x80000000},
    {0x80001000, 0xffffffff, 0x1000, 31, 0, -1},
  };
  for (auto const &c : cases)
    EXPECT_EQ(rm->find_free(c.addr, c.end, c.size, c.align, c.flags), c.got)
      << std::hex << c.addr << " " << c.size << " " << c.align;
}

TEST_F(Map, ReserveAndFreeAreas)
{
  uint32_t a = 0x900000;
  EXPECT_EQ(rm->reserve_area(&a, 0, 0, 0), -ZV_EADDRNOTAVAIL);
  // Unlike attach, an area smaller than a page is refused, not rounded up.
  EXPECT_EQ(rm->reserve_area(&a, 1, 0, 0), -ZV_EADDRNOTAVAIL);
  a = Open_area + Area_size - 0x1000;
  EXPECT_EQ(rm->reserve_area(&a, 0x2000, 0, 0), -ZV_EADDRNOTAVAIL);
  a = Open_area;
  EXPECT_EQ(rm->reserve_area(&a, 0x3000, Search, 0), 0);
  EXPECT_EQ(a, Open_area + Area_size);                    // behind the open one
  a = 0xfffff000;
  EXPECT_EQ(rm->reserve_area(&a, 0x2000, 0, 0), -ZV_EADDRNOTAVAIL);
  EXPECT_EQ(ranges(rm->areas()),
            (Ranges{{0, 0xfff}, {Open_area, Open_area + Area_size - 1},
                    {Open_area + Area_size, Open_area + Area_size + 0x2fff},
                    {Closed_area, Closed_area + Area_size - 1}}));
  // Any address inside names the area, not just its start; the second call shows that it is gone.
  EXPECT_EQ(rm->free_area(Open_area + 0x5000), 0);
  EXPECT_EQ(rm->free_area(Open_area + 0x5000), -ZV_ENOENT);
  a = Open_area + 0x8000;                 // a region may go there now
  EXPECT_EQ(rm->attach(&a, 0x1000, R, ds, 0, 0), 0);
}

// Reserved virtual ranges of the kernel info page become closed areas;
// page 0 gets its area unless one covers it already.
TEST_F(Map, BuiltInAreas)
{
  using Zv::Kip::Mem_desc;
  alignas(8) static uint8_t page[4096];
  auto *k = reinterpret_cast<zv_kernel_info_t *>(page);
  k->mem_info = 0x210 << 16 | 4;
  Mem_desc *d = k->mem_descs();
  // Conventional memory makes no area, nor does the physical descriptor d[2]; the last argument
  // marks a virtual one. d[3] begins inside d[1] and is dropped whole, not trimmed to the part
  // behind it.
  d[0] = Mem_desc(0, 0xffffffff, Mem_desc::Conventional, 0, true);
  d[1] = Mem_desc(0xb0000000, 0xb0ffffff, Mem_desc::Reserved, 0, true);
  d[2] = Mem_desc(0x40000000, 0x4fffffff, Mem_desc::Reserved);      // physical
  d[3] = Mem_desc(0xb0800000, 0xb1ffffff, Mem_desc::Reserved, 0, true);  // overlaps
  Kiv::kip = k;
  destroy(rm);
  rm = make<Region_map>();
  EXPECT_EQ(ranges(rm->areas()), (Ranges{{0, 0xfff}, {0xb0000000, 0xb0ffffff}}));
  EXPECT_EQ(rm->areas().find({0xb0000000, 0xb0000000})->flags, Reserved);
  uint32_t a = 0xb0001000;
  EXPECT_EQ(rm->attach(&a, 0x1000, R | In_area, ds, 0, 0), -ZV_EADDRNOTAVAIL);

  // Now the range covers page 0, so no area of its own is added there, and d[3], no longer
  // overlapping, gets its area after all.
  d[1] = Mem_desc(0, 0x3fff, Mem_desc::Reserved, 0, true);
  destroy(rm);
  rm = make<Region_map>();
  EXPECT_EQ(ranges(rm->areas()), (Ranges{{0, 0x3fff}, {0xb0800000, 0xb1ffffff}}));
  Kiv::kip = nullptr;
}

// ------------------------------------------------------------ page faults

struct Fault_case
{
  char const *what;
  // The region is attached with region_flags. The low bits of pf tell the access: in the rows 1 is
  // a read, 3 a write and 5 an execute.
  uint32_t region_flags, pf;
  long label;
  char const *text;                     // printed, when anything is
  unsigned rights;                      // asked of the dataspace
};

class Fault : public Map, public testing::WithParamInterface<Fault_case> {};

constexpr uint32_t F = 0x700000, F_pc = 0x1234;

TEST_P(Fault, Answers)
{
  Fault_case const &c = GetParam();
  uint32_t a = F;
  ASSERT_EQ(rm->attach(&a, 0x4000, c.region_flags, ds, 0x2000, 0), 0);
  Fake::utcb.values[0] = c.pf;
  Fake::utcb.values[1] = F_pc;
  Msg_tag t;
  std::string const out = Unit::output_of([&] {
    t = rm->dispatch(Msg_tag(ZV_PROTO_PAGE_FAULT, 2, 0, 0), 0, &Fake::utcb);
  });
  EXPECT_EQ(t.label(), c.label);
  EXPECT_EQ(out, c.text);
  if (c.label)
    return;
  EXPECT_EQ(t.items(), 1U);
  EXPECT_EQ(t.words(), 0U);
  // The page's distance from the region's start: a write at 0x703ffb gives 0x3000, and the
  // dataspace is asked for offset 0x5000.
  uint32_t const page = (c.pf & ~0xfffU) - F;
  // The answer's first word places the page: for the read at 0x701231 it is 0x701000 | 8. A region
  // with flag 0x10 adds 0x50.
  EXPECT_EQ(Fake::utcb.values[0], (F + page) | (c.region_flags & 0x10 ? 0x50U : 0U) | 8);
  ASSERT_EQ(ds->asked.size(), 1U);
  EXPECT_EQ(ds->asked[0].offset, 0x2000 + page);
  EXPECT_EQ(ds->asked[0].rights, c.rights);
  EXPECT_EQ(ds->asked[0].hot, c.pf);
  EXPECT_EQ(ds->asked[0].min, uint32_t(F));
  EXPECT_EQ(ds->asked[0].max, F + 0x3fffU);
  EXPECT_EQ(Fake::utcb.values[1], Zv_fpage::mem(Ds_base + 0x2000 + page, 12, c.rights).raw());
}

// The rights asked for follow the access, not the region: a read in an RW region asks for R alone,
// a write for RW. Without a region the answer is -ZV_ENOMEM, with one that forbids the access
// -ZV_EACCESS, and the printed address keeps the access bits.
INSTANTIATE_TEST_SUITE_P(Table, Fault, testing::Values(
  Fault_case{"read", RW, F + 0x1230 + 1, 0, "", R},
  Fault_case{"write", RW, F + 0x3ff8 + 3, 0, "", RW},
  Fault_case{"execute", R | X, F + 0x2000 + 5, 0, "", R | X},
  Fault_case{"cached", RW | 0x10, F + 1, 0, "", R | 0x10},
  Fault_case{"write to read only", R, F + 0x1000 + 3, -ZV_EACCESS,
             "rm: write page fault in readonly region at 0x701003 pc=0x1234\n", 0},
  Fault_case{"execute without x", RW, F + 5, -ZV_EACCESS,
             "rm: instruction page fault in non-exec region at 0x700005 pc=0x1234\n", 0},
  Fault_case{"read outside", RW, F + 0x4000 + 1, -ZV_ENOMEM,
             "rm: unhandled read page fault at 0x704001 pc=0x1234\n", 0},
  Fault_case{"write outside", RW, F - 0x1000 + 3, -ZV_ENOMEM,
             "rm: unhandled write page fault at 0x6ff003 pc=0x1234\n", 0},
  Fault_case{"execute outside", RW, 5, -ZV_ENOMEM,
             "rm: unhandled instruction page fault at 0x5 pc=0x1234\n", 0}),
  case_name<Fault_case>);

// The text of a page fault at pf and its answer's label.
std::pair<long, std::string> fault(Region_map *rm, uint32_t pf)
{
  Fake::utcb.values[0] = pf;
  Fake::utcb.values[1] = F_pc;
  Msg_tag t;
  std::string const out = Unit::output_of([&] {
    t = rm->dispatch(Msg_tag(ZV_PROTO_PAGE_FAULT, 2, 0, 0), 0, &Fake::utcb);
  });
  return {t.label(), out};
}

// Faults the dataspace cannot serve, faults in a region without one and
// after the dataspace died; the warnings stay quiet without the flag.
TEST_F(Map, FaultsThatFail)
{
  uint32_t a = F;
  // The region is two pages long but the dataspace ends after the first: 0xff000 + 0x1000 is its
  // size, 0x100000, so map_info refuses the second page with -ZV_ERANGE.
  ASSERT_EQ(rm->attach(&a, 0x2000, RW, ds, 0xff000, 0), 0);
  EXPECT_EQ(fault(rm, F + 0x1000 + 1),
            std::make_pair(long(-ZV_ENOMEM),
                           std::string("rm: mapping for page fault failed with error -99 at "
                                       "0x701001 pc=0x1234\n")));
  a = 0x800000;                         // an offset beyond 4 GB
  // Cut to 32 bits this offset would be 0, and the fault would be served with the wrong page.
  ASSERT_EQ(rm->attach(&a, 0x1000, RW, ds, 1ULL << 32, 0), 0);
  EXPECT_EQ(fault(rm, a + 1).second,
            "rm: mapping for page fault failed with error -99 at 0x800001 pc=0x1234\n");
  // The exception must not leave dispatch; it shows up as its error code, -12.
  ds->throw_oom = true;
  EXPECT_EQ(fault(rm, F + 1),
            std::make_pair(long(-ZV_ENOMEM),
                           std::string("rm: mapping for page fault failed with error -12 at "
                                       "0x700001 pc=0x1234\n")));
  Kiv::debug_mask = 0;
  EXPECT_EQ(fault(rm, F + 1), std::make_pair(long(-ZV_ENOMEM), std::string()));
  Kiv::debug_mask = Kiv::Dbg::Warn;

  a = 0x900000;
  // Reserved lets a region go without a dataspace; a fault there is answered like one outside any
  // region.
  ASSERT_EQ(rm->attach(&a, 0x1000, Reserved, nullptr, 0, 0), 0);
  EXPECT_EQ(fault(rm, a + 1).second, "rm: unhandled read page fault at 0x900001 pc=0x1234\n");

  // The regions attached from it stay in the map and must no longer lead to it; ds is set to null
  // to keep TearDown from destroying it twice.
  destroy(ds);
  ds = nullptr;
  EXPECT_EQ(fault(rm, F + 3),
            std::make_pair(long(-ZV_ENOMEM),
                           std::string("rm: unhandled write page fault at 0x700003 pc=0x1234\n")));
  // The region stays until it is detached.
  Region_map::Detached d;
  EXPECT_EQ(rm->detach(F, 0x2000, 0, &d), 0);
}

// ---------------------------------------------------------------- protocol

TEST_F(Map, ProtocolChecks)
{
  // The first word chooses the operation: 0 attach, 1 detach, 3 reserve, 4 free an area, 5 and 6
  // the lists of regions and areas. Detach, reserve and free need the W right on the capability.
  struct { std::vector<uint32_t> words; unsigned rights; long label; } const cases[] = {
    {{0, 0, 0x1000, R, 0, 0}, ZV_CAP_FPAGE_RWS, -ZV_EMSGTOOSHORT},   // attach: 7 words
    {{1, Region, 0x1000}, ZV_CAP_FPAGE_RWS, -ZV_EMSGTOOSHORT},       // detach: 4
    {{2, 0}, ZV_CAP_FPAGE_RWS, -ZV_EMSGTOOSHORT},
    {{2, 0, 0}, ZV_CAP_FPAGE_RWS, -ZV_EPERM},                         // refused
    {{3, 0, 0x1000, 0}, ZV_CAP_FPAGE_RWS, -ZV_EMSGTOOSHORT},          // reserve: 5
    {{4}, ZV_CAP_FPAGE_RWS, -ZV_EMSGTOOSHORT},
    {{5}, ZV_CAP_FPAGE_RWS, -ZV_EMSGTOOSHORT},
    {{6}, ZV_CAP_FPAGE_RWS, -ZV_EMSGTOOSHORT},
    {{7, 0, 0, 0, 0, 0, 0, 0}, ZV_CAP_FPAGE_RWS, -ZV_ENOSYS},
    {{1, Region, 0x1000, 0}, ZV_CAP_FPAGE_RS, -ZV_EPERM},             // no W right
    {{3, 0x900000, 0x1000, 0, 0}, ZV_CAP_FPAGE_RS, -ZV_EPERM},
    {{4, Open_area}, ZV_CAP_FPAGE_RS, -ZV_EPERM},
    {{4, 0x900000}, ZV_CAP_FPAGE_RWS, -ZV_ENOENT},
    {{0, 0x900000, 0x1000, R, 0, 0, 0}, ZV_CAP_FPAGE_RWS, -ZV_ENOENT},      // no dataspace
    {{0, 0x900000, 0x1000, R | 0x400, 0, 0, 0}, ZV_CAP_FPAGE_RWS, -ZV_EINVAL},
  };
  for (auto const &c : cases)
    EXPECT_EQ(call(c.words, c.rights).label(), c.label) << c.words[0] << " " << c.words.size();
  EXPECT_EQ(call({}).label(), -ZV_EMSGTOOSHORT);
  EXPECT_EQ(call({0}, ZV_CAP_FPAGE_RWS, {}, 0x4444).label(), -ZV_EBADPROTO);
  EXPECT_EQ(call({0}, ZV_CAP_FPAGE_RWS, {}, ZV_PROTO_PAGE_FAULT).label(), -ZV_EMSGTOOSHORT);
  EXPECT_EQ(ranges(rm->regions()), (Ranges{{Region, Region + 0xfff}}));
}

TEST_F(Map, AttachThroughTheProtocol)
{
  Fake_ds *ro = make<Fake_ds>(0x2000, R | X);
  // First word of an item that names an object of this server; 0x38, tried below, is not taken as
  // one.
  uint32_t const local = 0x3c;
  // W needs both the item's right and the dataspace's own flag: the second row lacks the first,
  // the fourth the second.
  struct { Fake_ds *d; unsigned item_rights; uint32_t flags; long label; } const cases[] = {
    {ds, ZV_CAP_FPAGE_RWS, RWX, 0},
    {ds, ZV_CAP_FPAGE_RS, RW, -ZV_EPERM},          // W needs the W right on the item
    {ds, ZV_CAP_FPAGE_RS, R | X | 0x30, 0},
    {ro, ZV_CAP_FPAGE_RWS, RW, -ZV_EPERM},         // W the dataspace lacks
    {ro, ZV_CAP_FPAGE_RWS, R | 0x8, -ZV_EPERM},
    {ro, ZV_CAP_FPAGE_RWS, R | X | Search, 0},
  };
  for (auto const &c : cases)
    {
      Msg_tag t = call({0, 0x900000, 0x1000, c.flags, 0x1000, 0, 0, 99}, ZV_CAP_FPAGE_RWS,
                       {local, c.d->ref(c.item_rights)});
      ASSERT_EQ(t.label(), c.label) << std::hex << c.flags;
      if (t.label())
        continue;
      uint32_t const a = Fake::utcb.values[0];
      EXPECT_EQ(t.words(), 1U);
      Region_map::Node const *n = rm->regions().find({a, a});
      ASSERT_TRUE(n);
      EXPECT_EQ(n->dataspace(), c.d);
      EXPECT_EQ(n->offset, 0x1000U);
      EXPECT_EQ(n->client, 99U);
      EXPECT_EQ(n->flags, c.flags & 0xffff);
      // Each served row detaches its region, so that the next can use 0x900000 again; the reply
      // gives start, size and client.
      t = call({1, a, 0x1000, 0});
      EXPECT_EQ(t.label(), 0);
      EXPECT_EQ(t.words(), 3U);
      EXPECT_EQ(Fake::utcb.values[0], a);
      EXPECT_EQ(Fake::utcb.values[1], 0x1000U);
      EXPECT_EQ(Fake::utcb.values[2], 99U);
    }
  // An item that is not a local object reference.
  EXPECT_EQ(call({0, 0x900000, 0x1000, R, 0, 0, 0}, ZV_CAP_FPAGE_RWS, {0x38, 0}).label(),
            -ZV_ENOENT);
  // A region without a dataspace needs no item.
  EXPECT_EQ(call({0, 0x900000, 0x1000, Reserved | R, 0, 0, 0}).label(), 0);
  destroy(ro);
}

TEST_F(Map, ListsEndAfter31)
{
  // With the fixture's this makes 41 regions, each with a free page after it, so that the walk has
  // gaps to cross.
  for (uint32_t i = 0; i < 40; ++i)
    {
      uint32_t a = 0x1000000 + i * 0x2000;
      ASSERT_EQ(rm->attach(&a, 0x1000, R, ds, 0, 0), 0);
    }
  Msg_tag t = call({5, 0});
  EXPECT_EQ(t.label(), 31);
  EXPECT_EQ(t.words(), 62U);
  EXPECT_EQ(Fake::utcb.values[0], uint32_t(Region));
  EXPECT_EQ(Fake::utcb.values[2], 0x1000000U);
  // A list begins with the region holding the given address, here number 35 counted from 0, so 35
  // to 39 are left: five pairs, the last end in word 9.
  t = call({5, 0x1000000 + 35 * 0x2000 + 0x800});   // inside the 36th
  EXPECT_EQ(t.label(), 5);
  EXPECT_EQ(Fake::utcb.values[0], 0x1000000U + 35 * 0x2000);
  EXPECT_EQ(Fake::utcb.values[9], 0x1000000U + 39 * 0x2000 + 0xfff);
  t = call({6, 0x1000});                 // the areas from the first ending after it
  EXPECT_EQ(t.label(), 2);
  EXPECT_EQ(Fake::utcb.values[0], uint32_t(Open_area));
  // A list stops after a node that reaches the end of the user space.
  uint32_t a = 0xfffff000;
  ASSERT_EQ(rm->attach(&a, 0x1000, R, ds, 0, 0), 0);
  // The 40th region and the one at the top: going on from 0xffffffff + 1 would wrap to 0 and start
  // over at the lowest region.
  EXPECT_EQ(call({5, 0x1000000 + 39 * 0x2000}).label(), 2);
}

TEST_F(Map, MetaAndIoFaults)
{
  EXPECT_EQ(call({0}, ZV_CAP_FPAGE_RWS, {}, ZV_PROTO_META).label(), 1);
  EXPECT_EQ(call({1, 0}, ZV_CAP_FPAGE_RWS, {}, ZV_PROTO_META).label(), 0);
  EXPECT_EQ(Fake::utcb.values[0], uint32_t(ZV_PROTO_RM));
  EXPECT_STREQ(reinterpret_cast<char const *>(&Fake::utcb.values[2]), "N4Orvu2RmE");
  std::string const out = Unit::output_of([&] {
    // The port is in the bits from 12 up and the log2 of the size in bits 6 to 11: 0x3f0c0 gives
    // port 0x3f and 2^3 = 8. In 0xfc0 that field is 63, and the size comes out as 0.
    EXPECT_EQ(call({0x3f0c0, 0x44}, ZV_CAP_FPAGE_RWS, {}, ZV_PROTO_IO_PAGE_FAULT).label(),
              -ZV_ENOMEM);
    EXPECT_EQ(call({0xfc0, 0x44}, ZV_CAP_FPAGE_RWS, {}, ZV_PROTO_IO_PAGE_FAULT).label(),
              -ZV_ENOMEM);
  });
  EXPECT_EQ(out, "KIV: IO-port-fault: port=0x3f size=8 pc=0x44\n"
                 "KIV: IO-port-fault: port=0x0 size=0 pc=0x44\n");
}

}
