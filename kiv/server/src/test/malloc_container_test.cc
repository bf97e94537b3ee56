/*
 * Small allocations are served from pages cut into equal slots; the tests check the slot sizes,
 * when pages are taken and returned, and how failure shows. Counting sits between the container
 * and its page source, so a test can watch pages pass through get_mem() and free_mem(), or refuse
 * them by setting dry.
 */
#include <vector>

#include "malloc_container.h"
#include "runtime_error.h"
#include "test_env.h"

namespace {

// A container that counts the pages it takes and returns, and can be
// made to run dry.
struct Counting : Kiv::Malloc_container
{
  void *get_mem() override
  {
    if (dry)
      return nullptr;
    ++taken;
    return Kiv::Malloc_container::get_mem();
  }
  void free_mem(void *p) override
  {
    ++returned;
    Kiv::Malloc_container::free_mem(p);
  }
  unsigned pages_held() const
  {
    unsigned n = 0;
    for (Kiv::Malloc_page *p = pages(); p; p = p->next)
      ++n;
    return n;
  }
  bool dry = false;
  unsigned taken = 0, returned = 0;
};

TEST(MallocContainer, SlotClasses)
{
  Unit::seed_page_alloc();
  // The slot is the larger of size and alignment, rounded up to a power of two of at least 16: 17
  // gives 32, and 8 bytes aligned to 64 give 64. Each capacity is one slot short of a 4096 byte
  // page, as in 4096 / 16 - 1 = 255.
  struct { size_t size, align, slot; unsigned capacity; } const cases[] = {
    {1, 0, 16, 255}, {16, 8, 16, 255}, {17, 8, 32, 127}, {100, 8, 128, 31},
    {8, 64, 64, 63}, {512, 8, 512, 7}, {1024, 8, 1024, 3},
  };
  for (auto const &c : cases)
    {
      Counting m;
      void *p = m.alloc(c.size, c.align);
      ASSERT_TRUE(p) << c.size;
      Kiv::Malloc_page *pg = Kiv::Malloc_page::of(p);
      EXPECT_EQ(1U << pg->shift, c.slot) << c.size;
      EXPECT_EQ(pg->capacity, c.capacity) << c.size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.slot, 0U) << c.size;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) + c.slot, pg->end_data()) << "slot 0 ends the page";
      EXPECT_EQ(Kiv::Malloc_container::owner_of(p), &m);
      m.free(p);
      EXPECT_EQ(m.returned, 1U) << c.size;
    }
  Counting m;
  // The largest slot is 1024 bytes, so this request fails before a page is taken for it.
  EXPECT_EQ(m.alloc(1025, 0), nullptr);
  EXPECT_EQ(m.taken, 0U);
}

TEST(MallocContainer, PagesFillAndEmpty)
{
  Unit::seed_page_alloc();
  Counting m;
  std::vector<void *> v;
  for (int i = 0; i < 256; ++i)
    v.push_back(m.alloc(16, 8));
  EXPECT_EQ(m.taken, 2U);             // the 256th opens a second page
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t k = i + 1; k < v.size(); ++k)
      ASSERT_NE(v[i], v[k]);
  // The last pointer is alone on the second page, so freeing it empties that page, which goes back
  // at once.
  m.free(v.back());
  EXPECT_EQ(m.returned, 1U);
  EXPECT_EQ(m.pages_held(), 1U);
  // Freed slots are handed out again before a new page is taken.
  m.free(v[7]);
  // The first page was full, so v[7] is its one free slot.
  EXPECT_EQ(m.alloc(16, 8), v[7]);
  v.pop_back();
  for (void *p : v)
    m.free(p);
  EXPECT_EQ(m.returned, 2U);
  EXPECT_EQ(m.pages_held(), 0U);
}

TEST(MallocContainer, WrongContainerFreesNothing)
{
  Unit::seed_page_alloc();
  Counting a, b;
  void *p = a.alloc(32, 8);
  Kiv::debug_mask = Kiv::Dbg::Info;
  EXPECT_EQ(Unit::output_of([&] { b.free(p); }), "KIV: WARNING: free called on wrong allocator.\n");
  // The slot still counts as used, so its real owner can free it afterwards.
  EXPECT_EQ(Kiv::Malloc_page::of(p)->used, 1);
  a.free(p);
}

// What operator new does: exhaustion raises, so no constructor ever runs
// on null.
TEST(MallocContainer, AllocOrThrowRaisesOutOfMemory)
{
  Unit::seed_page_alloc();
  Counting m;
  m.dry = true;
  EXPECT_THROW(m.alloc_or_throw(64, 8), Zv::Out_of_memory);
  // 2048 is beyond the largest slot and would raise even with pages to spare.
  EXPECT_THROW(m.alloc_or_throw(2048, 8), Zv::Out_of_memory);
  m.dry = false;
  void *p = m.alloc_or_throw(64, 8);
  EXPECT_TRUE(p);
  m.free(p);
}

}
