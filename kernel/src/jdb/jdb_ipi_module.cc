// "ipi": the inter-processor interrupts sent and taken per CPU.

#include "ipi.h"
#include "jdb.h"
#include "jdb_setup.h"

namespace {

class Jdb_ipi_module : public Jdb_module
{
public:
  Jdb_ipi_module() : Jdb_module("INFO") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    // Only CPUs stopped in the debugger get a line, so the numbers can have gaps: with 0 and 2
    // inside, CPU00 is followed by CPU02.
    for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
      if (Jdb::in_jdb(n))
        {
          // Read straight from the other CPU's data, without a call to that CPU.
          Ipi::Counters const &c = Ipi::counters.cpu(n);
          Jdb::printf("CPU%02u sent/rcvd: %lu/%lu\n", n, static_cast<unsigned long>(c.sent),
                      static_cast<unsigned long>(c.received));
        }
    return done;
  }

  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override { return _cmds; }

private:
  Cmd const _cmds[1] = {{0, "", "ipi", "", "ipi\tIPI information", nullptr}};
};

}

void Jdb_setup::ipi_module() { static Jdb_ipi_module m; }
