// The IRQ object that signals a bound thread by IPC. Hits coalesce in the
// pending count into at most one message on its way; the receiver gets
// an empty message with the object's label. A level pin stays masked
// from its hit until user level unmasks it; an edge pin is masked only
// while a message is outstanding and more edges come.
#pragma once

#include <new>

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "irq_object.h"
#include "sender.h"

class Reap_list;
class Thread;

class Irq_sender : public Irq_object, public Sender
{
public:
  enum : long { Protocol = -18 };      // "Kirqsnd"
  enum : Mword { Op_bind = 0x10, Op_detach = 1 };
  // Target values below a thread: none, detach in progress.
  enum : Mword { No_target = 0, Detaching = 1 };

  static Dyn_type_base const Type_bases[1];
  static Kobject_type const Type;

  explicit Irq_sender(Ram_quota *q);
  ~Irq_sender() override;
  // The element goes back to the "Irq" cache, its charge to the quota.
  void operator delete(Irq_sender *s, std::destroying_delete_t);

  // The factory's create function for protocol -18; reads no word.
  static Kobject *create(Ram_quota *q, Mem_space *caller, Zv::Msg_tag tag, Zv::Utcb *utcb,
                         int *err);

  Kobject_type const *kobject_type() const override { return &Type; }
  void invoke(Mword flags, Mword rights, Kernel_entry_frame *f, Zv::Utcb *utcb) override;
  // The chip detach, then the thread detach.
  void destroy(Reap_list *reap) override;

  // Hit handlers (interrupts off).
  static void hit_level(Irq_line *line, Mword);
  static void hit_edge(Irq_line *line, Mword);
  void select_hit_handler(bool is_edge) override;

  // Offers the IRQ message to receiver; on the receiver's home CPU. True
  // when the receiver, now ready, should preempt the current context.
  bool send(Thread *receiver, bool remote);

  // The bind request (-10/0x10) and the detach (-18/1): the reply tag;
  // an IPC error word goes to utcb.
  Zv::Msg_tag bind_thread(Zv::Msg_tag tag, Mword rights, Zv::Utcb *utcb);
  Zv::Msg_tag detach_thread(Mword rights, Reap_list *reap);

  // The bound thread; null when none (or a detach is in progress).
  Thread *target() const
  {
    Mword t = __atomic_load_n(&_target, __ATOMIC_ACQUIRE);
    return t > Detaching ? reinterpret_cast<Thread *>(t) : nullptr;
  }
  Smword pending() const { return __atomic_load_n(&_pending, __ATOMIC_RELAXED); }
  Mword label() const { return _label; }

  // The sender face.
  void deliver_to_receiver(Thread *receiver, bool open_wait) override;
  void drop_from_wait_queue() override;
  void apply_label_rules(Label_rule const *rules, int count) override;

private:
  // A hit that made the count 1: send here or through the DRQ.
  void deliver(Thread *t);
  static Mword drq_handler(Drq *rq, Context *target, void *arg);
  // Takes the pending count; an edge pin masked because of the
  // outstanding message is unmasked again.
  void take_pending();
  void write_message(Thread *receiver);
  // Out of t's sender list on t's CPU: 0 not queued, 1 removed, 2 in
  // delivery. A DRQ of this object still queued at t is taken back.
  int dequeue_from(Thread *t);

  Smword _pending = 0;
  Mword _target = No_target;           // Thread *, or a value above
  Mword _label = ~Mword(0);
};
