// Semaphores: IRQ objects whose hits count up instead of sending a
// message. A thread's down takes one count or blocks until an up, its
// timeout, a cancel or the semaphore's end. On an edge pin the pin stays
// masked while two or more ups are not consumed. (Not semaphore.h: the unit
// tests' C library includes a header of that name.)
#pragma once

#include <new>

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "irq_object.h"
#include "prio_list.h"
#include "sender.h"
#include "spin_lock.h"

class Thread;

class Semaphore : public Irq_object
{
public:
  enum : long { Protocol = -20 };      // "Ksem"
  enum : Mword { Op_down = 0 };
  enum : Smword { Max_count = 0x7fffffff };

  static Dyn_type_base const Type_bases[1];
  static Kobject_type const Type;

  explicit Semaphore(Ram_quota *q);
  ~Semaphore() override;
  void operator delete(Semaphore *s, std::destroying_delete_t);

  // The factory's create function for protocol -20; reads no word.
  static Kobject *create(Ram_quota *q, Mem_space *caller, Zv::Msg_tag tag, Zv::Utcb *utcb,
                         int *err);

  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;
  Zv::Msg_tag kinvoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb const *in,
                      Zv::Utcb *out);
  // The chip detach, then every waiter is woken with the error 4.
  void destroy(Reap_list *reap) override;

  static void hit_level(Irq_line *line, Mword);
  static void hit_edge(Irq_line *line, Mword);
  void select_hit_handler(bool is_edge) override;

  // One up (interrupts off): answers the count before it.
  Smword up();
  // The current thread's down with the receive half of the timeout pair:
  // tag 0, or the error flag with the IPC error in the UTCB.
  Zv::Msg_tag down(Mword timeouts, Zv::Utcb *utcb);

  Smword count() const { return __atomic_load_n(&_count, __ATOMIC_RELAXED); }
  Prio_list const *waiters() const { return &_queue; }

protected:
  Smword _count = 0;

private:
  Prio_list _queue;
  Spin_lock _lock;
};
