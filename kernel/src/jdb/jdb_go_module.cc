// "g": leaves the debugger.

#include "jdb.h"
#include "jdb_setup.h"

namespace {

class Jdb_go_module : public Jdb_module
{
public:
  Jdb_go_module() : Jdb_module("GENERAL") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    // Ends the command's line, so that later output starts on a fresh one.
    Jdb::printf("\n");
    return leave;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    // One entry, matching num_cmds(); the second help line describes the Return key, which has no
    // entry in this table.
    static Cmd const c[] = {
      {0, "g", "go", "", "g\tleave kernel debugger\nReturn\tshow debug message", nullptr},
    };
    return c;
  }
};

}

void Jdb_setup::go_module() { static Jdb_go_module m; }
