// The sender list of a thread or an IPC gate: who waits to send to it,
// one line per priority. The command "ls" shows one object's list, or
// every list that is not empty; the key "S" shows it in the viewers.

#include "ipc_gate.h"
#include "jdb.h"
#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_setup.h"
#include "kobject_dbg.h"
#include "prio_list.h"
#include "thread.h"

namespace {

// The list of a thread or a gate, with the kind's name; null otherwise.
Prio_list *sender_list(Kobject *o, char const **kind)
{
  if (Thread *t = dyn_cast<Thread>(o))
    {
      *kind = "Thread";
      return t->sender_list();
    }
  if (Ipc_gate *g = Ipc_gate::from(o))
    {
      *kind = "Ipc_gate";
      return g->waiters();
    }
  // kind is not set here, so callers must test the list before they read it.
  return nullptr;
}

// Prints one line per run of equal priority, so senders of one priority must be neighbours in the
// list. For the viewers, screen adds dash lines and erases the rest of each line.
void show_sender_list(Prio_list *l, bool screen, bool print_empty, char const *kind,
                      unsigned long id)
{
  char const *const eol = screen ? "\e[K\n" : "\n";
  if (screen)
    {
      Jdb::print_dash_line();
      Jdb::printf("\n");
    }
  Prio_list_elem *e = l->first();
  if (!e && print_empty)
    Jdb::printf("%s (%lx): Nothing in sender list%s", kind, id, eol);
  // There is no step for e here: the inner loop moves it on, at least once, since prio was read
  // from that same element. The heading is printed on the first line only.
  for (bool head = true; e; head = false)
    {
      if (head)
        Jdb::printf("%s (%lx): ", kind, id);
      unsigned const prio = e->prio();
      Jdb::printf("%02x: ", prio);
      // Two senders 1a and 1b at priority 0x10 print as "10:  1a, 1b"; each id is looked up from
      // the element's address.
      for (char const *sep = ""; e && e->prio() == prio; e = Prio_list::next(e), sep = ",")
        Jdb::printf("%s %lx", sep,
                    static_cast<long>(Dbg_registry::id_of_address(reinterpret_cast<Address>(e))));
      Jdb::printf("%s", eol);
    }
  if (screen)
    Jdb::print_dash_line();
}

// One object in two roles: the module offers the command, the handler the key and its help text.
class Jdb_sender_list : public Jdb_module, public Jdb_kobject_handler
{
public:
  Jdb_sender_list() : Jdb_module("INFO") {}

  Action_code action(int, void *&, char const *&, int &) override
  {
    char const *kind;
    // _obj receives the %q argument. Without one, or with an object that has no sender list, all
    // lists that are not empty are shown instead.
    if (Prio_list *l = _obj ? sender_list(_obj, &kind) : nullptr)
      {
        Jdb::printf("\n");
        show_sender_list(l, false, true, kind, _obj->dbg_id());
        return done;
      }
    // Printed before the first list only, so nothing at all appears when every list is empty.
    char const *nl = "\n";
    for (Kobject *o = Jdb_kobject::first(nullptr); o; o = Jdb_kobject::next(o, nullptr))
      if (Prio_list *l = sender_list(o, &kind); l && !l->empty())
        {
          Jdb::printf("%s", nl);
          nl = "";
          show_sender_list(l, false, false, kind, o->dbg_id());
        }
    return done;
  }

  int num_cmds() const override { return 1; }
  Jdb_module::Cmd const *cmds() const override { return _cmds; }

  int show_kobject(Kobject *, int) override { return 1; }

  bool handle_key(Kobject *o, int key) override
  {
    char const *kind;
    // Other keys and objects without a list return false before anything is printed.
    Prio_list *l = key == 'S' ? sender_list(o, &kind) : nullptr;
    if (!l)
      return false;
    show_sender_list(l, true, true, kind, o->dbg_id());
    // Waits for a key, so that the list stays on the screen until it is read.
    Jdb::master_getchar();
    return true;
  }

  char const *help_text(Kobject *o) override
  {
    char const *kind;
    // The hint appears just for objects on which the key works.
    return sender_list(o, &kind) ? "S=sndlist" : nullptr;
  }

private:
  Kobject *_obj = nullptr;
  // A member and not static, because it holds the address of this object's _obj.
  Jdb_module::Cmd const _cmds[1] = {
    {0, "ls", "senderlist", "%q", "senderlist\tshow sender-list of thread", &_obj}};
};

}

void Jdb_setup::sender_list_module()
{
  // Static because the handler registered below must outlive this call.
  static Jdb_sender_list m;
  Jdb_kobject::register_handler(&m);
}
