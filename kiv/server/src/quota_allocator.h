// Memory for the parts of an object (tree nodes, entries) from the
// container that holds the object, so that they are paid from the same
// quota and go when the object's allocator goes.
#pragma once

#include <stddef.h>

#include <new>

#include "malloc_container.h"

namespace Kiv {

class Quota_allocator
{
public:
  explicit Quota_allocator(Malloc_container *c) : _c(c) {}
  // The allocator of the container that holds the object.
  static Quota_allocator of(void const *object) { return Quota_allocator(Malloc_container::owner_of(object)); }

  // Null when the quota or the memory is exhausted.
  void *alloc(size_t size, size_t align = 8) const { return _c->alloc(size, align); }
  static void free(void *p) { Malloc_container::owner_of(p)->free(p); }

  // A T built in such memory, or null; give it back with destroy.
  template<typename T, typename... A>
  T *make(A &&...args) const
  {
    void *m = alloc(sizeof(T), alignof(T));
    return m ? new (m) T(static_cast<A &&>(args)...) : nullptr;
  }
  template<typename T>
  static void destroy(T *o)
  {
    o->~T();
    free(o);
  }

  Malloc_container *container() const { return _c; }

private:
  Malloc_container *_c;
};

}
