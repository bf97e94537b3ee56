// The objects whose deletion one operation began. The operation drains
// the list before it returns, after it has given up its own locks: every
// object is destroyed (which may append further objects), then one RCU
// grace period passes, so that no CPU still uses a pointer it read before
// the deletion began, then each object's last reference goes.
#pragma once

#include "kassert.h"
#include "kobject.h"

class Reap_list
{
public:
  Reap_list() = default;
  Reap_list(Reap_list const &) = delete;
  ~Reap_list() { assert(empty()); }

  bool empty() const { return !_head; }
  void push(Kobject *o)
  {
    o->_reap_next = nullptr;
    *_tail = o;
    _tail = &o->_reap_next;
  }

  // CPU lock held before and after; interrupts are on in between.
  void drain();

  // One grace period for the current thread, with the CPU lock held on
  // return.
  static void wait_grace_period();

private:
  Kobject *_head = nullptr;
  Kobject **_tail = &_head;
};
