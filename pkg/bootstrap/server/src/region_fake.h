// Unit tests: RAM in the test's own memory, Size bytes at an Align
// boundary, and the boot loader's lists over it.
#pragma once

#include <cstdlib>
#include <cstring>

#include "region.h"

template<unsigned long Size, unsigned long Align>
struct Fake_ram
{
  static constexpr unsigned long Ram_size = Size;
  static inline char *const ram_mem = static_cast<char *>(std::aligned_alloc(Align, Size));
  unsigned long const ram_base = reinterpret_cast<unsigned long>(ram_mem);
  Region ram_store[4], reg_store[32];
  Memory mem{&ram, &regions};

  // `ram` of one entry over it, `regions` empty, mem_manager joining them;
  // every byte 0xee, so that what gets cleared or written shows.
  void reset_ram()
  {
    std::memset(ram_mem, 0xee, Size);
    ram.init(ram_store, 4, "RAM");
    regions.init(reg_store, 32, "regions");
    mem_manager = &mem;
    ram.add(Region::start_size(ram_base, Size, ".ram", Region::Ram));
  }
};
