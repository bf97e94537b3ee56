// "Y": the system report. Runs a fixed sequence of the debugger's
// commands, each in a titled section, without paging and without cutting
// lines, so that the state of the whole system can be taken from the
// console in one piece; "Yc" writes it as one compressed file.

#include "format.h"

#include "jdb.h"
#include "jdb_setup.h"
#include "kernel_console.h"
#include "kobject.h"
#include "kobject_dbg.h"
#include "thread.h"

namespace {

typedef unsigned long Ul;

void report_section(char const *title)
{
  Jdb::printf("%s\n", Jdb::separator);
  if (title)
    Jdb::printf("%s\n", title);
}

// Walks the base records depth first, so a type derived from t at any depth counts as t. A null r,
// an object without type record, gives false.
bool is_a(Dyn_type_record const *r, Dyn_type_record const *t)
{
  if (r == t)
    return true;
  for (unsigned i = 0; r && i < r->nbases; ++i)
    if (is_a(r->bases[i].type, t))
      return true;
  return false;
}

void report_objects()
{
  Jdb::printf("System objects:\n");
  Dbg_registry const &reg = Dbg_registry::registry;
  for (Dbg_registry_entry const *e = reg.first(); e; e = reg.next(e))
    {
      // The type record or its name can be null; such an object is still listed, with "?" as its
      // name.
      Dyn_type_result const t = e->dyn_type();
      Jdb::printf("%lx %p %s\n", Ul(e->dbg_id()), t.start,
                  t.type && t.type->name ? t.type->name : "?");
    }
}

void report_tcbs()
{
  Dbg_registry const &reg = Dbg_registry::registry;
  // Types derived from Thread are dumped too, each through the same command that a user would
  // type.
  for (Dbg_registry_entry const *e = reg.first(); e; e = reg.next(e))
    if (is_a(e->dyn_type().type, &Thread::Type))
      {
        char cmd[22];
        Format::format_buffer(cmd, sizeof(cmd), "tcbdump %lx", Ul(e->dbg_id()));
        Jdb::printf("%s\n", Jdb::separator);
        Jdb::execute_long_command(cmd);
      }
}

class Jdb_report_module : public Jdb_module
{
public:
  Jdb_report_module() : Jdb_module("INFO") {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    if (cmd != 0)
      return done;

    // Both sizes are put back at the end, so no path between here and there may return early.
    unsigned const height = Jdb::screen_height, width = Jdb::screen_width;
    Jdb::screen_height = 9999;
    Jdb::screen_width = 999;
    Kernel_console *cons = Jdb::kernel_console();
    // Without the letter, or when no Gzip console is registered, the report goes out as plain
    // text.
    bool const gzip = (_arg == 'c' || _arg == 'C') && cons->find_console(Console::Gzip);
    if (gzip)
      cons->start_exclusive(Console::Gzip);

    Jdb::printf("\n");
    report_section("Objects:");
    report_objects();
    // A row is a title and up to two commands; a null in the last place means that there is just
    // one.
    static char const *const sections[][3] = {
      {"Threads [present]:", "threadlist p", nullptr},
      {"Threads [ready]:", "threadlist r", nullptr},
      {"Timeouts:", "timeoutsdump", nullptr},
      {"Kmem:", "k m", nullptr},
      {"Kernel info:", "k c", "k f"},
      {"IPI", "ipi", nullptr},
      {"CPU calls", "cpucalls", nullptr},
      {"RCU", "rcupdate", nullptr},
      {"Trace buffer:", "tbufdumptext", nullptr},
      {"Console output:", "consolebuffer 1000", nullptr},
    };
    for (auto const &s : sections)
      {
        report_section(s[0]);
        // The bound is tested before s[i], because a full row such as "k c", "k f" has no null to
        // stop at.
        for (unsigned i = 1; i < 3 && s[i]; ++i)
          Jdb::execute_long_command(s[i]);
      }
    report_section("TCBs:");
    // The sections before ran with 999 columns; the TCB dumps get 80, while the height stays at
    // 9999.
    Jdb::screen_width = 80;
    report_tcbs();
    report_section("Done");

    if (gzip)
      {
        // Ended before the hint is printed, so that the hint is not part of the compressed output.
        cons->end_exclusive(Console::Gzip);
        Jdb::printf("Decode output with: uudecode -o - logfile | zcat\n");
      }
    Jdb::screen_height = height;
    Jdb::screen_width = width;
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "Y", "report", "%C", "Y{c}|report <compressed>\tsystem report", &_arg},
    };
    return c;
  }

private:
  // Static because the static table in cmds() keeps its address as the place for the %C argument.
  static char _arg;
};

char Jdb_report_module::_arg;

}

void Jdb_setup::report_module() { static Jdb_report_module m; }
