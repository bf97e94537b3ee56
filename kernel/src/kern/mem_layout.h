// The kernel's virtual address layout.
#pragma once

#include "types.h"

namespace Mem_layout {

enum : Address
{
  Tbuf_status_page    = 0xeac05000,    // the trace buffer's status page
  Tbuf_buffer_area    = 0xeae00000,    // its entries, 2 MB at most
  Jdb_window          = 0xeb000000,    // the debugger's 2 MB view of any memory
  Registers_map_start = 0xed000000,    // device registers, 2 MB slots
  Registers_map_end   = 0xef000000,
  Map_base            = 0xf0000000,    // the kernel image
  Kip_addr            = 0xf0002000,
  Kernel_options_addr = 0xf0003000,
  Trampoline_addr     = 0xf0004000,
  Kernel_text         = 0xf0005000,
  Heap_base           = 0xf0400000,    // the kernel heap window
  Heap_end            = 0xf8000000,
  Image_phys_offset   = 0xb0000000,    // linked virtual - physical of the image
  Syscalls            = 0xfffff000,    // the system-call page in every task
};

}
