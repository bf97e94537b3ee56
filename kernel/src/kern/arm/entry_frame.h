// The trap frame: 20 words at the top of every thread block, written by
// the entry stubs. Its order is fixed; the exception IPC and the vCPU
// state copy it as it stands.
#pragma once

#include "types.h"

struct Kernel_entry_frame
{
  Mword pfa;                 // fault address
  Mword error;               // HSR, or a debugger-entry code
  Mword r[13];
  Mword usp, ulr;            // the user's stack pointer and link register
  Mword klr;                 // the kernel's link register (debugger entries)
  Mword pc, psr;

  unsigned exception_class() const { return error >> 26; }
};

static_assert(sizeof(Kernel_entry_frame) == 20 * 4);
static_assert(__builtin_offsetof(Kernel_entry_frame, usp) == 15 * 4);
static_assert(__builtin_offsetof(Kernel_entry_frame, psr) == 19 * 4);

// Kernel-fault codes of the stubs for exceptions taken in HYP mode itself.
enum Kernel_fault_code { Kf_undef = 0, Kf_hvc = 1, Kf_pabt = 2, Kf_dabt = 3 };

extern "C" [[noreturn]] void kernel_fault(Kernel_entry_frame *frame, unsigned code);
void dump_exception(Kernel_entry_frame const *frame);
