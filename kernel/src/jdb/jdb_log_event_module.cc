// "O": the kernel's switchable log events in a list; Return switches the
// event under the cursor on or off at all its sites.

#include "jdb_list.h"
#include "jdb_module.h"
#include "jdb_setup.h"
#include "log_event_table.h"
#include "string_buffer.h"

namespace {

// The items are pointers to records of the log event table itself, in the range from first up to
// distinct_end, so moving the cursor is pointer arithmetic and a switched event shows its new
// state when its line is printed again.
class Log_event_list : public Jdb_list
{
public:
  // Null stands for an empty list, so that first is not taken for an item when there is no
  // distinct record.
  void *get_first() override
  { return log_event_table.distinct() ? log_event_table.first : nullptr; }

  char const *get_head() const override { return "[Log]"; }

  void show_item(String_buffer *line, String_buffer *detail, void *item) override
  {
    Log_event const *e = static_cast<Log_event const *>(item);
    bool const on = log_event_value(e);
    if (line)
      line->printf("[%s] %s (%s)", on ? "\e[32mON \e[m" : "\e[31moff\e[m", e->name, e->tag());
    // The detail line is aligned by its length: no colours.
    if (detail)
      detail->printf("[%s] %s (%s)", on ? "ON " : "off", e->name, e->tag());
  }

  int seek(int dir, void **item) override
  {
    // A step beyond either end leaves *item as it was and answers 0: from the last distinct
    // record, dir 1 gives distinct_end, which is refused.
    Log_event *e = static_cast<Log_event *>(*item) + dir;
    if (e < log_event_table.first || e >= log_event_table.distinct_end)
      return 0;
    *item = e;
    return 1;
  }

  int enter_item(void *item) override
  {
    Log_event const *e = static_cast<Log_event const *>(item);
    // The new state is the opposite of the value read at this moment, so pressing the key twice
    // brings the old state back.
    switch_log_event(e, !log_event_value(e));
    return 1;
  }
};

class Jdb_log_event_module : public Jdb_module
{
public:
  Jdb_log_event_module() : Jdb_module("MONITORING") {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    if (cmd == 0)
      {
        Log_event_list l;
        l.do_list();
      }
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {{0, "O", "log", "", "O\tselect log events", nullptr}};
    return c;
  }
};

}

void Jdb_setup::log_event_module() { static Jdb_log_event_module m; }
