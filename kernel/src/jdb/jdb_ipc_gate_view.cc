// IPC gates in the object viewer: the label (bold when it carries rights
// bits) and the bound thread, to which the Tab link leads.

#include "ipc_gate.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_setup.h"
#include "string_buffer.h"
#include "thread.h"

namespace {

class Jdb_ipc_gate_handler : public Jdb_kobject_handler
{
public:
  Jdb_ipc_gate_handler() : Jdb_kobject_handler(&Ipc_gate::Type) {}

  int show_kobject(Kobject *, int) override { return 1; }

  void show_kobject_short(String_buffer *b, Kobject *o, bool) override
  {
    Ipc_gate *g = Ipc_gate::from(o);
    Thread *t = g->thread();
    b->printf(" L=%s%08lx\e[0m D=%lx", (g->label() & 3) ? "\e[36;1m" : "",
              static_cast<unsigned long>(g->label()),
              t ? static_cast<unsigned long>(t->Kobject::dbg_id()) : 0UL);
  }

  Kobject *parent(Kobject *o) override
  {
    Thread *t = Ipc_gate::from(o)->thread();
    return t ? static_cast<Kobject *>(t) : o;
  }
};

}

void Jdb_setup::ipc_gate_view()
{
  static Jdb_ipc_gate_handler h;
  Jdb_kobject::register_handler(&h);
}
