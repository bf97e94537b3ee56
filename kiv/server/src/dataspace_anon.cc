/*
 * Takes the whole memory of a contiguous dataspace at creation, charges it to the quota, clears
 * it, and undoes this in the destructor. Memory and charge are both counted in the rounded size,
 * while _size may keep the smaller size asked for.
 */
#include "dataspace_anon.h"

#include <string.h>

#include "page_alloc.h"
#include "q_alloc.h"
#include "runtime_error.h"
#include "sys.h"

namespace Kiv {

namespace {

inline uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Memory from the page allocator that goes back unless it is kept.
class Mem_holder
{
public:
  Mem_holder(void *m, size_t size) : _m(m), _size(size) {}
  ~Mem_holder()
  {
    if (_m)
      Page_alloc::instance().free(_m, _size);
  }
  void *keep()
  {
    void *m = _m;
    _m = nullptr;
    return m;
  }

private:
  void *_m;
  size_t _size;
};

}

// The base starts with address 0 and size 0, so even with F_counted it counts no page. _size and
// _start are filled in once the memory is there.
Dataspace_anon::Dataspace_anon(long size, uint32_t flags, unsigned page_shift)
: Dataspace_cont(0, 0, flags, page_shift)
{
  Quota &q = Q_alloc::quota_of(this);
  Page_alloc &pa = Page_alloc::instance();
  uint64_t const ps = page_size();
  uint32_t got;
  void *m;
  if (size >= 0)
    {
      uint64_t const rounded = (uint64_t(size) + ps - 1) & ~(ps - 1);
      if (rounded > 0xffffffff || !q.alloc(uint32_t(rounded)))
        Zv::throw_out_of_memory();
      got = uint32_t(rounded);
      m = pa.alloc(got, size_t(ps));
      if (!m)
        {
          q.free(got);
          Zv::throw_out_of_memory();
        }
      _size = uint32_t(size);
    }
  else
    {
      // With a limit of 0x100000, 0x40000 used, ample free memory and a size of -0x10000, usable
      // is 0xc0000 and want 0xb0000.
      uint64_t const limit = q.limit() == Quota::No_limit || !q.limit() ? 0x7fffffff : q.limit();
      uint64_t const usable = min64(pa.avail(), limit > q.used() ? limit - q.used() : 0);
      uint64_t const leave = uint64_t(-int64_t(size));
      if (leave >= usable || leave >= limit)
        Zv::throw_out_of_memory();
      uint64_t const want = min64(usable - leave, limit - leave) & ~(ps - 1);
      if (!want)
        Zv::throw_out_of_memory();
      size_t max = size_t(want);
      m = pa.alloc_max(size_t(ps), max, size_t(ps), size_t(ps));
      if (!m)
        Zv::throw_out_of_memory();
      // The charge follows the allocation because the size is known only then; if the quota
      // refuses, the holder gives the memory back during the throw.
      Mem_holder h(m, max);
      if (!q.alloc(uint32_t(max)))
        Zv::throw_out_of_memory();
      h.keep();
      got = uint32_t(max);
      _size = got;
    }

  memset(m, 0, got);
  uintptr_t const a = reinterpret_cast<uintptr_t>(m);
  mem_op(0, a, a + got);
  _start = a;
}

Dataspace_anon::~Dataspace_anon()
{
  // Nobody may still reach the memory once the page allocator keeps its
  // list in it.
  unmap_all();
  // The memory is the rounded size, and the quota paid for that.
  uint32_t const size = uint32_t(rounded_size());
  Page_alloc::instance().free(reinterpret_cast<void *>(_start), size);
  Q_alloc::quota_of(this).free(size);
}

}
