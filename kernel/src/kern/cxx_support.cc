// What compiled C++ and the installed zlib need beneath the kernel. Static
// objects are never destroyed and never deleted; kernel objects bring their
// own allocators, and so does the gzip stream for zlib.

#include <stddef.h>

#include "panic.h"

extern "C" {

void *__dso_handle;

int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }

[[noreturn]] void __cxa_pure_virtual()
{ panic("pure virtual function called"); }

// zlib is built with the stack protector.
unsigned long __stack_chk_guard = 0x7a76b007;
[[noreturn]] void __stack_chk_fail() { panic("stack smashing detected"); }

// zlib's default allocator names these; the kernel has no such heap.
void *malloc(size_t size) { panic("malloc(%u) in the kernel", unsigned(size)); }
void free(void *p) { panic("free(%p) in the kernel", p); }

}

void operator delete(void *obj) noexcept
{ panic("operator delete called for the static object at %p", obj); }

void operator delete(void *obj, size_t) noexcept
{ panic("operator delete called for the static object at %p", obj); }
