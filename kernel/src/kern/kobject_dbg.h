// The debug registry: every kernel object enters it when it is built and
// gets a debug ID (construction order, never reused); the debugger and
// the log formatters find objects by address or by ID. The list changes
// only under the registry's lock; look-ups walk it without.
#pragma once

#include "spin_lock.h"
#include "types.h"

struct Dyn_type_result;
class Dbg_registry_entry;

// A record that the debugger attaches to a registered object (a name,
// for example).
class Dbg_extension
{
  friend class Dbg_registry_entry;

public:
  // Frees the record, which is off its entry's list by then.
  virtual void release() = 0;
  // Tells the kind of record by the address it answers.
  virtual void const *type_id() const = 0;

protected:
  ~Dbg_extension() = default;

private:
  Dbg_extension *_next = nullptr;
};

struct Dbg_registry_link
{
  Dbg_registry_link *_next;
  Dbg_registry_link *_prev;
};

class Dbg_registry_entry : private Dbg_registry_link
{
  friend class Dbg_registry;

public:
  // Enters the global registry.
  Dbg_registry_entry();
  // Leaves it; the extensions go too.
  virtual ~Dbg_registry_entry();
  Dbg_registry_entry(Dbg_registry_entry const &) = delete;

  // The object this entry belongs to: its type record and its start.
  virtual Dyn_type_result dyn_type() const = 0;

  Unsigned32 dbg_id() const { return _dbg_id; }

  Dbg_extension *first_extension() const { return _ext; }
  static Dbg_extension *next_extension(Dbg_extension const *x) { return x->_next; }
  void add_extension(Dbg_extension *x);
  void remove_extension(Dbg_extension *x);

protected:
  struct No_registry {};
  // Not entered anywhere yet (Dbg_registry::enter does it).
  explicit Dbg_registry_entry(No_registry) : Dbg_registry_link{nullptr, nullptr} {}

private:
  Dbg_extension *_ext = nullptr;
  Unsigned32 _dbg_id = 0;
};

class Dbg_registry
{
public:
  constexpr Dbg_registry() : _end{&_end, &_end} {}
  Dbg_registry(Dbg_registry const &) = delete;

  // Numbers e and links it at the tail.
  void enter(Dbg_registry_entry *e);
  void leave(Dbg_registry_entry *e);

  // The entry whose object's extent holds a, or null.
  Dbg_registry_entry *entry_at(Address a) const;
  Dbg_registry_entry *entry_of(Unsigned32 id) const;

  // In construction order; null after the last (before the first).
  Dbg_registry_entry *first() const { return entry(_end._next); }
  Dbg_registry_entry *last() const { return entry(_end._prev); }
  Dbg_registry_entry *next(Dbg_registry_entry const *e) const { return entry(e->_next); }
  Dbg_registry_entry *prev(Dbg_registry_entry const *e) const { return entry(e->_prev); }
  Unsigned32 next_id() const { return _next_id; }

  // On the global registry.
  static Dbg_registry_entry *find_by_address(Address a) { return registry.entry_at(a); }
  static long id_of_address(Address a)
  {
    Dbg_registry_entry const *e = find_by_address(a);
    return e ? long(e->dbg_id()) : -1;
  }
  static int is_object_address(Address a) { return find_by_address(a) ? 1 : 0; }
  static Dbg_registry_entry *find_by_id(Unsigned32 id) { return registry.entry_of(id); }

  static Dbg_registry registry;

private:
  Dbg_registry_entry *entry(Dbg_registry_link *l) const
  { return l == &_end ? nullptr : static_cast<Dbg_registry_entry *>(l); }

  Dbg_registry_link _end;              // the list end
  mutable Spin_lock _lock;
  Unsigned32 _next_id = 0;
};
