// The two kernel pages at the top of every user space: the system-call
// page (0xfffff000), built once from kernel memory, through which user
// code enters the kernel and finds its UTCB, and the kernel library page
// (0xffffe000), a page of kernel text with atomic memory operations.
#pragma once

#include "types.h"

class Sys_call_page
{
public:
  enum : Mword
  {
    Size = 4096,
    Hvc = 0xe1400070,                  // HVC #0: every word outside the stubs
    Utcb_stub = 0xf00,                 // r0 := own UTCB
    Barrier_stub = 0xf40,              // DMB SY
    Set_tls_stub = 0xf80,              // thread operation 0x10 with r0
  };

  // Builds the page and hands it to the memory spaces; a static
  // initialiser, after the kernel allocator.
  static void init();
  // The same with the page given (null: no memory).
  static void setup(void *block);
  // The page's contents.
  static void fill(Mword *page);
};

// The kernel library page: atomic add (address, value) -> new value at
// 0x000, compare-and-swap (address, expected, new) -> 1 or 0 at 0x100,
// exchange (address, new) -> old value at 0x200. No barriers.
extern "C" char const kernel_lib_page[];
