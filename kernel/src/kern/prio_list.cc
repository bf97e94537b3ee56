/*
 * Keeps waiters in a main list of representatives, each heading a circle of equal priority. Only a
 * representative has a non-null _back, and a non-null _sub_next marks membership; enqueue, next
 * and dequeue all rely on both. Changes to the links run with interrupts off.
 */
#include "prio_list.h"

#include "kassert.h"
#include "proc.h"

void Prio_list::enqueue(Prio_list_elem *e, unsigned prio)
{
  assert(prio < 256);
  Proc::Status s = Proc::cli_save();
  e->_prio = prio;

  Prio_list_elem **link = &_first;
  // Stops at the first priority not above prio: adding 7 to 9, 5 leaves link at the _next of 9.
  while (*link && (*link)->_prio > prio)
    link = &(*link)->_next;

  Prio_list_elem *r = *link;
  if (r && r->_prio == prio)
    {
      // The tail of r's circle.
      e->_back = nullptr;
      e->_next = nullptr;
      e->_sub_next = r;
      e->_sub_prev = r->_sub_prev;
      r->_sub_prev->_sub_next = e;
      r->_sub_prev = e;
    }
  else
    {
      e->_next = r;
      e->_back = link;
      if (r)
        r->_back = &e->_next;
      e->_sub_prev = e;
      __atomic_store_n(&e->_sub_next, e, __ATOMIC_RELAXED);
      __atomic_store_n(link, e, __ATOMIC_RELAXED);
    }
  Proc::sti_restore(s);
}

Prio_list_elem *Prio_list::next(Prio_list_elem *e)
{
  Prio_list_elem *n = e->_sub_next;
  if (!n)
    return nullptr;
  // Reaching an entry with _back means the circle has wrapped to its representative, so the walk
  // goes on to the next lower priority.
  return n->_back ? e->rep()->_next : n;
}

void Prio_list::dequeue(Prio_list_elem *e)
{
  Proc::Status s = Proc::cli_save();
  if (!e->_sub_next)
    {
      Proc::sti_restore(s);
      return;
    }

  // The cursor must move on while e's links are still intact.
  if (_cursor == e)
    _cursor = next(e);

  if (!e->_back)
    {
      e->_sub_prev->_sub_next = e->_sub_next;
      e->_sub_next->_sub_prev = e->_sub_prev;
    }
  else if (e->_sub_next != e)
    {
      // The next of the same priority takes e's place.
      Prio_list_elem *n = e->_sub_next;
      n->_next = e->_next;
      n->_back = e->_back;
      if (n->_next)
        n->_next->_back = &n->_next;
      __atomic_store_n(e->_back, n, __ATOMIC_RELAXED);
      e->_sub_prev->_sub_next = n;
      n->_sub_prev = e->_sub_prev;
    }
  else
    {
      if (e->_next)
        e->_next->_back = e->_back;
      __atomic_store_n(e->_back, e->_next, __ATOMIC_RELAXED);
    }

  e->_next = nullptr;
  e->_back = nullptr;
  e->_sub_prev = nullptr;
  __atomic_store_n(&e->_sub_next, nullptr, __ATOMIC_RELAXED);
  Proc::sti_restore(s);
}
