/*
 * Grows the C library's heap by whole pages: a request of 1 byte takes 4096. brk follows the end
 * of the newest block.
 */
#include "morecore.h"

#include <stdint.h>

#include "page_alloc.h"

namespace Kiv {

namespace { uintptr_t brk; }

void *morecore(ptrdiff_t n)
{
  if (n <= 0)
    return reinterpret_cast<void *>(brk);
  size_t const size = (size_t(n) + 0xfff) & ~size_t(0xfff);
  void *b = Page_alloc::instance().alloc(size, 0x1000);
  if (!b)
    return reinterpret_cast<void *>(~uintptr_t(0));
  brk = reinterpret_cast<uintptr_t>(b) + size;
  return b;
}

}
