/*
 * Keeps object names in fixed-size slots cut from one block that init_pool allocates. assign
 * reuses the object's record or builds one in a free slot and hooks it onto the registry entry;
 * release marks the slot free again. find takes no lock itself, since assign calls it with the
 * pool lock held.
 */
#include "jdb_kobject_names.h"

#include <new>
#include <string.h>

#include "kassert.h"
#include "kmem_alloc.h"
#include "kobject.h"
#include "panic.h"
#include "spin_lock.h"

namespace {

static_assert(sizeof(Jdb_kobject_names) <= Jdb_kobject_names::Slot_size);
// 292 slots of 28 bytes use 8176 of the 8192 bytes.
static_assert(Jdb_kobject_names::Slots * Jdb_kobject_names::Slot_size
              <= Jdb_kobject_names::Pool_size);

// The first word of a slot: 0 free, Taken while being set up, else the
// record's virtual table.
enum : Mword { Free = 0, Taken = 10 };

constinit char *pool = nullptr;
constinit Spin_lock pool_lock;

char const kind[] = "Jdb_kobject_names";

Mword *slot(unsigned i)
{ return reinterpret_cast<Mword *>(pool + i * Jdb_kobject_names::Slot_size); }

// Under the pool lock.
void *alloc_slot()
{
  if (!pool)
    return nullptr;
  for (unsigned i = 0; i < Jdb_kobject_names::Slots; ++i)
    if (Mword *s = slot(i); *s == Free)
      {
        *s = Taken;
        return s;
      }
  return nullptr;
}

}

void const *Jdb_kobject_names::type_id() const { return kind; }

Jdb_kobject_names *Jdb_kobject_names::find(Kobject const *o)
{
  Dbg_registry_entry *e = const_cast<Kobject *>(o)->registry_entry();
  // type_id returns the address of kind, so a pointer comparison picks out the name records and
  // makes the cast valid.
  for (Dbg_extension *x = e->first_extension(); x; x = Dbg_registry_entry::next_extension(x))
    if (x->type_id() == kind)
      return static_cast<Jdb_kobject_names *>(x);
  return nullptr;
}

char const *Jdb_kobject_names::name_of(Kobject const *o)
{
  Jdb_kobject_names const *n = find(o);
  return n ? n->_name : nullptr;
}

unsigned Jdb_kobject_names::length() const { return strnlen(_name, Name_len); }

void Jdb_kobject_names::set_name(char const *text, unsigned len)
{
  unsigned i = 0;
  for (; i < len && i < Name_len && text[i]; ++i)
    _name[i] = text[i];
  // Clears what a longer earlier name left behind: kiv is followed by 13 NULs.
  for (; i < Name_len; ++i)
    _name[i] = 0;
}

bool Jdb_kobject_names::assign(Kobject *o, char const *text, unsigned len)
{
  // Namers of one object on several CPUs share one record.
  Lock_guard g(pool_lock);
  Jdb_kobject_names *n = find(o);
  if (!n)
    {
      void *s = alloc_slot();
      if (!s)
        return false;
      n = new (s) Jdb_kobject_names();
      o->registry_entry()->add_extension(n);
    }
  n->set_name(text, len);
  return true;
}

void Jdb_kobject_names::release()
{
  // Overwrites the record's virtual table pointer, the word alloc_slot tests, so the record must
  // not be used afterwards.
  Lock_guard g(pool_lock);
  *reinterpret_cast<Mword *>(this) = Free;
}

void Jdb_kobject_names::init_pool()
{
  pool = static_cast<char *>(Kmem_alloc::allocator()->alloc(Pool_size));
  if (!pool)
    panic("No memory for thread names");
  for (unsigned i = 0; i < Slots; ++i)
    *slot(i) = Free;
}
