// The ELF program loader: reads a program's ELF image from a dataspace,
// places its segments by their physical addresses in the program's region
// map (read-only ones mapped from the image, the others copied into fresh
// memory), loads the interpreter it names, and adds the stack, the UTCB
// area and the kernel info page before the program starts.
#pragma once

#include <stdint.h>

#include "command_line.h"

namespace Kiv {

class App_task;
class Dataspace;
class Kiv_app_model;

class Elf_loader
{
public:
  enum : uint32_t { Interp_base = 0x400000, Interp_align = 21 };

  // Starts the per-task runtime "rom/orvu" for the program path and its
  // argument text.
  static void launch(App_task *app, Cstr path, Cstr args);
  static void load_and_start(Kiv_app_model &m, Dataspace *bin);

  // The aux records of the binary's PT_ZV_AUX headers: stack and kernel
  // info page placement.
  static void read_aux_info(Kiv_app_model &m, Dataspace *bin);
  // Loads the binary, at its own addresses, or with base relocated to an
  // area at base or above; answers the bias. An interpreter's load sets
  // only the start address.
  static uint32_t load_elf(Kiv_app_model &m, Dataspace *bin, uint32_t const *base,
                           bool interp);
};

}
