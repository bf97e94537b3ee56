// What compiled C++ needs beneath the kernel. Static objects are never
// destroyed and never deleted; kernel objects bring their own allocators.

#include <stddef.h>

#include "panic.h"

extern "C" {

void *__dso_handle;

int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }

[[noreturn]] void __cxa_pure_virtual()
{ panic("pure virtual function called"); }

}

void operator delete(void *obj) noexcept
{ panic("operator delete called for the static object at %p", obj); }

void operator delete(void *obj, size_t) noexcept
{ panic("operator delete called for the static object at %p", obj); }
