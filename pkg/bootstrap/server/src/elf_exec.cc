#include "elf_exec.h"

#include <stdint.h>
#include <string.h>

#include <zv/elf.h>

namespace {

using namespace Zv;

// The kernel's own program headers: its info page and its options record.
enum : uint32_t { Pt_kip = 0x10, Pt_koptions = 0x11 };

unsigned long class_of(Elf32_phdr const &ph)
{
  unsigned long c;
  switch (ph.type)
    {
    case PT_LOAD:     c = Elf_class_load; break;
    case PT_DYNAMIC:  c = Elf_class_dynamic; break;
    case Pt_kip:      c = Elf_class_kip; break;
    case Pt_koptions: c = Elf_class_kernel_options; break;
    default:          c = 0; break;
    }
  if (ph.flags & PF_R)
    c |= Elf_perm_r;
  if (ph.flags & PF_W)
    c |= Elf_perm_w;
  if (ph.flags & PF_X)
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
  if (eh.ident[4] != ELFCLASS32 || eh.ident[5] != ELFDATA2LSB || eh.machine != EM_ARM)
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
      if (ph.type == PT_NULL)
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
