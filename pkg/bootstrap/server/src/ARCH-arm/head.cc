// The C entry of the boot loader, called by the entry code on the boot CPU
// with the registers the board entered the image with.

#include "boot_modules.h"
#include "platform_base.h"
#include "startup.h"

extern "C" {
extern char _bss_start[], _bss_end[], crt0_stack_low[], crt0_stack_high[];
typedef void (*Ctor)();
extern Ctor __preinit_array_start[], __preinit_array_end[];
extern Ctor __init_array_start[], __init_array_end[];
extern Ctor __init_table_start[], __init_table_end[];
extern char _start_of_image[];
}

namespace {

void call_ctors(Ctor const *begin, Ctor const *end)
{
  for (; begin < end; ++begin)
    if (*begin)
      (*begin)();
}

void ctor_init()
{
  call_ctors(__preinit_array_start, __preinit_array_end);
  call_ctors(__init_array_start, __init_array_end);
  call_ctors(__init_table_start, __init_table_end);
}

// Runs on the stack inside the zero-initialised data, which it leaves out.
__attribute__((optimize("no-tree-loop-distribute-patterns")))
void clear_bss()
{
  for (char volatile *p = _bss_start; p < crt0_stack_low; ++p)
    *p = 0;
  for (char volatile *p = crt0_stack_high; p < _bss_end; ++p)
    *p = 0;
}

}

extern "C" [[noreturn]] void __main(unsigned long r0, unsigned long r1,
                                    unsigned long r2, unsigned long r3)
{
  unsigned long sctlr;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
  asm volatile("mcr p15, 0, %0, c1, c0, 0" : : "r"(sctlr & ~1UL));   // MMU off

  clear_bss();
  boot_args[0] = r0;
  boot_args[1] = r1;
  boot_args[2] = r2;
  boot_args[3] = r3;

  ctor_init();
  Platform_base::iterate_platforms();
  init_modules_infos();

  char const *cmdline = reinterpret_cast<char const *>(static_cast<unsigned long>(mod_header->mbi_cmdline));
  startup(cmdline);
}

void init_modules_infos()
{
  init_modules_infos(&image_info, reinterpret_cast<unsigned long>(_start_of_image),
                     boot_image_end());
}
