// "cpucalls": the cross-CPU calls queued on the CPUs in the debugger.

#include "cpu_call.h"
#include "jdb.h"
#include "jdb_setup.h"

namespace {

class Jdb_cpucalls_module : public Jdb_module
{
public:
  Jdb_cpucalls_module() : Jdb_module("INFO") {}

  // Shows only the head of each queue; CPUs outside the debugger and those with an empty queue
  // print no line.
  Action_code action(int, void *&, char const *&, int &) override
  {
    for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
      {
        if (!Jdb::in_jdb(n))
          continue;
        Queue_item *i = Cpu_call_queue::queues.cpu(n).first();
        if (!i)
          continue;
        // The cast is unchecked, so it relies on these queues holding nothing but Cpu_call
        // objects, whose wait_count() and queued() are read next.
        Cpu_call const *c = static_cast<Cpu_call const *>(i);
        Jdb::printf("CPU%02u wait: %ld, queued: %d\n", n, static_cast<long>(c->wait_count()),
                    c->queued() ? 1 : 0);
      }
    return done;
  }

  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override { return _cmds; }

private:
  Cmd const _cmds[1] = {{0, "", "cpucalls", "", "cpucalls\tshow CPU calls", nullptr}};
};

}

void Jdb_setup::cpucalls_module() { static Jdb_cpucalls_module m; }
