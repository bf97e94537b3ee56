#include "elf_exec.h"

#include <stdint.h>
#include <string.h>

namespace {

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
  Class_32 = 1, Data_lsb = 1, Machine_arm = 40,
  Pt_null = 0, Pt_load = 1, Pt_dynamic = 2, Pt_kip = 0x10, Pt_koptions = 0x11,
  Pf_x = 1, Pf_w = 2, Pf_r = 4,
};

unsigned long class_of(Elf32_phdr const &ph)
{
  unsigned long c;
  switch (ph.type)
    {
    case Pt_load:     c = Elf_class_load; break;
    case Pt_dynamic:  c = Elf_class_dynamic; break;
    case Pt_kip:      c = Elf_class_kip; break;
    case Pt_koptions: c = Elf_class_kernel_options; break;
    default:          c = 0; break;
    }
  if (ph.flags & Pf_r)
    c |= Elf_perm_r;
  if (ph.flags & Pf_w)
    c |= Elf_perm_w;
  if (ph.flags & Pf_x)
    c |= Elf_perm_x;
  return c;
}

// Whether [ofs, ofs + len) lies inside a file of size bytes.
bool inside(uint64_t ofs, uint64_t len, uint64_t size)
{ return ofs <= size && len <= size - ofs; }

}

int exec_load_elf(Exec_handler *handler, Boot_modules::Module *state,
                  char const **error, unsigned long *entry)
{
  *error = "";
  char const *file = state->start;
  unsigned long const size = state->size();

  if (size < 4 || file[0] != 0x7f || file[1] != 'E' || file[2] != 'L' || file[3] != 'F')
    {
      *error = "no ELF executable";
      return -1;
    }
  if (size < sizeof(Elf32_ehdr))
    {
      *error = "ELF header outside file";
      return -1;
    }

  // The module need not be aligned, and with the MMU off neither may the
  // reads be: copy the headers out byte-wise rather than casting.
  Elf32_ehdr eh;
  memcpy(&eh, file, sizeof(eh));
  if (eh.ident[4] != Class_32 || eh.ident[5] != Data_lsb || eh.machine != Machine_arm)
    {
      *error = "wrong ELF architecture";
      return -1;
    }

  if (entry)
    *entry = eh.entry;

  if (eh.phnum == 0)
    return 0;
  if (eh.phentsize < sizeof(Elf32_phdr))
    {
      *error = "wrong ELF program header size";
      return -1;
    }
  if (!inside(eh.phoff, uint64_t(eh.phnum) * eh.phentsize, size))
    {
      *error = "ELF program headers outside file";
      return -1;
    }

  for (unsigned i = 0; i < eh.phnum; ++i)
    {
      Elf32_phdr ph;
      memcpy(&ph, file + eh.phoff + i * eh.phentsize, sizeof(ph));
      if (ph.type == Pt_null)
        continue;

      if (ph.filesz && !inside(ph.offset, ph.filesz, size))
        {
          *error = "ELF segment outside file";
          return -1;
        }
      unsigned long const cls = class_of(ph);
      // The file bytes are copied into the memory range; more of them than
      // it holds would overrun it.
      if ((cls & Elf_class_load_bit) && ph.memsz && ph.filesz > ph.memsz)
        {
          *error = "ELF segment larger in file than in memory";
          return -1;
        }

      if (int r = handler(state, ph.offset, ph.filesz, ph.paddr, ph.vaddr, ph.memsz,
                          ph.align, cls))
        return r;
    }
  return 0;
}
