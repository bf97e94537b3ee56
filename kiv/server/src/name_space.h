// A name space: names mapped to capabilities of the root task or to its
// own server objects, kept in a balanced search tree ordered by name
// (byte by byte over the shorter length, the shorter name first).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "avl_tree.h"
#include "command_line.h"
#include "heap_object.h"
#include "server_object.h"
#include "weak_ref.h"

namespace Kiv {

class Entry : public cxx::Avl_tree_node, public Heap_object
{
public:
  enum : uint32_t
  {
    F_rights = 0xf,                     // as registered; rights() hands them out
    F_valid = 0x100,                    // the entry has an object
    F_local = 0x200,                    // the object is a server object of the root task
    F_own_slot = 0x400,                 // the capability's slot goes with the entry
    F_static = 0x800,                   // made by the root task: never unlinked or replaced
  };

  // The name is copied (with a terminating zero) from the container that
  // holds the entry; Zv::Out_of_memory without memory.
  Entry(char const *name, unsigned len, uint32_t flags);
  ~Entry();

  void set_cap(uint32_t sel);
  void set_object(Server_object *o);
  // The root task's own object whose gate label a received item carried
  // (its second word, with the sender's W and S rights in bits 0 and 1);
  // -22 for a label that names no server object.
  void set_epiface(uint32_t label);
  // Moves the capability the request loop received into a slot of the
  // entry's own; Zv::Out_of_memory when no slot is free.
  void set_cap_copy();

  bool is_valid() const { return _flags & F_valid; }
  bool is_local() const { return _flags & F_local; }
  bool is_static() const { return _flags & F_static; }
  char const *name() const { return _name; }
  unsigned name_len() const { return _len; }
  uint32_t flags() const { return _flags; }
  // The capability: a local entry's object's gate, -2048 when it is gone.
  uint32_t cap() const;
  Server_object *object() const { return is_local() ? _ref.get() : nullptr; }
  // The rights a query hands out: R always, W for flag bits 0 and 2, S
  // for flag bit 1.
  unsigned rights() const;

  // Names compare byte by byte over the shorter length, the shorter
  // name first.
  struct Tree_traits
  {
    struct Key { char const *name; unsigned len; };
    static Key key_of(Entry const *e) { return {e->_name, e->_len}; }
    static int compare(Key const &a, Key const &b);
  };

private:
  char *_name;
  uint32_t _len;
  uint32_t _flags;
  uint32_t _cap = ZV_INVALID_CAP;
  cxx::Weak_ref<Server_object> _ref;
};

class Name_space : public Server_object
{
public:
  Name_space() = default;
  ~Name_space() override;

  Zv::Msg_tag dispatch(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u) override;
  unsigned buffer_demand() const override { return 1; }

  // The protocol's operations on the request in the UTCB; label is the
  // received label with the invoking capability's rights.
  Zv::Msg_tag query(Zv::Msg_tag tag, Zv::Utcb *u);
  Zv::Msg_tag register_entry(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u);
  Zv::Msg_tag unlink(Zv::Msg_tag tag, uint32_t label, Zv::Utcb *u);

  Entry *find(char const *name, unsigned len) const;
  // False (and nothing changed) when an entry of that name exists.
  bool insert(Entry *e);

  // The entry a path names through this name space and the local name
  // spaces below it, component by component; null when a component is
  // missing, names no local object, or is followed by more components
  // without being a name space.
  Entry *resolve(Cstr path) const;

  // Calls f(entry) for every entry in name order.
  template<typename F>
  void for_each(F const &f) const { _tree.for_each([&](Entry const *e) { f(*e); }); }

  // One line per entry in name order, on the standard output stream;
  // recursive into local entries that are name spaces.
  void dump(bool recursive, unsigned indent = 0) const;

  // A static entry of a server object, or of a capability; an existing
  // name keeps its entry.
  void add_static_entry(char const *name, unsigned len, uint32_t flags, Server_object *o);
  void add_static_entry(char const *name, uint32_t flags, Server_object *o);
  void add_static_cap(char const *name, uint32_t flags, uint32_t sel);

private:
  // A new static entry, or null when the name exists.
  Entry *new_static_entry(char const *name, unsigned len, uint32_t flags);
  // The entry of exactly this name that a registration may replace, or
  // null when there is none; Zv::Element_already_exists when one stays.
  Entry *find_replaceable(char const *name, unsigned len, uint32_t reg_flags) const;
  // Takes the entry out of the tree and deletes it.
  void remove(Entry *e);

  cxx::Avl_tree<Entry, Entry::Tree_traits> _tree;
};

Name_space &root_name_space();
void register_root_entry(char const *name, uint32_t flags, uint32_t sel);

}
