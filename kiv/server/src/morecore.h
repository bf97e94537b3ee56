// The C library's memory: its allocator grows the heap through morecore,
// which takes whole pages from the page allocator and never gives them
// back.
#pragma once

#include <stddef.h>

namespace Kiv {

// n <= 0: the current break (0 before the first growth); otherwise n
// rounded up to 4096 bytes, or (void *)-1 when no memory is left.
void *morecore(ptrdiff_t n);

}
