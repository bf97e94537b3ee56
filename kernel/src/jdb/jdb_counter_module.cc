// "C": the kernel's event counters. No kernel code counts these events, so
// the command only says that accounting is off.

#include "jdb.h"
#include "jdb_setup.h"

namespace {

class Jdb_counter_module : public Jdb_module
{
public:
  Jdb_counter_module() : Jdb_module("MONITORING") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    Jdb::printf(" accounting disabled");
    return error;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "C", "cnt", "%c", "C{l|r}\tshow/reset kernel event counters", &_arg},
    };
    return c;
  }

private:
  static char _arg;
};

char Jdb_counter_module::_arg;

}

void Jdb_setup::counter_module() { static Jdb_counter_module m; }
