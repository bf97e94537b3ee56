// "M": the cycle counter and the event counters of the performance-monitor
// unit with the events they count.

#include "jdb.h"
#include "jdb_setup.h"
#include "perf_cnt.h"

namespace {

typedef unsigned long Ul;

class Jdb_perf_monitor_module : public Jdb_module
{
public:
  Jdb_perf_monitor_module() : Jdb_module("INFO") {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    // The table below defines only id 0.
    if (cmd)
      return done;
    // Read once into a variable, so the hexadecimal and decimal columns show the same value.
    Ul const cycles = Ul(Perf_cnt::read_cycle_counter());
    Jdb::printf("\nCycle counter: %08lx / %10lu\n", cycles, cycles);
    // The counters are read one after another between prints, so the lines are no common snapshot.
    for (unsigned i = 0; i < 8; ++i)
      {
        Ul const v = Perf_cnt::read_counter(i);
        Jdb::printf("Event counter %d, type=%03d: %08lx / %10lu\n", int(i),
                    int(Perf_cnt::read_event_select(i)), v, v);
      }
    return done;
  }

  int num_cmds() const override { return 1; }

  Cmd const *cmds() const override
  {
    // With an empty format the action runs without waiting for further input.
    static Cmd const c[] = {{0, "M", "monperf", "", "M\tPerformance monitor events", nullptr}};
    return c;
  }
};

}

// The module is constructed on the first call and then stays.
void Jdb_setup::perf_monitor_module() { static Jdb_perf_monitor_module m; }
