// Kernel objects: everything a capability can name. Kobject_interface is
// what the system-call entry and the capability code reach an object
// through (an object may have several such faces); Kobject is the base
// record with the capability anchor, the debug-registry entry and the
// existence lock. The kernel has no compiler RTTI: checked down-casts go
// through the type records below.
//
// Deletion road: begin_delete when the last counted capability goes (the
// object lands on the operation's Reap_list), destroy with interrupts on,
// one RCU grace period, release_ref, and the deleting destructor when
// release_ref allows it.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "cap_list.h"
#include "kobject_dbg.h"
#include "switch_lock.h"
#include "types.h"

class Mem_space;
class Reap_list;
struct Kernel_entry_frame;
struct Dyn_type_record;

// A base of a type: its record and where it lies inside the derived type.
struct Dyn_type_base
{
  Dyn_type_record const *type;
  Mword pos;
};

// The run-time type of a class: its bases and its size. The records form
// a tree under Dyn_type_root.
struct Dyn_type_record
{
  // A record that gives only a display name: a class whose Kobject part
  // is its start and whose extent (for address look-ups) is that part.
  // A class with its Kobject part elsewhere, or with several faces, gives
  // a full record and overrides dyn_type().
  constexpr explicit Dyn_type_record(char const *n)
  : name(n), bases(kobject_at_start), nbases(1), size(0)
  {}
  constexpr Dyn_type_record(char const *n, Dyn_type_base const *b, unsigned nb, Mword sz)
  : name(n), bases(b), nbases(nb), size(sz)
  {}
  Dyn_type_record(Dyn_type_record const &) = delete;

  // The bytes an object of this type covers.
  Mword extent() const;

  char const *name;                    // display name; null: none
  Dyn_type_base const *bases;
  unsigned nbases;
  Mword size;

  static Dyn_type_base const kobject_at_start[1];
};

// What a face tells about the complete object.
struct Dyn_type_result
{
  Dyn_type_record const *type;
  void const *start;
};

extern Dyn_type_record const Dyn_type_root;

// Capability code and tasks name records by this name.
typedef Dyn_type_record Kobject_type;

class Kobject_interface
{
public:
  // The record of the complete object.
  virtual Kobject_type const *kobject_type() const = 0;
  // The record and start of the complete object; every face of an
  // object answers the same.
  virtual Dyn_type_result dyn_type() const { return {kobject_type(), this}; }
  virtual bool is_local_to(Mem_space const *) const { return false; }
  // What capability transfer may pass instead of the capability.
  virtual Mword id_word() const { return ~Mword(0); }
  // The last counted capability went: deletion begins.
  virtual void begin_delete(Reap_list *reap) = 0;
  virtual Cap_list *mapping_anchor() = 0;
  virtual ~Kobject_interface() = default;
  virtual Dbg_registry_entry *registry_entry() { return nullptr; }
  // flags: the selector's operation bits (send 1, receive 2, open wait
  // 4, reply 8); rights: the capability's W and S bits (7 for the
  // invoking thread itself). Results go into f and utcb.
  virtual void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) = 0;
  // The face that a capability lacking the given object rights names.
  virtual Kobject_interface *face_for_rights(Mword) { return this; }

  static Kobject_type const Type;
};

class Kobject : public Kobject_interface
{
  friend class Reap_list;

public:
  enum : long { Protocol = -10 };

  Kobject() = default;
  Kobject(Kobject const &) = delete;
  ~Kobject() override;

  Kobject_type const *kobject_type() const override { return &Type; }
  void begin_delete(Reap_list *reap) override;
  Cap_list *mapping_anchor() override { return &_caps; }
  Dbg_registry_entry *registry_entry() override { return &_dbg; }

  // After the grace period: drops a reference; true when the memory may
  // be freed now.
  virtual bool release_ref() { return true; }
  // The type's tear-down, interrupts on; may block and may begin further
  // deletions on reap. Overrides call this one.
  virtual void destroy(Reap_list *reap);

  Switch_lock &existence_lock() { return _existence_lock; }
  Unsigned32 dbg_id() const { return _dbg.dbg_id(); }

  // The object of a registry entry (every entry is a Kobject's).
  static Kobject *of(Dbg_registry_entry *e);
  // The object behind a face; null for a face without registry entry.
  static Kobject *of(Kobject_interface *o)
  {
    Dbg_registry_entry *e = o ? o->registry_entry() : nullptr;
    return e ? of(e) : nullptr;
  }

  // The kernel-object protocol: operation 0 adds -MR1 to the counter of
  // counted capabilities and answers the new value in out's MR0.
  Zv::Msg_tag handle_kobject_protocol(Zv::Msg_tag tag, Zv::Utcb const *in, Zv::Utcb *out);

  static Kobject_type const Type;

private:
  // The registry asks the object through its entry.
  class Dbg_entry final : public Dbg_registry_entry
  {
  public:
    Dyn_type_result dyn_type() const override;
  };

  Cap_list _caps;
  Dbg_entry _dbg;
  Switch_lock _existence_lock;
  Kobject *_reap_next = nullptr;
};

// The part of type t of the object that p is a face of, or null.
void *dyn_cast(Kobject_interface const *p, Dyn_type_record const *t);

template<typename T>
T *dyn_cast(Kobject_interface *p)
{ return p ? static_cast<T *>(dyn_cast(p, &T::Type)) : nullptr; }

// The exact type only, by the face's own record.
template<typename T>
T *kobject_cast(Kobject_interface *o)
{ return o && o->kobject_type() == &T::Type ? static_cast<T *>(o) : nullptr; }
