#include "simple_malloc.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_fakes.h"
#include "kmem_alloc.h"
#include "sim_cpus.h"

namespace {

enum : size_t { Page = Simple_malloc::Page_size, Pages = Simple_malloc::Pages };

// A heap over test memory that starts out dirty, so that clearing shows.
struct Heap : ::testing::Test
{
  alignas(Page) static inline unsigned char mem[Simple_malloc::Heap_size];
  Simple_malloc h;

  void SetUp() override
  {
    std::memset(mem, 0xa5, sizeof(mem));
    h.init(mem);
  }

  static size_t block_size(void const *p) { return static_cast<size_t const *>(p)[-1]; }
  static size_t page_of(void const *p)
  { return (static_cast<unsigned char const *>(p) - mem) / Page; }
  unsigned used_pages() const { return Pages - __builtin_popcount(h.free_pages()); }

  static bool all(void const *p, unsigned char v, size_t n)
  {
    auto const *b = static_cast<unsigned char const *>(p);
    for (size_t i = 0; i < n; ++i)
      if (b[i] != v)
        return false;
    return true;
  }
};

TEST_F(Heap, SizeClassesAndPageRuns)
{
  struct { size_t size, block; unsigned pages; } const cases[] = {
    {1, 16, 1}, {8, 16, 1}, {9, 32, 1}, {120, 128, 1}, {121, 256, 1},
    {2040, 2048, 1}, {2041, 4096, 1}, {4088, 4096, 1}, {4089, 8192, 2},
    {61 * 1024, 16 * Page, 16},
  };
  for (auto const &c : cases)
    {
      SetUp();
      void *const p = h.alloc(c.size);
      ASSERT_NE(p, nullptr) << c.size;
      EXPECT_EQ(p, mem + 8) << c.size;
      EXPECT_EQ(block_size(p), c.block) << c.size;
      EXPECT_EQ(used_pages(), c.pages) << c.size;
      EXPECT_TRUE(all(p, 0, c.size)) << c.size;
    }
}

TEST_F(Heap, RequestsThatGetNothing)
{
  EXPECT_EQ(h.alloc(0), nullptr);
  EXPECT_EQ(h.alloc(Simple_malloc::Heap_size - 7), nullptr);   // 17 pages
  EXPECT_EQ(h.alloc(~size_t(0)), nullptr);
  EXPECT_EQ(h.alloc(~size_t(0) - 7), nullptr);
  EXPECT_EQ(h.free_pages(), 0xffffu);

  ASSERT_NE(h.alloc(61 * 1024), nullptr);
  EXPECT_EQ(h.alloc(Page - 8), nullptr);
  EXPECT_EQ(h.alloc(16), nullptr);   // a size class needs a page too
}

TEST_F(Heap, SmallBlocksShareTheirClassPages)
{
  // A page of 32-byte blocks, handed out in address order.
  std::vector<unsigned char *> b;
  for (size_t i = 0; i < Page / 32; ++i)
    b.push_back(static_cast<unsigned char *>(h.alloc(20)));
  for (size_t i = 0; i < b.size(); ++i)
    EXPECT_EQ(b[i], mem + i * 32 + 8);
  EXPECT_EQ(used_pages(), 1u);
  // Another class takes a page of its own; a full class the next one.
  EXPECT_EQ(h.alloc(40), mem + Page + 8);
  EXPECT_EQ(h.alloc(20), mem + 2 * Page + 8);

  // Freed: cleared with its header, reused first, its page kept.
  std::memset(b[5], 0x5a, 24);
  h.free(b[5]);
  EXPECT_TRUE(all(b[5] - 8 + sizeof(void *), 0, 32 - sizeof(void *)));
  EXPECT_EQ(used_pages(), 3u);
  h.free(b[5]);                      // freed twice: ignored
  h.free(nullptr);
  EXPECT_EQ(h.alloc(20), b[5]);
  EXPECT_EQ(h.alloc(20), mem + 2 * Page + 40);
}

TEST_F(Heap, PageRunsTakeTheLowestFit)
{
  void *a = h.alloc(Page);            // pages 0-1
  void *b = h.alloc(Page - 8);        // page 2
  void *c = h.alloc(3 * Page);        // pages 3-6
  EXPECT_EQ(page_of(b), 2u);
  EXPECT_EQ(page_of(c), 3u);
  h.free(a);
  h.free(a);                          // a second time: ignored
  EXPECT_EQ(h.free_pages(), 0xff83u);
  EXPECT_EQ(page_of(h.alloc(2 * Page)), 7u);   // 2 pages + header do not fit in 0-1
  EXPECT_EQ(page_of(h.alloc(Page)), 0u);
  EXPECT_EQ(h.free_pages(), 0xfc00u);
}

TEST_F(Heap, Realloc)
{
  // Null allocates; size 0 frees; the same block size keeps the block.
  char *p = static_cast<char *>(h.realloc(nullptr, 16));
  ASSERT_EQ(p, reinterpret_cast<char *>(mem + 8));
  std::strcpy(p, "0123456789");
  EXPECT_EQ(h.realloc(p, 24), p);
  EXPECT_EQ(block_size(p), 32u);

  // A small block moves: contents kept, the old block back on its list.
  char *q = static_cast<char *>(h.realloc(p, 100));
  EXPECT_EQ(block_size(q), 128u);
  EXPECT_STREQ(q, "0123456789");
  EXPECT_EQ(h.alloc(24), p);
  // ... also into a page run.
  char *r = static_cast<char *>(h.realloc(q, 3000));
  EXPECT_EQ(block_size(r), 4096u);
  EXPECT_STREQ(r, "0123456789");
  EXPECT_EQ(page_of(r), 2u);

  // A page run grows in place onto the free pages behind it, without
  // clearing what it gains, and shrinks in place.
  std::memset(mem + 3 * Page, 0x77, Page);
  EXPECT_EQ(h.realloc(r, 2 * Page), r);
  EXPECT_EQ(block_size(r), 3 * Page);
  EXPECT_EQ(mem[3 * Page], 0x77);
  EXPECT_EQ(h.realloc(r, 100), r);
  EXPECT_EQ(block_size(r), Page);
  EXPECT_EQ(h.free_pages(), 0xfff8u);

  // Blocked behind: it moves to the lowest free run, contents copied.
  void *behind = h.alloc(Page);       // pages 3-4
  char *moved = static_cast<char *>(h.realloc(r, Page));
  EXPECT_EQ(page_of(moved), 5u);
  EXPECT_STREQ(moved, "0123456789");
  EXPECT_EQ(h.free_pages(), 0xff84u);

  // No room: null, the block kept; a freed page run is refused.
  void *rest = h.alloc(9 * Page - 8);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(h.realloc(moved, 3 * Page), nullptr);
  EXPECT_STREQ(moved, "0123456789");
  h.free(behind);
  EXPECT_EQ(h.realloc(behind, 100), nullptr);
  EXPECT_EQ(h.realloc(moved, ~size_t(0)), nullptr);
  EXPECT_EQ(h.realloc(moved, 0), nullptr);
  EXPECT_EQ(h.free_pages(), 0x007cu);

  // A small block that cannot move stays where it is.
  char *s = static_cast<char *>(h.alloc(8));
  std::strcpy(s, "small");
  EXPECT_EQ(h.realloc(s, 5 * Page), nullptr);
  EXPECT_STREQ(s, "small");
}

TEST(Simple_malloc_init, TakesItsHeapFromKernelMemory)
{
  Kmem_alloc *const saved = Kmem_alloc::_alloc;
  Kmem_alloc::_alloc = Sim::heap();
  simple_malloc_init();
  void *const p = simple_malloc_alloc(100);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(simple_malloc_realloc(p, 0), nullptr);

  // Without 64 KiB of kernel memory the kernel does not start.
  std::vector<void *> taken;
  while (void *b = Sim::heap()->alloc(Simple_malloc::Heap_size))
    taken.push_back(b);
  EXPECT_EQ(stop_message(simple_malloc_init), "No memory for simple_malloc heap");
  for (void *b : taken)
    Sim::heap()->free(Simple_malloc::Heap_size, b);
  Kmem_alloc::_alloc = saved;
}

}
