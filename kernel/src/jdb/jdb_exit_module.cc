// "^": hands the machine to the kernel's exit path.

#include "jdb.h"
#include "jdb_setup.h"
#include "kernel_console.h"
#include "panic.h"

namespace {

class Jdb_exit_module : public Jdb_module
{
public:
  Jdb_exit_module() : Jdb_module("GENERAL") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    Kernel_console *cons = Jdb::kernel_console();
    // The console states are changed first, so that the escape sequences and the exit path's own
    // text meet the new settings.
    cons->change_state(0, Console::Gzip | Console::Kdb, ~0UL, Console::Outenabled);
    cons->change_state(0, Console::Push | Console::Kdb, ~0UL, Console::Inenabled);
    Jdb::scroll_region(1, 127);
    // With a screen height of 25 this sends "\e[25;1f", the first column of the last row.
    Jdb::printf("\e[%u;%uf", Jdb::screen_height, 1U);
    Jdb::cursor(127, 1);
    // The method has no return statement after this call, so it relies on kernel_exit() not coming
    // back.
    kernel_exit(1);
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "^", "exit", "", "^\treboot the system", nullptr},
    };
    return c;
  }
};

}

void Jdb_setup::exit_module() { static Jdb_exit_module m; }
