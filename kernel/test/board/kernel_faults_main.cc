// A kernel for board tests only: instead of its normal run it does what
// the kernel command line asks for: a kernel fault, to show the fault path
// and the exception dump, or a read of the last byte of RAM.

#include <stdio.h>
#include <string.h>

#include "kip.h"
#include "koptions.h"
#include "panic.h"
#include "shutdown.h"

[[noreturn]] void kernel_main()
{
  set_exit_hook(exit_question);
  puts(Kip::k()->version_string());

  char const *cmd = Koptions::o()->jdb_cmd;
  if (!strcmp(cmd, "undef"))
    asm volatile(".word 0xe7f000f0");                         // permanently undefined
  else if (!strcmp(cmd, "dabt"))
    *reinterpret_cast<Mword volatile *>(0xeffff000) = 1;        // nothing mapped there
  else if (!strcmp(cmd, "touch"))
    {
      // The last byte of RAM, through the start code's identity blocks.
      Address last = 0;
      for (Kip::Mem_desc *d = Kip::k()->mem_desc_begin(); d < Kip::k()->mem_desc_end(); ++d)
        if (d->type() == Kip::Mem_desc::Conventional && !d->is_virtual())
          last = d->end();
      printf("touched %08lx: %02x\n", static_cast<unsigned long>(last),
             *reinterpret_cast<unsigned char volatile *>(last));
    }
  kernel_exit(0);
}
