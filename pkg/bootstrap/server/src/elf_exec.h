// The program-header walker for the ELF executables among the boot modules.
// Only 32-bit little-endian ARM files are accepted; section headers are
// never read.
#pragma once

#include "boot_modules.h"

// The class code that the walker hands to its callback for each program
// header, or-ed with the header's permissions.
enum : unsigned long
{
  Elf_perm_r               = 0x1,
  Elf_perm_w               = 0x2,
  Elf_perm_x               = 0x4,

  Elf_class_load           = 0x300,       // loadable segment: test bit 8
  Elf_class_load_bit       = 0x100,
  Elf_class_dynamic        = 0x10000,
  Elf_class_kip            = 0x100000,    // the kernel info page
  Elf_class_kernel_options = 0x110000,    // the kernel options record
  Elf_class_kind_mask      = 0xff0000,    // tells the special headers apart
};

// Every callback state begins with the module whose file is walked.
typedef int Exec_handler(Boot_modules::Module *state, unsigned long file_ofs,
                         unsigned long file_size, unsigned long phys, unsigned long virt,
                         unsigned long mem_size, unsigned long align, unsigned long cls);

// Calls handler for every program header but the null ones, in file order.
// Answers 0 (error text "") when every call answered 0, the first non-zero
// answer of handler (error text ""), or -1 with the reason in *error. The
// entry address goes to *entry unless entry is null.
int exec_load_elf(Exec_handler *handler, Boot_modules::Module *state,
                  char const **error, unsigned long *entry);
