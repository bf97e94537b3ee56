// A kernel for board tests of the traces only: the system's kernel with one
// more debugger command, "Z" (a key that command strings may hold), whose
// sub-commands switch the traces as the debugger's commands will - "c" IPC
// logging to the console, "b" into the buffer, "r" with results, "p"
// page-fault logging into the buffer, "e" every log event - and "d" dumps
// the trace buffer, newest entry first, as one gzip file on the console.
// The module is built before the kernel's main function runs.

#include <stdio.h>
#include <string.h>

#include "jdb.h"
#include "kernel_console.h"
#include "log_event_table.h"
#include "log_settings.h"
#include "string_buffer.h"
#include "tbuf.h"
#include "tbuf_output.h"

namespace {

void status(void (*show)(String_buffer *))
{
  char buf[256];
  String_buffer b(buf, sizeof(buf));
  show(&b);
  printf("\n%s", buf);
}

void dump()
{
  Kernel_console *k = Kernel_console::console();
  k->start_exclusive(Console::Gzip);
  for (Mword i = 0; Tbuf_entry const *e = Tbuf::lookup(i); ++i)
    {
      char line[200];
      String_buffer b(line, sizeof(line));
      format_entry_header(&b, e);
      // Without the padding.
      for (char *end = line + strlen(line); end > line && end[-1] == ' ';)
        *--end = 0;
      printf("%s\n", line);
    }
  k->end_exclusive(Console::Gzip);
  printf("dumped %u entries\n", unsigned(Tbuf::entries()));
}

class Trace_test_module : public Jdb_module
{
public:
  Trace_test_module() : Jdb_module("MISC") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    switch (_sub)
      {
      case 'c': set_ipc_logging(1); status(show_ipc_log_status); break;
      case 'b': set_ipc_logging(2); status(show_ipc_log_status); break;
      case 'r': log_settings.ipc_results = 1; status(show_ipc_log_status); break;
      case 'p': set_pf_logging(2); status(show_pf_log_status); break;
      case 'e':
        for (Log_event *e = log_event_table.first; e < log_event_table.distinct_end; ++e)
          switch_log_event(e, true);
        printf("\n%u log events on\n", log_event_table.distinct());
        break;
      case 'd': dump(); break;
      default: return error;
      }
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "Z", "ztrace", "%c", "Z{c|b|r|p|e|d}\ttests of the traces", &_sub},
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
