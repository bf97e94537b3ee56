// Objects that live in a heap container: new takes the container that
// pays for the object (the default container when none is named), delete
// finds the container from the object's address.
#pragma once

#include <stddef.h>

#include "q_alloc.h"

namespace Kiv {

class Heap_object
{
public:
  static void *operator new(size_t size) { return kiv_alloc().alloc_or_throw(size, 8); }
  static void *operator new(size_t size, Malloc_container *c) { return c->alloc_or_throw(size, 8); }
  static void *operator new(size_t, void *at) noexcept { return at; }
  static void operator delete(void *p) { Malloc_container::owner_of(p)->free(p); }
  // A constructor that raised: the memory goes back at once.
  static void operator delete(void *p, Malloc_container *c) { c->free(p); }
  static void operator delete(void *, void *) noexcept {}
};

}
