// "cpustate": the registers with which CPUs entered the debugger.

#include "entry_frame.h"
#include "jdb.h"
#include "jdb_setup.h"

namespace {

class Jdb_cpustate_module : public Jdb_module
{
public:
  Jdb_cpustate_module() : Jdb_module("INFO") {}

  // Runs in up to two rounds. The first sees one character in _arg: 'a' prints every CPU in the
  // debugger, and a digit asks for a number. The second is recognised by args pointing to _cpu.
  Action_code action(int, void *&args, char const *&fmt, int &next_char) override
  {
    if (args == &_cpu)
      {
        print(unsigned(_cpu));
        return done;
      }
    if (_arg == 'a')
      {
        for (unsigned n = 0; n < Cpu_number::Max_cpus; ++n)
          if (Jdb::in_jdb(n))
            print(n);
        return done;
      }
    if (_arg < '0' || _arg > '9')
      return done;
    // The digit already read is handed back, so that it counts as the first one of the number: for
    // "12", the '1' in _arg goes in again ahead of the '2'.
    next_char = _arg;
    fmt = "%i";
    args = &_cpu;
    return more_input_keep_char;
  }

  int num_cmds() const override { return 1; }
  Cmd const *cmds() const override { return _cmds; }

private:
  // A number beyond the CPUs has not entered either.
  static void print(unsigned n)
  {
    Jdb_entry_frame *f = Jdb::entry_frame(n);
    if (!f)
      {
        Jdb::printf("CPU %u has not entered JDB\n", n);
        return;
      }
    Jdb::printf("Registers of CPU %u (before entering JDB)\n", n);
    dump_exception(f);
  }

  char _arg = 0;
  int _cpu = 0;
  Cmd const _cmds[1] = {
    {0, "", "cpustate", "%C", "cpustate all|<cpunum>\tdump state of CPU", &_arg}};
};

}

void Jdb_setup::cpustate_module() { static Jdb_cpustate_module m; }
