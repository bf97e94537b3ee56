// The debugger's command table holds commands whose modules are not built
// yet. Their records stand in the module list at their places (the help
// screen lists them), and each answers that it is unknown.

#include <new>

#include "jdb.h"
#include "jdb_setup.h"

namespace {

typedef Jdb_module::Cmd Cmd;

// Keeps only a pointer to its records, so the array must outlive the module; the constant tables
// below do.
class Jdb_stub_module : public Jdb_module
{
public:
  Jdb_stub_module(char const *category, Cmd const *cmds, int n)
  : Jdb_module(category), _cmds(cmds), _n(n)
  {}

  Action_code action(int cmd, void *&, char const *&, int &) override
  {
    // A number past the end of the table falls back to record 0.
    Cmd const &c = _cmds[cmd < _n ? cmd : 0];
    // Even in short mode a record with an empty short name, such as dumpmapdbobjs, is reported by
    // its long name.
    bool const by_key = Jdb::short_mode && c.short_name && *c.short_name;
    Jdb::printf("\nunknown command: '%s'\n", by_key ? c.short_name : c.long_name);
    return error;
  }

  int num_cmds() const override { return _n; }
  Cmd const *cmds() const override { return _cmds; }

private:
  Cmd const *_cmds;
  int _n;
};

Cmd const bp[] = {
  {0, "b", "bp", "",
   "b{i|a|r|w}<addr>\tset breakpoint on insn/access/read/write access\n"
   "b-{b|w}<nr>\tdisable breakpoint\nbl\tlist breakpoints\nbI\tshow info on hw debugging",
   nullptr},
};
Cmd const dump[] = {
  {0, "d", "dump", "",
   "d[t<taskno>|p]<addr>\tdump memory of given/current task at <addr>, or physical", nullptr},
};
// The leading numbers equal the positions in the array, which is how action uses its cmd.
Cmd const mapdb[] = {
  {0, "m", "mapdb", "", "m[i]<pfn>\tshow [I/O] mapping database for PFN [port]", nullptr},
  {1, "", "dumpmapdbobjs", "", "dumpmapdbobjs\tDump complete object mapping database", nullptr},
};
Cmd const kinfo[] = {{0, "k", "k", "", "k\tshow various kernel information (kh=help)", nullptr}};
Cmd const ptab[] = {{0, "p", "ptab", "", "p[<taskno>]\tshow pagetable of current/given task", nullptr}};

// The set-up step of each, in construction order.
struct Stub
{
  unsigned step;
  char const *category;
  Cmd const *cmds;
  int n;
};

// N is deduced from the array, so the count follows the table: 2 for mapdb, 1 for bp.
template<int N>
constexpr Stub stub(unsigned step, char const *cat, Cmd const (&c)[N]) { return {step, cat, c, N}; }

Stub const stubs[] = {
  stub(7, "DEBUGGING", bp), stub(18, "INFO", dump), stub(19, "INFO", mapdb),
  stub(21, "INFO", kinfo), stub(22, "INFO", ptab),
};

enum { Num_stubs = sizeof(stubs) / sizeof(stubs[0]) };

// Raw storage, so no module is constructed before its step runs. An object's size is a multiple of
// its alignment, which keeps each slot aligned.
alignas(Jdb_stub_module) char storage[Num_stubs][sizeof(Jdb_stub_module)];

}

// Slot i belongs to stubs[i]: step 19 fills slot 2, and a step without an entry builds nothing.
// Each step should run once, as a repeat would construct over a live module.
void Jdb_setup::stub_modules(unsigned step)
{
  for (unsigned i = 0; i < Num_stubs; ++i)
    if (stubs[i].step == step)
      new (storage[i]) Jdb_stub_module(stubs[i].category, stubs[i].cmds, stubs[i].n);
}
