// The current context: every kernel stack lies in the 4 KB thread block
// whose start holds the context, so it is the stack pointer rounded down.
#pragma once

#include "config.h"
#include "types.h"

class Context;

inline Context *current()
{
  static_assert((Config::Thread_block_size & (Config::Thread_block_size - 1)) == 0);
  // Two instructions instead of three for the mask: this runs many times
  // on every IPC.
  Mword sp;
  asm("mov %0, sp\n\tbfc %0, #0, %1" : "=r"(sp) : "i"(__builtin_ctz(Config::Thread_block_size)));
  return reinterpret_cast<Context *>(sp);
}
