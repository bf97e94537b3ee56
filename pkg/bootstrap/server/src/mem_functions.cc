// memcpy, memmove and memset for code that runs with the MMU off, where
// every access must be aligned (the C library's versions are not).

#include <stddef.h>
#include <stdint.h>

// Keeps GCC from turning the loops below into calls of memcpy or memset, which would make these
// functions call themselves without end.
#define NO_CALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace {

inline bool words_ok(void const *a, void const *b, size_t n)
{
  // One OR tests all three at once. The size counts too, so the word loops leave no tail: aligned
  // pointers with n = 6 give 2 and take the byte loop.
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b) | n) & 3) == 0;
}

}

extern "C" {

NO_CALLS void *memcpy(void *dst, void const *src, size_t n)
{
  if (words_ok(dst, src, n))
    {
      uint32_t *d = static_cast<uint32_t *>(dst);
      uint32_t const *s = static_cast<uint32_t const *>(src);
      for (size_t i = 0; i < n / 4; ++i)
        d[i] = s[i];
    }
  else
    {
      uint8_t *d = static_cast<uint8_t *>(dst);
      uint8_t const *s = static_cast<uint8_t const *>(src);
      for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
    }
  return dst;
}

NO_CALLS void *memmove(void *dst, void const *src, size_t n)
{
  // A destination below the source may overlap it, because memcpy above copies upwards; that
  // direction must stay.
  if (dst <= src || static_cast<uint8_t const *>(src) + n <= dst)
    return memcpy(dst, src, n);

  // Overlap with the destination above: copy backwards.
  if (words_ok(dst, src, n))
    {
      uint32_t *d = static_cast<uint32_t *>(dst);
      uint32_t const *s = static_cast<uint32_t const *>(src);
      for (size_t i = n / 4; i-- > 0;)
        d[i] = s[i];
    }
  else
    {
      uint8_t *d = static_cast<uint8_t *>(dst);
      uint8_t const *s = static_cast<uint8_t const *>(src);
      for (size_t i = n; i-- > 0;)
        d[i] = s[i];
    }
  return dst;
}

NO_CALLS void *memset(void *dst, int c, size_t n)
{
  uint8_t *d = static_cast<uint8_t *>(dst);
  // Bytes up to the first word boundary; n is tested too, as a short fill may end before it.
  while (n && (reinterpret_cast<uintptr_t>(d) & 3))
    {
      *d++ = c;
      --n;
    }
  // The cast drops the higher bits of c, so -1 gives 0xffffffff.
  uint32_t w = 0x01010101U * static_cast<uint8_t>(c);
  for (; n >= 4; n -= 4, d += 4)
    *reinterpret_cast<uint32_t *>(d) = w;
  while (n--)
    *d++ = c;
  return dst;
}

}
