// The current context: every kernel stack lies in the 4 KB thread block
// whose start holds the context, so it is the stack pointer rounded down.
#pragma once

#include "config.h"
#include "types.h"

class Context;

inline Context *current()
{
  Mword sp;
  asm("mov %0, sp" : "=r"(sp));
  return reinterpret_cast<Context *>(sp & ~Mword(Config::Thread_block_size - 1));
}
