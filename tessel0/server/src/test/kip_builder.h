// A kernel info page in host memory with chosen memory descriptors.
#pragma once

#include <cstring>
#include <vector>

#include <zv/kip.h>

// Owns one zeroed, page-aligned 4 KB block for the life of the object; pointers from kip() end
// with it.
struct Kip_builder
{
  explicit Kip_builder(std::vector<Zv::Kip::Mem_desc> const &descs,
                       uint32_t version = Zv::Kip::Version)
  : mem(static_cast<char *>(std::aligned_alloc(4096, 4096)))
  {
    std::memset(mem, 0, 4096);
    kip()->magic = Zv::Kip::Magic;
    kip()->version = version;
    // Table offset in the upper half, entry count in the lower 16 bits; entries beyond descs stay
    // zero.
    kip()->mem_info = Zv::Kip::Mem_descs_offset << 16 | Zv::Kip::Mem_descs_count;
    for (unsigned i = 0; i < descs.size(); ++i)
      kip()->mem_descs()[i] = descs[i];
  }
  ~Kip_builder() { std::free(mem); }

  zv_kernel_info_t *kip() { return reinterpret_cast<zv_kernel_info_t *>(mem); }
  uint32_t addr() const { return uint32_t(reinterpret_cast<uintptr_t>(mem)); }

  char *mem;
};
