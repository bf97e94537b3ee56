// A kernel for board tests of the debugger only: the system's kernel with
// one more debugger command, "X", whose sub-commands fault inside the
// debugger on the master ("t") and on another CPU ("s"), enter it from a
// CPU whose MPIDR the kernel does not know ("u"), post a call to another
// CPU without waiting for it ("r"), and show a list of 40 lines ("l"); "Z",
// a key that command strings may hold, faults too. The module is built
// before the kernel's main function runs.

#include <stdio.h>

#include "cpu.h"
#include "jdb.h"
#include "jdb_hook.h"
#include "jdb_list.h"
#include "string_buffer.h"

namespace {

// Nothing is mapped there.
Mword read_unmapped() { return *reinterpret_cast<Mword volatile *>(0xeffff000); }

struct Numbers : Jdb_list
{
  static unsigned long num(void *i) { return reinterpret_cast<unsigned long>(i); }

  void *get_first() override { return reinterpret_cast<void *>(1); }
  char const *get_head() const override { return "test list"; }
  void show_item(String_buffer *line, String_buffer *detail, void *i) override
  {
    if (line)
      line->printf("item %02lu", num(i));
    if (detail)
      detail->printf("detail of %lu", num(i));
  }
  int seek(int dir, void **i) override
  {
    unsigned long v = num(*i);
    if ((dir < 0 && v <= 1) || (dir > 0 && v >= 40))
      return 0;
    *i = reinterpret_cast<void *>(v + dir);
    return 1;
  }
  int enter_item(void *i) override
  {
    printf("\nentered item %lu\n", num(i));
    return 0;
  }
};

class Jdb_test_module : public Jdb_module
{
public:
  Jdb_test_module() : Jdb_module("MISC") {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    if (cmd == 1)
      read_unmapped();
    switch (_sub)
      {
      case 't':
        printf("\nread %lx\n", static_cast<unsigned long>(read_unmapped()));
        break;
      case 's':
        Jdb::on_cpu(1, [](void *, unsigned const *) { read_unmapped(); }, nullptr);
        printf("\nCPU 1 is back\n");
        break;
      case 'u':
        // CPU 1 no longer has the MPIDR it started with.
        Jdb::on_cpu(1, [](void *, unsigned const *) {
          Cpu::cpus.cpu(1).phys_id = 0xbad;
          enter_debugger("unknown");
        }, nullptr, false);
        printf("\nposted to CPU 1\n");
        break;
      case 'r':
        {
          int r = Jdb::remote_call_ipi(0, 1, [](unsigned cpu, void *) {
            printf("remote call ran on CPU %u\n", cpu);
          }, nullptr, false);
          printf("\nposted: %d\n", r);
          break;
        }
      case 'l':
        {
          static Numbers list;
          list.do_list();
          break;
        }
      default:
        return error;
      }
    return done;
  }

  int num_cmds() const override { return 2; }

  Cmd const *cmds() const override
  {
    static Cmd const c[] = {
      {0, "X", "xtest", "%c", "X{t|s|u|r|l}\ttests of the debugger", &_sub},
      {1, "Z", "ztest", "", "Z\tfaults", nullptr},
    };
    return c;
  }

private:
  static char _sub;
};

char Jdb_test_module::_sub;

}

extern "C" [[noreturn]] void __real__Z11kernel_mainv();

extern "C" [[noreturn]] void __wrap__Z11kernel_mainv()
{
  static Jdb_test_module m;
  __real__Z11kernel_mainv();
}
