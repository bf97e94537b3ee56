/*
 * Looks up kernel objects in the debug registry and lets handlers describe them, react to keys and
 * answer requests. Handlers sit on two linked lists, one for those bound to a type and one for
 * those that apply to every object; register_handler() fills both. Display and key handling go
 * through the all-types list first and then to one typed handler, while requests ask the typed
 * handler first. The commands "K" and "Q" and the "%q" argument conversion use the same lookups.
 */
#include "jdb_kobject.h"

#include <new>

#include "factory.h"
#include "icu.h"
#include "ipc_gate.h"
#include "irq_sender.h"
#include "jdb.h"
#include "jdb_kernel_object.h"
#include "jdb_kobject_handler.h"
#include "jdb_kobject_list.h"
#include "kobject_dbg.h"
#include "scheduler.h"
#include "semaphore_object.h"
#include "string_buffer.h"
#include "task.h"
#include "thread.h"
#include "vlog.h"

namespace {

enum : int { Esc = 27 };

struct Type_name
{
  Kobject_type const *type;
  char const *name;
};

// Found by the exact type of the object only.
Type_name const type_names[] = {
  {&Vlog::Type, "Vlog"},
  {&Factory::Type, "\e[33;1mFactory\e[m"},
  {&Thread::Type, "\e[32mThread\e[m"},
  {&Irq_sender::Type, "\e[37mIRQ ipc\e[m"},
  {&Ipc_gate::Type, "\e[35mGate\e[m"},
  {&Task::Type, "\e[31mTask\e[m"},
  {&Icu_pfc::Type, "Icu/Pfc"},
  {&Scheduler::Type, "\e[34mSched\e[m"},
  {&Semaphore::Type, "\e[37mIRQ sem\e[m"},
  {&Jdb_kernel_object::Type, "Jdb"},
};

// Operations 1 and 2 of the debugger protocol: debug IDs.
class Jdb_kobject_id_handler : public Jdb_kobject_handler
{
public:
  // This handler has no full view of its own, so it returns 1, the same value that show_kobject()
  // of the viewer gives without a handler.
  int show_kobject(Kobject *, int) override { return 1; }
  // Operation 1 overwrites the operation word with the ID of o. Operation 2 ignores o and
  // translates the address in values[1]. Both answer with one word. Any other number leaves reply
  // alone and returns false, so that the search can go on.
  bool handle_request(Kobject *o, Zv::Msg_tag *reply, Zv::Utcb *u) override
  {
    switch (u->values[0])
      {
      case 1:
        u->values[0] = o->dbg_id();
        break;
      case 2:
        u->values[0] = Mword(Dbg_registry::id_of_address(u->values[1]));
        break;
      default:
        return false;
      }
    *reply = Zv::Msg_tag(0, 1, 0, 0);
    return true;
  }
};

// Keeps null away from Kobject::of(), so a failed registry lookup comes out as a null object.
Kobject *object(Dbg_registry_entry *e) { return e ? Kobject::of(e) : nullptr; }

bool accepts(Jdb_kobject::Filter *f, Kobject *o) { return !f || f(o); }

// *end points at the null link that closes the list: the head while it is empty, the last
// handler's _next afterwards. Writing h there appends it without a walk or a special case for the
// empty list. A handler has one link only, so it must be registered once: appending the last one
// again would make it point at itself.
void append(Jdb_kobject_handler ***end, Jdb_kobject_handler *h, Jdb_kobject_handler **next)
{
  *next = nullptr;
  **end = h;
  *end = next;
}

}

// The numbers 0 and 1 are what action() receives. The argument of "K" is stored in _addr, where
// action() picks it up.
Jdb_kobject::Jdb_kobject()
: Jdb_module("INFO"),
  _cmds{{0, "K", "kobj", "%p", "K<kobj_ptr>\tshow information for kernel object", &_addr},
        {1, "Q", "listkobj", "", "Q\tshow information for kernel objects", nullptr}}
{}

Jdb_kobject *Jdb_kobject::module()
{
  static Jdb_kobject m;
  return &m;
}

// The handler and the mode are static because the lists keep pointers to them.
void Jdb_kobject::setup()
{
  static Jdb_kobject_id_handler id;
  register_handler(&id);
  Jdb::register_format('q', input_kobject);
  static Jdb_kobject_list::Mode all{nullptr, "[ALL]", nullptr};
  Jdb_kobject_list::add_first_mode(&all);
}

// A handler without a type goes on the all-types list. The handler is linked in, not copied, so it
// must stay alive.
void Jdb_kobject::register_handler(Jdb_kobject_handler *h)
{
  Jdb_kobject *m = module();
  if (h->type())
    append(&m->_typed_end, h, &h->_next);
  else
    append(&m->_all_end, h, &h->_next);
}

// If an object can be cast to the types of several handlers, the one registered first wins, so a
// handler for a more specific type has to be registered earlier.
Jdb_kobject_handler *Jdb_kobject::find_handler(Kobject *o)
{
  for (Jdb_kobject_handler *h = module()->_typed; h; h = h->_next)
    if (dyn_cast(o, h->type()))
      return h;
  return nullptr;
}

int Jdb_kobject::show_kobject(Kobject *o, int level)
{
  Jdb_kobject_handler *h = find_handler(o);
  return h ? h->show_kobject(o, level) : 1;
}

bool Jdb_kobject::handle_key(Kobject *o, int key)
{
  // "|=" still calls the handler when taken is already true, where "||" would skip it. Every
  // all-types handler thus sees the key, and so does the typed one.
  bool taken = false;
  for (Jdb_kobject_handler *h = module()->_all; h; h = h->_next)
    taken |= h->handle_key(o, key);
  if (Jdb_kobject_handler *h = find_handler(o))
    taken |= h->handle_key(o, key);
  return taken;
}

void Jdb_kobject::print_obj(String_buffer *line, String_buffer *detail, bool dense, Kobject *o)
{
  if (line)
    {
      unsigned long const addr = reinterpret_cast<unsigned long>(o->dyn_type().start);
      if (dense)
        line->printf("%lx %lx [%-*s]", static_cast<unsigned long>(o->dbg_id()), addr, 0,
                     kobject_type(o));
      else
        line->printf("%8lx %08lx [%-*s]", static_cast<unsigned long>(o->dbg_id()), addr, 7,
                     kobject_type(o));
    }

  // The two buffers are independent: a caller may want only the line or only the help. A handler
  // without help text adds nothing, not even the blank.
  auto describe = [&](Jdb_kobject_handler *h) {
    if (line)
      h->show_kobject_short(line, o, dense);
    if (detail)
      if (char const *t = h->help_text(o))
        detail->printf(" %s", t);
  };
  for (Jdb_kobject_handler *h = module()->_all; h; h = h->_next)
    describe(h);
  if (Jdb_kobject_handler *h = find_handler(o))
    describe(h);
}

void Jdb_kobject::print_uid(Address a, int width)
{
  // Under printf's rules, the precision of 0 in "%*.s" suppresses the dashes and leaves width
  // blanks.
  if (!a)
    Jdb::printf("%*.s", width, "---");
  else if (Dbg_registry::is_object_address(a))
    // Not "%*.lx", whose precision 0 would show the ID 0 as blanks.
    Jdb::printf("%*lx", width, static_cast<unsigned long>(Dbg_registry::id_of_address(a)));
  else
    Jdb::printf("\e[31;1m%*s%p\e[m", width, "???", reinterpret_cast<void *>(a));
}

// Compares type pointers for equality, so an object of a derived type that is not in the table
// gets the fallback text and not the name of its base.
char const *Jdb_kobject::kobject_type(Kobject const *o)
{
  Kobject_type const *t = o->dyn_type().type;
  for (Type_name const &n : type_names)
    if (n.type == t)
      return n.name;
  return "no type name";
}

Kobject *Jdb_kobject::object_at(Address a) { return object(Dbg_registry::find_by_address(a)); }

Kobject *Jdb_kobject::object_of_id(Unsigned32 id) { return object(Dbg_registry::find_by_id(id)); }

Mem_space *Jdb_kobject::space_of(Kobject *o)
{
  if (Task *t = dyn_cast<Task>(o))
    return t;
  if (Thread *t = dyn_cast<Thread>(o))
    return t->space();
  return nullptr;
}

Kobject *Jdb_kobject::first(Filter *f)
{
  Kobject *o = object(Dbg_registry::registry.first());
  // The null test comes first, so a filter is not called without an object when the registry is
  // empty. If the first object is refused, the search continues behind it.
  return !o || accepts(f, o) ? o : next(o, f);
}

// Starts behind o, so o itself is not returned; it must be in the registry, since its entry is the
// starting point.
Kobject *Jdb_kobject::next(Kobject *o, Filter *f)
{
  Dbg_registry &r = Dbg_registry::registry;
  for (Dbg_registry_entry *e = r.next(o->registry_entry()); e; e = r.next(e))
    if (accepts(f, Kobject::of(e)))
      return Kobject::of(e);
  return nullptr;
}

Kobject *Jdb_kobject::prev(Kobject *o, Filter *f)
{
  Dbg_registry &r = Dbg_registry::registry;
  for (Dbg_registry_entry *e = r.prev(o->registry_entry()); e; e = r.prev(e))
    if (accepts(f, Kobject::of(e)))
      return Kobject::of(e);
  return nullptr;
}

bool Jdb_kobject::handle_request(Kobject *o, Zv::Msg_tag *reply, Zv::Utcb *utcb)
{
  if (!o)
    {
      *reply = Zv::Msg_tag(-22, 0, 0, 0);
      return false;
    }
  // The typed handler may answer an operation in its own way before the general ones see it. The
  // first handler to return true ends the search, and its reply stands.
  if (Jdb_kobject_handler *h = find_handler(o))
    if (h->handle_request(o, reply, utcb))
      return true;
  for (Jdb_kobject_handler *h = module()->_all; h; h = h->_next)
    if (h->handle_request(o, reply, utcb))
      return true;
  *reply = Zv::Msg_tag(-38, 0, 0, 0);
  return false;
}

// Collects the characters until newline, return or blank, then looks the object up. Escape returns
// 3 and leaves buf and size untouched. Empty input and an unknown ID or address store a null
// pointer and still return 0.
int Jdb_kobject::input_kobject(char, int *size, char const **args, void *buf)
{
  enum { Max = 19 };
  char text[Max + 1];
  unsigned len = 0;
  for (;;)
    {
      int c = Jdb::next_arg_char(args);
      if (c == '\n' || c == '\r' || c == ' ')
        break;
      if (c == Esc)
        return 3;
      // Backspace and delete both remove the last character, and do nothing on empty input.
      if (c == 8 || c == 127)
        {
          if (len)
            {
              --len;
              // Steps back, overwrites the character with a blank and steps back again.
              if (Jdb::short_mode)
                Jdb::write("\b \b", 3);
            }
          continue;
        }
      // Other characters are dropped without an echo, as is everything beyond 19 characters. "P"
      // counts only in first place.
      if (len < Max && (Jdb::is_hex(c) || (c == 'P' && !len)))
        {
          text[len++] = char(c);
          Jdb::echo_char(c);
        }
    }

  Kobject *o = nullptr;
  if (len)
    {
      bool const addr = text[0] == 'P';
      Mword v = 0;
      // addr converts to 1 when there is a "P", which skips it. In ASCII the digits come before
      // the letters, and | 0x20 folds upper case to lower: "1F" gives 1 * 16 + 15 = 31.
      for (unsigned i = addr; i < len; ++i)
        {
          char const c = text[i];
          v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
      o = addr ? object_at(v) : object_of_id(v);
    }
  // A byte copy works whatever the alignment of buf.
  __builtin_memcpy(buf, &o, sizeof(o));
  *size = sizeof(o);
  return 0;
}

Jdb_module::Action_code Jdb_kobject::action(int cmd, void *&, char const *&, int &)
{
  if (cmd == 0)
    {
      Jdb::printf("\n");
      Kobject *o = object_at(_addr);
      if (!o)
        Jdb::printf("Not a kobj.\n");
      else
        {
          // Calls the handler directly, and not through show_kobject(), to tell a missing handler
          // from a view that returned 1.
          if (Jdb_kobject_handler *h = find_handler(o))
            h->show_kobject(o, 0);
          else
            Jdb::printf("Kobj w/o handler: ");
          Jdb::printf("\n");
        }
      return done;
    }

  // Any command number other than 0 ends up here. The list lives only as long as this one run.
  Jdb_kobject_list list;
  list.do_list();
  return done;
}
