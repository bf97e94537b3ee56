/*
 * Starts a program in a new App_task and opens boot files by path. Failure reaches the caller as
 * an exception: start_program passes on what the launch raised, open_rom_file raises -ZV_ENOENT
 * with the path.
 */
#include "loader.h"

#include <zv/error_codes.h>

#include "app_task.h"
#include "boot_fs.h"
#include "dbg.h"
#include "elf_loader.h"
#include "runtime_error.h"

namespace Kiv {

Loader &Loader::instance()
{
  static Loader l;
  return l;
}

void Loader::start_program(Cstr path, Cstr args)
{
  App_task *app = new App_task;
  info.printf("Starting: %.*s %.*s\n", int(path.length()), path.p, int(args.length()), args.p);
  try { Elf_loader::launch(app, path, args); }
  catch (...)
    {
      // Nothing runs yet that could hold it.
      delete app;
      throw;
    }
}

Dataspace *open_rom_file(Cstr path)
{
  if (Dataspace *d = open_file(path))
    return d;
  // path is not taken to end in a zero byte, so the copy adds one; a longer path is cut to
  // Max_extra - 1 bytes.
  char name[Zv::Runtime_error::Max_extra];
  unsigned const n = path.length() < sizeof(name) - 1 ? path.length() : unsigned(sizeof(name) - 1);
  __builtin_memcpy(name, path.p, n);
  name[n] = 0;
  Zv::throw_error(-ZV_ENOENT, name);
}

}
