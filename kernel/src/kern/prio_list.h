// Priority-ordered wait lists. The main list holds one representative per
// priority present, highest first; each representative heads a circular
// list of all entries of its priority in arrival order. The first entry to
// take is the earliest of the highest priority.
#pragma once

#include "types.h"

class Prio_list;

class Prio_list_elem
{
  friend class Prio_list;

public:
  constexpr Prio_list_elem() = default;

  bool in_list() const { return __atomic_load_n(&_sub_next, __ATOMIC_RELAXED); }
  unsigned prio() const { return _prio; }

protected:
  ~Prio_list_elem() = default;

private:
  // The representative of e's priority.
  Prio_list_elem *rep()
  {
    Prio_list_elem *r = this;
    while (!r->_back)
      r = r->_sub_prev;
    return r;
  }

  Prio_list_elem *_next = nullptr;     // next representative
  Prio_list_elem **_back = nullptr;    // the link pointing here; 0: no representative
  Prio_list_elem *_sub_next = nullptr; // 0: in no list
  Prio_list_elem *_sub_prev = nullptr;
  Unsigned16 _prio = 0;
};

class Prio_list
{
public:
  constexpr Prio_list() = default;
  Prio_list(Prio_list const &) = delete;

  // prio must be below 256.
  void enqueue(Prio_list_elem *e, unsigned prio);
  // Nothing when e is in no list.
  void dequeue(Prio_list_elem *e);

  Prio_list_elem *first() const { return __atomic_load_n(&_first, __ATOMIC_RELAXED); }
  bool empty() const { return !first(); }
  // The entry taken after e; 0 after the last.
  static Prio_list_elem *next(Prio_list_elem *e);

  // An iteration position that dequeue keeps valid.
  Prio_list_elem *cursor() const { return _cursor; }
  void set_cursor(Prio_list_elem *e) { _cursor = e; }

private:
  Prio_list_elem *_first = nullptr;
  Prio_list_elem *_cursor = nullptr;
};
