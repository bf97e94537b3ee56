// Kernel copies of memory that user level shares with the kernel and may
// change at any time (from another CPU): taken once, so that what the
// kernel checks is what it uses.
#pragma once

// One word, read once.
template<typename T>
inline T read_once(T const &shared)
{ return __atomic_load_n(&shared, __ATOMIC_RELAXED); }

// A whole record.
template<typename T>
inline T snapshot(T const *shared)
{
  T copy;
  __builtin_memcpy(&copy, shared, sizeof(T));
  // From here on the compiler reads the copy, never the shared record.
  asm volatile("" : : "r"(&copy) : "memory");
  return copy;
}
