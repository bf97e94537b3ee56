// The object side of capabilities: a capability-table entry, and the
// list of all entries that name one kernel object with the count of
// those that keep it alive. Every kernel object embeds one Cap_list (its
// mapping anchor); capabilities are not derived from one another, so
// this list is all the kernel needs to revoke them.
#pragma once

#include "kassert.h"
#include "switch_lock.h"
#include "types.h"

class Kobject_interface;

// A link of the list. Links point at links, so the list head and every
// entry's link look alike to the list code.
struct Cap_link
{
  Cap_link *next = nullptr;
  Cap_link **pprev = nullptr;          // the field that points at this link
};

// A capability-table entry; 256 of them fill a table page.
class Cap_entry
{
public:
  enum : Mword { Rights_mask = 3 };    // W and S, in the word
  enum : Unsigned8
  {
    R = 4,                             // implied by every non-empty entry
    D = 8,                             // the holder may delete the object
    Counted = 0x10,                    // keeps the object alive
    Obj_rights = 0xe0,                 // the object's own rights
    Flags_mask = 0xf8,
  };

  // Below 4 (rights without an object) names nothing.
  Mword word() const { return __atomic_load_n(&_word, __ATOMIC_ACQUIRE); }
  // For a reader that goes on only through the object pointer: the address
  // dependency orders its loads (consume ordering, which the compiler would
  // make a barrier).
  Mword word_dep() const { return __atomic_load_n(&_word, __ATOMIC_RELAXED); }
  bool valid() const { return word() >= 4; }
  Kobject_interface *obj() const
  { return reinterpret_cast<Kobject_interface *>(word() & ~Rights_mask); }
  bool names(Kobject_interface const *o) const { return valid() && obj() == o; }
  Unsigned8 flags() const { return _flags; }
  bool counted() const { return _flags & Counted; }
  bool deletes() const { return _flags & D; }
  // Every right of the entry in the flexpage encoding: W, S, R, D and the
  // object rights.
  Unsigned8 rights() const { return Unsigned8((word() & Rights_mask) | _flags | R); }

  // Takes the empty entry for o: false when another CPU filled it first.
  // The caller holds o's anchor, which every writer of the flags and the
  // links of an entry naming o holds too.
  bool claim(Kobject_interface *o, Unsigned8 rights)
  {
    Mword empty = 0;
    if (!__atomic_compare_exchange_n(&_word, &empty,
                                     reinterpret_cast<Mword>(o) | (rights & Rights_mask), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return false;
    _flags = rights & Flags_mask;
    return true;
  }
  void add_rights(Unsigned8 rights)
  {
    _flags |= rights & Flags_mask;
    __atomic_fetch_or(&_word, Mword(rights & Rights_mask), __ATOMIC_RELEASE);
  }
  void del_rights(Unsigned8 rights)
  {
    _flags &= ~(rights & D);
    __atomic_fetch_and(&_word, ~Mword(rights & Rights_mask), __ATOMIC_RELEASE);
  }
  // Look-ups see the slot empty from here on, and another object may claim
  // it at once: its links must be out of every list before.
  void clear() { __atomic_store_n(&_word, Mword(0), __ATOMIC_RELEASE); }

  static Cap_entry *of(Cap_link *l)
  { return reinterpret_cast<Cap_entry *>(reinterpret_cast<char *>(l) - __builtin_offsetof(Cap_entry, link)); }

  Mword _word = 0;
  Cap_link link;
  Unsigned8 _flags = 0;
  Unsigned8 _pad[3] = {};
};

static_assert(sizeof(Cap_entry) == 16, "256 entries fill a 4 KB table page");

// The mapping anchor of a kernel object. Every change of the list and of
// the count happens with the lock held.
class Cap_list
{
public:
  constexpr Cap_list() = default;

  Switch_lock &lock() { return _lock; }
  bool empty() const { return !_head; }
  Smword count() const { return _count; }
  // The kernel-object protocol adjusts the count directly.
  Smword add_count(Smword d) { return _count += d; }
  Cap_link *first() const { return _head; }

  // At the head; a counted entry adds to the count.
  void push(Cap_entry *e)
  {
    assert(_lock.test());
    e->link.next = _head;
    e->link.pprev = &_head;
    if (_head)
      _head->pprev = &e->link.next;
    _head = &e->link;
    if (e->counted())
      ++_count;
  }

  // Takes e out of the list (before e is cleared); the count is the
  // caller's.
  void unlink(Cap_entry *e)
  {
    assert(_lock.test());
    if (!e->link.pprev)
      return;
    *e->link.pprev = e->link.next;
    if (e->link.next)
      e->link.next->pprev = e->link.pprev;
    e->link = Cap_link();
  }

  // n takes old's place in the list (a grant); the count is the caller's.
  void replace(Cap_entry *old, Cap_entry *n)
  {
    assert(_lock.test());
    n->link = old->link;
    *n->link.pprev = &n->link;
    if (n->link.next)
      n->link.next->pprev = &n->link.next;
    old->link = Cap_link();
  }

  // Every capability of the object goes at once, in every task.
  void clear_all()
  {
    assert(_lock.test());
    for (Cap_link *l = _head; l;)
      {
        Cap_entry *e = Cap_entry::of(l);
        l = l->next;
        if (e->counted())
          --_count;
        e->link = Cap_link();
        e->clear();
      }
    _head = nullptr;
  }

private:
  Cap_link *_head = nullptr;
  Smword _count = 0;
  Switch_lock _lock;
};

static_assert(sizeof(Cap_list) == 3 * sizeof(Mword));
