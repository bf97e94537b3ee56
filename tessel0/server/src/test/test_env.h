// Shared pieces of the root pager's unit tests: host pages for the page
// pool, the console stream caught in a string, and maps over one slab.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "basic_ostream.h"
#include "fatal.h"
#include "fake_ipc.h"
#include "mem_map.h"
#include "node_slab.h"
#include "page_pool.h"

// 4 KB-aligned host memory, freed at the end of the test.
struct Host_pages
{
  explicit Host_pages(unsigned n)
  : count(n), mem(static_cast<char *>(std::aligned_alloc(4096, n * 4096)))
  {}
  ~Host_pages() { std::free(mem); }
  uint32_t page(unsigned i) const { return uint32_t(reinterpret_cast<uintptr_t>(mem) + i * 4096); }
  uint32_t first() const { return page(0); }
  uint32_t last_byte() const { return page(count) - 1; }

  unsigned count;
  char *mem;
};

struct Captured_cout : Zv::IOBackend
{
  Captured_cout() { Zv::cout.iob = this; }
  ~Captured_cout() { Zv::cout.iob = nullptr; }
  void write(char const *text, int len) override { text_.append(text, len); }
  std::string take() { std::string s; s.swap(text_); return s; }
  std::string const &text() const { return text_; }
  std::string text_;
};

// A RAM map and an I/O map over one slab; the slab's pool holds `pages`
// host pages. With feed, the RAM map also feeds the slab (morecore).
struct Maps_env
{
  explicit Maps_env(unsigned pages = 4, bool feed = false)
  : host(pages), slab(&pool), ram(&slab, feed ? &ram : nullptr), iomem(&slab, feed ? &ram : nullptr)
  {
    set_fatal_ipc(&ipc);
    for (unsigned i = 0; i < pages; ++i)
      pool.add(host.page(i));
  }
  ~Maps_env() { set_fatal_ipc(nullptr); }

  Captured_cout out;
  Fake_ipc ipc;
  Host_pages host;
  Page_pool pool;
  Node_slab slab;
  Mem_map ram;
  Mem_map iomem;
};

// A map's ranges in address order.
inline std::vector<Mem_map::Range> ranges(Mem_map const &m)
{
  std::vector<Mem_map::Range> v;
  m.for_each([&](Mem_map::Range const &r) { v.push_back(r); return true; });
  return v;
}

inline bool operator==(Mem_map::Range const &a, Mem_map::Range const &b)
{ return a.start == b.start && a.end == b.end && a.kind == b.kind; }

inline std::ostream &operator<<(std::ostream &o, Mem_map::Range const &r)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "{%#x|%u, %#x, %u}", r.start_page(), r.owner(), r.end, r.kind);
  return o << buf;
}

// Height of a subtree; fails the test on a broken AVL invariant, a wrong
// balance byte or a wrong order.
int avl_check(Mem_map::Node const *n, uint32_t const *low = nullptr, uint32_t const *high = nullptr);
