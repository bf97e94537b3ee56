// A name space: names mapped to capabilities of the root task or to its
// own server objects, kept in a balanced search tree ordered by name
// (byte by byte over the shorter length, the shorter name first).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "avl_tree.h"
#include "heap_object.h"
#include "server_object.h"
#include "weak_ref.h"

namespace Kiv {

class Entry : public cxx::Avl_tree_node, public Heap_object
{
public:
  enum : uint32_t
  {
    F_rights = 0xf,
    F_valid = 0x100,
    F_local = 0x200,
    F_own_slot = 0x400,
    F_static = 0x800,
  };

  // The name is copied (with a terminating zero) from the container that
  // holds the entry; Zv::Out_of_memory without memory.
  Entry(char const *name, unsigned len, uint32_t flags);
  ~Entry();

  void set_cap(uint32_t sel);
  void set_object(Server_object *o);

  bool is_valid() const { return _flags & F_valid; }
  bool is_local() const { return _flags & F_local; }
  char const *name() const { return _name; }
  unsigned name_len() const { return _len; }
  uint32_t flags() const { return _flags; }
  // The capability: a local entry's object's gate, -2048 when it is gone.
  uint32_t cap() const;
  Server_object *object() const { return is_local() ? _ref.get() : nullptr; }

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

  Entry *find(char const *name, unsigned len) const;
  // False (and nothing changed) when an entry of that name exists.
  bool insert(Entry *e);

  // Calls f(entry) for every entry in name order.
  template<typename F>
  void for_each(F const &f) const { _tree.for_each([&](Entry const *e) { f(*e); }); }

  // One line per entry in name order, on the standard output stream;
  // recursive into local entries that are name spaces.
  void dump(bool recursive, unsigned indent = 0) const;

  // A static entry of a capability in the root name space, or of a server
  // object in this one; an existing name keeps its entry.
  void add_static_entry(char const *name, uint32_t flags, Server_object *o);
  void add_static_cap(char const *name, uint32_t flags, uint32_t sel);

private:
  // A new static entry, or null when the name exists.
  Entry *new_static_entry(char const *name, uint32_t flags);
  cxx::Avl_tree<Entry, Entry::Tree_traits> _tree;
};

Name_space &root_name_space();
void register_root_entry(char const *name, uint32_t flags, uint32_t sel);

}
