// The kernel-object viewer: the commands "K" (one object by address) and
// "Q" (the list of all objects), and the registry of the handlers that
// give each object type its views. The viewers know only what every
// object has (its debug ID, address and type); the handlers add the rest.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "jdb_module.h"
#include "kobject.h"

class Jdb_kobject_handler;
class Mem_space;
class String_buffer;

class Jdb_kobject : public Jdb_module
{
public:
  // Which objects a list or a walk shows; null shows all.
  typedef bool Filter(Kobject *);

  // The one instance, built by the first registration.
  static Jdb_kobject *module();
  // The viewer's own part of the set-up: the ID handler, "%q" and the
  // list mode "[ALL]".
  static void setup();

  // At start-up only; handlers of one kind keep their order.
  static void register_handler(Jdb_kobject_handler *h);
  // The first typed handler whose type the object is of; null if none.
  static Jdb_kobject_handler *find_handler(Kobject *o);
  // The typed handler's full view; 1 (back to the caller) without one.
  static int show_kobject(Kobject *o, int level);
  // Offers a key to every all-types handler and then to the typed one:
  // true when any took it.
  static bool handle_key(Kobject *o, int key);
  // The one-line description into line and the handlers' key help into
  // detail (either may be null).
  static void print_obj(String_buffer *line, String_buffer *detail, bool dense, Kobject *o);
  // The debug ID of the object at a in a field of width; blanks for 0.
  static void print_uid(Address a, int width);
  // The type's display name (colours included).
  static char const *kobject_type(Kobject const *o);

  // The object whose extent holds a, the object of a debug ID; null when
  // there is none.
  static Kobject *object_at(Address a);
  static Kobject *object_of_id(Unsigned32 id);
  // The space of a task, or of a thread's task; null for other objects.
  static Mem_space *space_of(Kobject *o);
  // Registry order; null at the end (and before the start).
  static Kobject *first(Filter *f);
  static Kobject *next(Kobject *o, Filter *f);
  static Kobject *prev(Kobject *o, Filter *f);

  // An object operation of the debugger object: false when no handler
  // served it (the reply is then -38, or -22 for no object).
  static bool handle_request(Kobject *o, Zv::Msg_tag *reply, Zv::Utcb *utcb);

  // The argument conversion "%q": a debug ID, or "P" and an address
  // inside the object; stores the object (or null) as a pointer.
  static int input_kobject(char letter, int *size, char const **args, void *buf);

  Action_code action(int cmd, void *&args, char const *&fmt, int &next_char) override;
  int num_cmds() const override { return 2; }
  Cmd const *cmds() const override { return _cmds; }

private:
  Jdb_kobject();

  Address _addr = 0;
  Cmd _cmds[2];
  Jdb_kobject_handler *_typed = nullptr;
  Jdb_kobject_handler **_typed_end = &_typed;
  Jdb_kobject_handler *_all = nullptr;
  Jdb_kobject_handler **_all_end = &_all;
};
