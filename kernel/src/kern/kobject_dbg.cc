/*
 * Keeps registered objects on a circular doubly linked list closed by _end, and finds them by
 * address or ID. An entry's constructor numbers and links it; its destructor unlinks it and
 * releases its extensions. enter and leave change the list under _lock, while look-ups follow
 * _next with acquire loads that pair with their release stores.
 */
#include "kobject_dbg.h"

#include "kobject.h"

constinit Dbg_registry Dbg_registry::registry;

Dbg_registry_entry::Dbg_registry_entry() : Dbg_registry_link{nullptr, nullptr}
{ Dbg_registry::registry.enter(this); }

Dbg_registry_entry::~Dbg_registry_entry()
{
  // _next is null for an entry that was never entered or has already left; leave would dereference
  // it.
  if (_next)
    Dbg_registry::registry.leave(this);
  while (Dbg_extension *x = _ext)
    {
      _ext = x->_next;
      x->_next = nullptr;
      x->release();
    }
}

void Dbg_registry_entry::add_extension(Dbg_extension *x)
{
  x->_next = _ext;
  _ext = x;
}

void Dbg_registry_entry::remove_extension(Dbg_extension *x)
{
  // p addresses the link that leads to the record, so the first one needs no special case.
  for (Dbg_extension **p = &_ext; *p; p = &(*p)->_next)
    if (*p == x)
      {
        *p = x->_next;
        x->_next = nullptr;
        return;
      }
}

void Dbg_registry::enter(Dbg_registry_entry *e)
{
  Lock_guard g(_lock);
  e->_dbg_id = _next_id++;
  e->_prev = _end._prev;
  e->_next = &_end;
  // Readers walk forward without the lock: the entry is complete before
  // its predecessor points at it.
  __atomic_store_n(&_end._prev->_next, static_cast<Dbg_registry_link *>(e), __ATOMIC_RELEASE);
  _end._prev = e;
}

void Dbg_registry::leave(Dbg_registry_entry *e)
{
  Lock_guard g(_lock);
  e->_next->_prev = e->_prev;
  __atomic_store_n(&e->_prev->_next, e->_next, __ATOMIC_RELEASE);
  e->_next = e->_prev = nullptr;
}

Dbg_registry_entry *Dbg_registry::entry_at(Address a) const
{
  for (Dbg_registry_link *l = __atomic_load_n(&_end._next, __ATOMIC_ACQUIRE); l != &_end;
       l = __atomic_load_n(&l->_next, __ATOMIC_ACQUIRE))
    {
      Dbg_registry_entry *e = static_cast<Dbg_registry_entry *>(l);
      Dyn_type_result const t = e->dyn_type();
      Address const start = reinterpret_cast<Address>(t.start);
      // The first test keeps the unsigned a - start from wrapping. The end is exclusive: start
      // 0x1000 with extent 0x100 holds 0x10ff, not 0x1100.
      if (start <= a && a - start < t.type->extent())
        return e;
    }
  return nullptr;
}

Dbg_registry_entry *Dbg_registry::entry_of(Unsigned32 id) const
{
  for (Dbg_registry_link *l = __atomic_load_n(&_end._next, __ATOMIC_ACQUIRE); l != &_end;
       l = __atomic_load_n(&l->_next, __ATOMIC_ACQUIRE))
    if (static_cast<Dbg_registry_entry *>(l)->dbg_id() == id)
      return static_cast<Dbg_registry_entry *>(l);
  return nullptr;
}
