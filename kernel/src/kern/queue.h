// Circular doubly linked queues whose head word holds the first item and,
// in bit 1, a byte spin lock. Taken with interrupts off; waiters use
// wait-for-event. DRQ queues, pending-ready queues and cross-CPU call
// queues are of this kind.
#pragma once

#include "kassert.h"
#include "proc.h"
#include "types.h"

class Queue;

class Queue_item
{
  friend class Queue;

public:
  constexpr Queue_item() = default;

  bool queued() const { return __atomic_load_n(&_next, __ATOMIC_RELAXED); }
  // The queue the item was last put on.
  Queue *queue() const { return _q; }
  void clear_links() { _next = nullptr; }

private:
  Queue_item *_next = nullptr;         // 0: on no queue
  Queue_item *_prev = nullptr;
  Queue *_q = nullptr;
};

class Queue
{
public:
  enum : Mword { Lock_bit = 2 };

  constexpr Queue() = default;

  void lock()
  {
    while (__atomic_fetch_or(&_m._head, Lock_bit, __ATOMIC_ACQUIRE) & Lock_bit)
      while (__atomic_load_n(&_m._head, __ATOMIC_RELAXED) & Lock_bit)
        Proc::wfe();
  }

  void unlock()
  {
    __atomic_fetch_and(&_m._head, ~Mword(Lock_bit), __ATOMIC_RELEASE);
    Proc::dsb();
    Proc::sev();
  }

  bool test() const { return _m.head().test(); }

  Queue_item *first() const
  { return reinterpret_cast<Queue_item *>(__atomic_load_n(&_m._head, __ATOMIC_RELAXED) & ~Mword(3)); }
  bool empty() const { return !first(); }

  // At the tail; the lock must be held.
  void enqueue(Queue_item *i)
  {
    assert(_m.head().test());
    assert(i && !i->queued());
    Queue_item *f = first();
    if (!f)
      {
        i->_next = i->_prev = i;
        set_first(i);
      }
    else
      {
        i->_next = f;
        i->_prev = f->_prev;
        f->_prev->_next = i;
        f->_prev = i;
      }
    i->_q = this;
  }

  // False when i is not on this queue; the lock must be held.
  bool dequeue(Queue_item *i)
  {
    assert(_m.head().test());
    if (!i->queued() || i->_q != this)
      return false;
    if (i->_next == i)
      set_first(nullptr);
    else
      {
        if (first() == i)
          set_first(i->_next);
        i->_prev->_next = i->_next;
        i->_next->_prev = i->_prev;
      }
    __atomic_store_n(&i->_next, nullptr, __ATOMIC_RELAXED);
    return true;
  }

private:
  void set_first(Queue_item *i)
  { __atomic_store_n(&_m._head, reinterpret_cast<Mword>(i) | Lock_bit, __ATOMIC_RELAXED); }

  struct Head_word
  {
    Mword _head = 0;
    struct Bits
    {
      Mword w;
      bool test() const { return w & Lock_bit; }
    };
    Bits head() const { return Bits{__atomic_load_n(&_head, __ATOMIC_RELAXED)}; }
  } _m;
};
