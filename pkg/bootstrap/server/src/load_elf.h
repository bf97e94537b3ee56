// Loading the kernel, the root pager and the root task from their boot
// modules: reserving their load ranges first, copying the segments later.
#pragma once

#include "boot_modules.h"
#include "elf_exec.h"
#include "region.h"

// The states of the walker's callbacks. Each begins with the module, so
// that the walker's module pointer is also a pointer to the state.
struct Load_info
{
  Boot_modules::Module mod;
  unsigned long offset;                 // added to every physical address
};

struct Elf_info
{
  Boot_modules::Module mod;
  Region::Type type;                    // of the regions to enter
  unsigned long offset;
};

struct Hdr_info
{
  Boot_modules::Module mod;
  unsigned long hdr_type;               // the class code wanted
  unsigned long start = 0;              // found: physical address and size
  unsigned long size = 0;
};

struct Section_info
{
  Boot_modules::Module mod;
  uint64_t start = ~0ULL;               // lowest physical load address
  uint64_t end = 0;                     // highest last byte
  unsigned long align = 1;              // largest segment alignment
  bool has_dynamic = false;
  bool needs_relocation = false;
};

// Callbacks for exec_load_elf.
int zv_exec_gather_info(Boot_modules::Module *state, unsigned long file_ofs,
                        unsigned long file_size, unsigned long phys, unsigned long virt,
                        unsigned long mem_size, unsigned long align, unsigned long cls);
int zv_exec_add_region(Boot_modules::Module *state, unsigned long file_ofs,
                       unsigned long file_size, unsigned long phys, unsigned long virt,
                       unsigned long mem_size, unsigned long align, unsigned long cls);
int zv_exec_read_exec(Boot_modules::Module *state, unsigned long file_ofs,
                      unsigned long file_size, unsigned long phys, unsigned long virt,
                      unsigned long mem_size, unsigned long align, unsigned long cls);
int zv_exec_find_hdr(Boot_modules::Module *state, unsigned long file_ofs,
                     unsigned long file_size, unsigned long phys, unsigned long virt,
                     unsigned long mem_size, unsigned long align, unsigned long cls);

// Enters the module's load ranges into `regions` with the given type. A
// module with a dynamic header whose ranges are taken or not in RAM moves
// to free RAM, aligned to its largest segment alignment (2 MB when that is
// below min_align); the load offset lands in *offset (0 when it stays).
void add_elf_regions(Boot_modules::Module const &mod, Region::Type type,
                     unsigned long *offset, unsigned long min_align);

// Copies the segments to their physical addresses plus offset and gives
// the module's file back to free RAM. Answers the entry address plus
// offset (0 when the file could not be walked).
unsigned long load_elf_module(Boot_modules::Module const &mod, char const *name,
                              unsigned long offset);

// Finds the program header of class hdr_type (Elf_class_kip or
// Elf_class_kernel_options): its physical address, without the load
// offset, and its memory size.
bool find_elf_special_hdr(Boot_modules::Module const &mod, unsigned long hdr_type,
                          unsigned long *start, unsigned long *size);

// The first entry of `regions` overlapping r that a loaded program may not
// overwrite: module regions and temporary boot regions do not count.
Region *find_region_overlap(Region const &r);

// Copies between 8-byte aligned buffers.
void memcpy_aligned(void *dst, void const *src, unsigned long size);
