// Names of kernel objects for the debugger: up to 16 characters that a
// program gives an object through the debugger object. A name is a record
// on the object's registry entry, taken from a fixed pool, and goes with
// the object.
#pragma once

#include "kobject_dbg.h"
#include "types.h"

class Kobject;

class Jdb_kobject_names : public Dbg_extension
{
public:
  enum : unsigned { Name_len = 16, Slots = 292, Slot_size = 28, Pool_size = 0x2000 };

  // The object's name record; null when it has none.
  static Jdb_kobject_names *find(Kobject const *o);
  // The object's name (16 bytes, NUL-padded, unterminated at 16
  // characters); null when it has none.
  static char const *name_of(Kobject const *o);
  // The length of a name record's name.
  unsigned length() const;
  char const *name() const { return _name; }
  // Up to a NUL, len or 16 characters, the rest NUL.
  void set_name(char const *text, unsigned len);

  // Names the object (its record, or a new one at the front of its
  // list); false when the pool is full.
  static bool assign(Kobject *o, char const *text, unsigned len);

  // Start-up: the pool (a pool that cannot be had stops the kernel).
  static void init_pool();

  void release() override;
  void const *type_id() const override;

private:
  Jdb_kobject_names() = default;
  ~Jdb_kobject_names() = default;

  char _name[Name_len];
};
