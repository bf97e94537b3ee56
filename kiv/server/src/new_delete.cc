// Objects of at most 1024 bytes live in the default heap container. A
// plain new never answers null: the compiler would run the constructor
// on it.

#include <new>

#include "q_alloc.h"

void *operator new(size_t size) { return Kiv::kiv_alloc().alloc_or_throw(size, 8); }
void *operator new[](size_t size) { return Kiv::kiv_alloc().alloc_or_throw(size, 8); }
void *operator new(size_t size, std::nothrow_t const &) noexcept { return Kiv::kiv_alloc().alloc(size, 8); }
void *operator new[](size_t size, std::nothrow_t const &) noexcept { return Kiv::kiv_alloc().alloc(size, 8); }

void operator delete(void *p) noexcept
{
  if (p)
    Kiv::Malloc_container::owner_of(p)->free(p);
}

void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, size_t) noexcept { operator delete(p); }
void operator delete[](void *p, size_t) noexcept { operator delete(p); }
