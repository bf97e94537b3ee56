// The program loader: starts the init program through the per-task
// runtime "rom/orvu".
#pragma once

#include "command_line.h"

namespace Kiv {

class Dataspace;

class Loader
{
public:
  // Loads "rom/orvu" into a new task and starts it with the init
  // program's path and argument text; raises the failure.
  void start_program(Cstr path, Cstr args);

  static Loader &instance();
};

// The boot module of a path "rom/<name>" as a dataspace; raises -2 with
// the path when there is none.
Dataspace *open_rom_file(Cstr path);

}
