// What the loader learns about a program for its start: where its thread
// begins, what its aux vector tells, and where its stack, UTCB area and
// view of the kernel info page lie.
#pragma once

#include <stdint.h>

namespace Kiv {

struct Prog_start_info
{
  enum : uint32_t
  {
    Default_stack = 0x80000000, Default_stack_size = 0x8000,
    Default_kip = 0xaffff000,
    Default_utcb_area = 0xb3000000, Default_utcb_order = 13,
    Utcb_size = 512,
  };

  uint32_t start = 0;                   // the first instruction of the thread
  // An interpreter runs first: the program's own entry and the
  // interpreter's load bias.
  bool has_entry = false;
  uint32_t entry = 0;
  uint32_t interp_base = 0;
  // The program's PT_PHDR: the table's address and its entries.
  bool has_phdrs = false;
  uint32_t phdrs = 0;
  uint32_t phnum = 0;

  uint32_t stack = Default_stack;
  uint32_t stack_size = Default_stack_size;
  uint32_t kip = Default_kip;
  uint32_t utcb_area = Default_utcb_area;
  unsigned utcb_order = Default_utcb_order;

  uint32_t dbg = 0;                     // debug mask for the program
  uint32_t ldr_flags = 0;

  uint32_t stack_top() const { return stack + stack_size; }
};

}
