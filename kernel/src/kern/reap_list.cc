#include "reap_list.h"

#include "cpu_lock.h"

void Reap_list::drain()
{
  if (empty())
    return;

  cpu_lock.clear();
  // Objects that a destroy appends are visited in turn.
  for (Kobject *o = _head; o; o = o->_reap_next)
    o->destroy(this);

  wait_grace_period();

  cpu_lock.clear();
  for (Kobject *o = _head; o;)
    {
      Kobject *n = o->_reap_next;
      if (o->release_ref())
        delete o;
      o = n;
    }
  _head = nullptr;
  _tail = &_head;
  cpu_lock.lock();
}
