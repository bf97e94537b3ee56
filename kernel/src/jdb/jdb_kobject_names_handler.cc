// Object names in the object viewer (the summary " {<name>}") and the
// debugger object's operations 0 (name an object) and 5 (the name of the
// object with a debug ID).

#include <string.h>

#include "jdb_kobject.h"
#include "jdb_kobject_handler.h"
#include "jdb_kobject_names.h"
#include "jdb_setup.h"
#include "string_buffer.h"

namespace {

// Passes no type to the base, so it applies to objects of every type.
class Names_handler : public Jdb_kobject_handler
{
public:
  int show_kobject(Kobject *, int) override { return 1; }

  void show_kobject_short(String_buffer *b, Kobject *o, bool dense) override
  {
    // The precision stops printf after 16 characters, as a full-length name has no NUL. The width
    // pads to 16 unless dense, so kiv gets 13 blanks or none.
    if (char const *n = Jdb_kobject_names::name_of(o))
      b->printf(" {%-*.*s}", dense ? 0 : int(Jdb_kobject_names::Name_len),
                int(Jdb_kobject_names::Name_len), n);
  }

  bool handle_request(Kobject *o, Zv::Msg_tag *reply, Zv::Utcb *u) override
  {
    switch (u->values[0])
      {
      case 0:
        set(o, *reply, u, reply);
        return true;
      case 5:
        get(u, reply);
        return true;
      default:
        return false;
      }
  }

private:
  static void set(Kobject *o, Zv::Msg_tag tag, Zv::Utcb const *u, Zv::Msg_tag *reply)
  {
    char const *text = reinterpret_cast<char const *>(&u->values[1]);
    // The tag's word count includes the operation number, so 5 words carry 16 bytes of name.
    bool const ok = Jdb_kobject_names::assign(o, text, (tag.words() - 1) * 4);
    *reply = ok ? Zv::Msg_tag(0) : Zv::Msg_tag(-12, 0, 0, 0);
  }

  static void get(Zv::Utcb *u, Zv::Msg_tag *reply)
  {
    Kobject *o = Jdb_kobject::object_of_id(u->values[1]);
    char const *n = o ? Jdb_kobject_names::name_of(o) : nullptr;
    if (!n)
      {
        *reply = Zv::Msg_tag(-2, 0, 0, 0);
        return;
      }
    // The name overwrites the first four words, the ID among them, which is why the ID is read
    // first. The NUL goes into byte 16, the start of the fifth word, hence a reply of 5 words.
    memcpy(&u->values[0], n, Jdb_kobject_names::Name_len);
    reinterpret_cast<char *>(u->values)[Jdb_kobject_names::Name_len] = 0;
    *reply = Zv::Msg_tag(0, 5, 0, 0);
  }
};

}

void Jdb_setup::names_handler()
{
  // The pool comes first: without it alloc_slot finds nothing and naming fails.
  Jdb_kobject_names::init_pool();
  static Names_handler h;
  Jdb_kobject::register_handler(&h);
}
