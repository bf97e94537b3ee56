// A kernel for board tests of the traces only: the system's kernel with one
// more debugger command, "Z" (a key that command strings may hold), whose
// sub-commands switch every log event on ("e") and run the command string
// of the debugger object's dump as its entry would ("g"). The module is
// built before the kernel's main function runs.

#include <stdio.h>
#include <string.h>

#include "jdb.h"
#include "log_event_table.h"
#include "tbuf_viewer.h"

namespace {

class Trace_test_module : public Jdb_module
{
public:
  Trace_test_module() : Jdb_module("MISC") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    switch (_sub)
      {
      case 'e':
        for (Log_event *e = log_event_table.first; e < log_event_table.distinct_end; ++e)
          switch_log_event(e, true);
        printf("\n%u log events on\n", log_event_table.distinct());
        break;
      case 'g':
        {
          char const *c = Tbuf_viewer::dump_commands();
          int r = Jdb::execute_command_string(c, unsigned(strlen(c)));
          printf("\ndump commands ran: %d\n", r);
          break;
        }
      default: return error;
      }
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "Z", "ztrace", "%c", "Z{e|g}\ttests of the traces", &_sub},
    };
    return c;
  }

private:
  static char _sub;
};

char Trace_test_module::_sub;

}

extern "C" [[noreturn]] void __real__Z11kernel_mainv();

extern "C" [[noreturn]] void __wrap__Z11kernel_mainv()
{
  static Trace_test_module m;
  __real__Z11kernel_mainv();
}
