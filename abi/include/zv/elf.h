// The ELF files programs are loaded from: the 32-bit file header and
// program headers, and this system's own program-header types, among them
// PT_ZV_AUX, whose file bytes are aux records that place a program's
// stack and its view of the kernel info page.
#pragma once

#include <stdint.h>

namespace Zv {

struct Elf32_ehdr
{
  unsigned char ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint32_t entry;
  uint32_t phoff;
  uint32_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
static_assert(sizeof(Elf32_ehdr) == 52);

struct Elf32_phdr
{
  uint32_t type;
  uint32_t offset;
  uint32_t vaddr;
  uint32_t paddr;
  uint32_t filesz;
  uint32_t memsz;
  uint32_t flags;
  uint32_t align;
};
static_assert(sizeof(Elf32_phdr) == 32);

enum : unsigned
{
  ELFCLASS32 = 1, ELFDATA2LSB = 1, EM_ARM = 40,
  ET_EXEC = 2, ET_DYN = 3,
};

enum : uint32_t
{
  PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_NOTE = 4, PT_SHLIB = 5,
  PT_PHDR = 6, PT_TLS = 7, PT_NUM = 8,
  PT_ZV_STACK = 0x60000012, PT_ZV_KIP = 0x60000013, PT_ZV_AUX = 0x60000014,
  PT_GNU_EH_FRAME = 0x6474e550, PT_GNU_STACK = 0x6474e551, PT_GNU_RELRO = 0x6474e552,
};

enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };

// An aux record: its length counts the whole record, these two words
// included; the next record follows at this one + length. The data words
// follow the header.
struct Elf_aux_entry
{
  enum Type : uint32_t
  {
    End = 0,
    Area = 1,                   // start, end (inclusive): reserved at exactly that place
    Stack_size = 2,
    Stack_addr = 3,
    Kip_addr = 4,
  };

  uint32_t type;
  uint32_t length;
};
static_assert(sizeof(Elf_aux_entry) == 8);

}
