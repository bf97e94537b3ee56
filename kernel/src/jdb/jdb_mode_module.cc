// "*" / "mode": switches between short and long command mode.

#include "jdb.h"
#include "jdb_setup.h"

namespace {

class Jdb_mode_module : public Jdb_module
{
public:
  Jdb_mode_module() : Jdb_module("GENERAL") {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    if (cmd != 0)
      return done;
    // The flag changes before the message, which thus names the new mode and the spelling that
    // works in it: find_cmd compares short names in short mode and long names otherwise.
    Jdb::short_mode = !Jdb::short_mode;
    Jdb::printf("\ntoggle mode: now in %s command mode (use '%s' to switch back)\n",
                Jdb::short_mode ? "short" : "long", Jdb::short_mode ? "*" : "mode");
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "*", "mode", "", "*|mode\tswitch long and short command mode", nullptr},
    };
    return c;
  }
};

}

// Constructing the module enters it in the command list; being static, it stays there.
void Jdb_setup::mode_module() { static Jdb_mode_module m; }
