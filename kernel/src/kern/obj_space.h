// The object space of a task: its capability table. A capability index
// names a kernel object with the rights the holder has on it. Two levels
// of 4 KB pages, both made on demand and charged to the owner's quota:
// 1024 pointers indexed by index >> 8, then pages of 256 entries.
#pragma once

#include "cap_list.h"
#include "types.h"

class Mem_space;
class Ram_quota;

class Obj_space
{
public:
  enum : Mword
  {
    Index_limit = 0x40000,
    Dir_entries = 1024,
    Page_entries = 256,
    Page_shift = 8,
    Table_size = 4096,
  };

  enum Status
  {
    Insert_ok = 0,                     // a new entry
    Insert_exists = 1,                 // the same entry is there
    Insert_upgraded = 2,               // the same object gained rights
    Insert_no_memory = 3,              // also: the index is out of range
    Insert_other = 4,                  // the slot holds another object
  };

  // An object and the two rights bits W and S; obj null: invalid.
  struct Cap
  {
    Kobject_interface *obj;
    Mword rights;
  };

  // owner: the space whose quota pays for the pages and that the pages'
  // debug records name.
  explicit Obj_space(Mem_space *owner) : _owner(owner) {}
  Obj_space(Obj_space const &) = delete;

  // The first level; false when quota or memory are lacking.
  bool alloc_dir();
  bool has_dir() const { return dir(); }

  // Lock-free; what the system-call entry uses.
  Cap lookup(Mword index) const;
  // The entry of index; null when its page (or the first level) is
  // missing or the index is out of range.
  Cap_entry *entry(Mword index) const;

  // order must be 0. rights: W and S in bits 0-1, D, counted and the
  // object rights in bits 3-7. *e is set for Insert_ok only.
  Status insert(Kobject_interface *o, Mword index, unsigned order, Unsigned8 rights, Cap_entry **e);

  // True when no slot holds a capability.
  bool empty() const;
  // Frees every page with its debug record and then the first level.
  // Whatever the table still holds must have been removed before.
  void free_tables();

  Mem_space *owner() const { return _owner; }
  Ram_quota *quota() const;

private:
  typedef Cap_entry *Page;             // a page of Page_entries entries
  // Dependency-ordered, as Cap_entry::word_dep: tables are read only
  // through the pointers loaded here.
  Page *dir() const { return __atomic_load_n(&_dir, __ATOMIC_RELAXED); }
  Page page(Mword index) const;
  // A zeroed 4 KB block charged to the quota, or null.
  void *alloc_table() const;
  void free_table(void *t) const;
  Page alloc_page(Mword index);

  Page *_dir = nullptr;
  Mem_space *_owner;
};

// Inline: every invocation looks its capability up.
inline Obj_space::Page Obj_space::page(Mword index) const
{
  Page *d = dir();
  if (!d || index >= Index_limit)
    return nullptr;
  return __atomic_load_n(&d[index >> Page_shift], __ATOMIC_RELAXED);
}

inline Cap_entry *Obj_space::entry(Mword index) const
{
  Page p = page(index);
  return p ? &p[index & (Page_entries - 1)] : nullptr;
}

inline Obj_space::Cap Obj_space::lookup(Mword index) const
{
  Cap_entry const *e = entry(index);
  if (!e)
    return Cap{nullptr, 0};
  Mword const w = e->word_dep();
  if (w < 4)
    return Cap{nullptr, 0};
  return Cap{reinterpret_cast<Kobject_interface *>(w & ~Cap_entry::Rights_mask),
             w & Cap_entry::Rights_mask};
}
