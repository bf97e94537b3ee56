/*
 * Charges heap pages to a quota before taking them from the physical page allocator, and gives
 * both back when a page is freed.
 */
#include "q_alloc.h"

#include <assert.h>

#include "malloc_page.h"
#include "page_alloc.h"

namespace Kiv {

void Q_alloc::reparent(Malloc_container *new_container)
{
  auto *newq = dynamic_cast<Q_alloc *>(new_container);
  assert(newq != 0);
  newq->_quota.free(_quota.limit());
}

void *Q_alloc::get_mem()
{
  if (!_quota.alloc(Malloc_page::Size))
    return nullptr;
  void *p = Page_alloc::instance().alloc(Malloc_page::Size, Malloc_page::Size);
  // Undoes the charge, else a failed attempt would use up quota for good.
  if (!p)
    _quota.free(Malloc_page::Size);
  return p;
}

void Q_alloc::free_mem(void *page)
{
  Page_alloc::instance().free(page, Malloc_page::Size);
  _quota.free(Malloc_page::Size);
}

Quota &Q_alloc::quota_of(void const *object)
{
  auto *q = dynamic_cast<Q_alloc *>(Malloc_container::owner_of(object));
  assert(q);
  return q->_quota;
}

Q_alloc &kiv_alloc()
{
  static Q_alloc c(0);
  return c;
}

}
