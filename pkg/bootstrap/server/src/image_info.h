// The records of the boot image that the image tool appends to the boot
// loader. All fields are little-endian; 64-bit address fields carry 32-bit
// addresses.
#pragma once

#include <stdint.h>

// Found by its magic and filled by the image tool. It need not be aligned
// in the file, so it is read and written byte by byte.
struct __attribute__((packed)) Image_info
{
  char magic[32];                 // "<< Orvu Bootstrap Image Info >>"
  uint32_t crc32;
  uint32_t version;               // 0: the image tool did not run
  uint64_t flags;
  uint64_t start_of_binary;
  uint64_t end_of_binary;
  uint64_t module_data_start;
  uint64_t bin_addr_end_bin;
  uint64_t module_header;         // offset from start_of_binary
  uint64_t attrs;                 // offset from start_of_binary
};
static_assert(sizeof(Image_info) == 96);

enum : uint32_t { Mod_header_flag_direct_addressing = 0x10 };

struct Mod_header
{
  char magic[32];                 // "<< Orvu-bootstrap-modinfo-hdr >>", no NUL
  uint32_t num_mods;
  uint32_t flags;
  uint64_t mbi_cmdline;
  uint64_t mods;
};
static_assert(sizeof(Mod_header) == 56);

enum : uint64_t
{
  Mod_info_flag_mod_mask = 7,
  Mod_info_flag_mod_unspec = 0,
  Mod_info_flag_mod_kernel = 1,
  Mod_info_flag_mod_tessel0 = 2,
  Mod_info_flag_mod_roottask = 3,
  Mod_info_flag_direct_addressing = 0x10,
};

struct Mod_info
{
  char magic[32];                 // "<< Orvu-bootstrap-modinfo-mod >>", no NUL
  uint64_t flags;
  uint64_t start;
  uint32_t size;
  uint32_t size_uncompressed;
  uint64_t name;
  uint64_t cmdline;
  uint64_t md5sum_compr;
  uint64_t md5sum_uncompr;
  uint64_t attrs;

  unsigned kind() const { return flags & Mod_info_flag_mod_mask; }
  char const *name_str() const { return reinterpret_cast<char const *>(static_cast<uintptr_t>(name)); }
  char const *cmdline_str() const { return reinterpret_cast<char const *>(static_cast<uintptr_t>(cmdline)); }
};
static_assert(sizeof(Mod_info) == 96);

extern Image_info image_info;

// One past the last byte of the image with its modules: the end word of the
// image header, which the image tool fills.
unsigned long boot_image_end();
