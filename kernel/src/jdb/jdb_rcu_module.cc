// "rcupdate": the read-copy-update bookkeeping, global and per CPU.

#include "jdb.h"
#include "jdb_setup.h"
#include "rcu.h"
#include "string_buffer.h"

namespace {

// Prints the global batch state first, then one block for each CPU whose per-CPU data is valid.
class Jdb_rcu_module : public Jdb_module
{
public:
  Jdb_rcu_module() : Jdb_module("INFO") {}

  // The command number is not looked at, because cmds() offers a single command.
  Action_code action(int, void *&, char const *&, int &) override
  {
    Rcu_glbl const &g = Rcu::_rcu;
    Jdb::printf("\nRCU--------------------------\n");
    Jdb::printf("RCU:\n  current batch=");
    batch(g.current());
    Jdb::printf("\n  completed=");
    batch(g.completed());
    Jdb::printf("\n  next_pending=%s\n  cpus=", g.next_pending() ? "yes" : "no");
    cpus(g.cpus_to_go());
    Jdb::printf("\n  active cpus=");
    cpus(g.rcu_cpus());
    Jdb::printf("\n");
    for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
      {
        // Checked before cpu(n) is used, so numbers without per-CPU data are left out of the
        // report.
        if (!Per_cpu_data::valid(n))
          continue;
        Rcu_data const &d = Rcu::_rcu_data.cpu(n);
        Jdb::printf("  CPU[%2u]:", n);
        Jdb::printf("    quiescent batch=");
        batch(d.q_batch());
        Jdb::printf("\n    quiescent state passed: %s\n", d.q_passed() ? "yes" : "no");
        Jdb::printf("    wait for quiescent state: %s\n", d.q_pending() ? "yes" : "no");
        Jdb::printf("    batch=");
        batch(d.batch());
        Jdb::printf("\n    next list:    h=%p len=%ld\n", static_cast<void *>(d.next_list()),
                    static_cast<long>(d.len()));
        Jdb::printf("    current list: h=%p \n", static_cast<void *>(d.current_list()));
        Jdb::printf("    done list:    h=%p\n", static_cast<void *>(d.done_list()));
      }
    return done;
  }

  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override { return _cmds; }

private:
  // Batch numbers are signed 32-bit values, so one past 0x7fffffff shows as negative.
  static void batch(Signed32 b) { Jdb::printf("#%ld", static_cast<long>(b)); }

  static void cpus(Mword m)
  {
    char buf[64];
    // print_cpu_set writes nothing for an empty mask, so buf has to start as an empty string. Mask
    // 0x8007 gives "0-2,15".
    buf[0] = 0;
    String_buffer b(buf, sizeof(buf));
    Jdb::print_cpu_set(&b, m);
    Jdb::printf("%s", buf);
  }

  // There is no short key: the command is reached by its long name, which the system report also
  // runs.
  Cmd const _cmds[1] = {{0, nullptr, "rcupdate", "", "rcupdate\tshow RCU information", nullptr}};
};

}

void Jdb_setup::rcu_module() { static Jdb_rcu_module m; }
