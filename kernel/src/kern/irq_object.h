// IRQ objects: kernel objects that connect an interrupt source (a pin of
// a chip, or a software trigger) to user level. The line part comes
// first, so that a chip reaches the object through its pin table; the
// Kobject part follows. Attaching the line to a pin is the ICU's job:
//
//   Irq_object *o = Irq_object::from(cap_object);   // null: no IRQ object
//   Proc::Status s = o->lock().lock_save();
//   o->chip()->detach_irq(o);                       // whatever it was at
//   Irq_mgr::mgr->alloc(o, irq, true);              // selects the handler
//   o->lock().unlock_restore(s);
//
// Mask and unmask on behalf of the ICU go through Irq_line::mask and
// Irq_line::unmask; the deletion of the object detaches it from its chip.
#pragma once

#include <zv/msg_tag.h>
#include <zv/utcb.h>

#include "drq.h"
#include "irq_line.h"
#include "kobject.h"
#include "types.h"

class Mem_space;
class Ram_quota;
struct Kernel_entry_frame;

class Irq_object : public Irq_line, public Kobject
{
public:
  // Where the Kobject part lies behind the line part.
  enum : Mword { Kobject_pos = sizeof(Irq_line) };
  enum : long { Protocol = -1 };       // "Kirq": trigger and unmask
  enum : Mword { Op_unmask = 0, Op_trigger = 2, Op_unmask_alt = 4 };

  static Dyn_type_base const Type_bases[1];
  static Kobject_type const Type;      // no display name: an abstract base

  // The IRQ object that o is a face of; null for any other object.
  static Irq_object *from(Kobject_interface *o) { return dyn_cast<Irq_object>(o); }

  // The "Irq" cache that both kinds come from and the factory's create
  // functions for IRQ senders (-18) and semaphores (-20); once, at
  // start-up, after Kmem_slab::init and Factory::init.
  static void init();
  // The element size that each IRQ object is charged.
  static Mword charge();

  Kobject_type const *kobject_type() const override { return &Type; }
  Dyn_type_result dyn_type() const override
  { return {kobject_type(), static_cast<Irq_line const *>(this)}; }
  // Kobject::destroy, then the line leaves its chip.
  void destroy(Reap_list *reap) override;

  // Under the line's lock with interrupts off: back to the detached-line
  // chip, pin 0, wherever the line was attached.
  void detach_from_chip();
  Ram_quota *quota() const { return _quota; }

  // Whether the edge handler h is installed (the trigger mode of the pin).
  bool is_edge_handler(Hit_handler edge) const { return hit_handler() == edge; }

  // Decodes the trigger and unmask requests of label -1: Trigger, Unmask,
  // or an error tag in *reply.
  enum Kirq_op { Kirq_trigger, Kirq_unmask, Kirq_error };
  static Kirq_op decode_kirq(Zv::Msg_tag tag, Zv::Utcb const *utcb, Zv::Msg_tag *reply);
  // The software trigger: the hit handler with interrupts off, as a
  // hardware hit would run it.
  void trigger();

protected:
  Irq_object(Hit_handler h, Ram_quota *q);
  ~Irq_object() override = default;

  // After making a thread ready: run the scheduler when it should
  // preempt the current context, unless the scheduler was interrupted.
  static void resched_if(bool preempt);

  // Charges q and takes an element of the "Irq" cache; null when either
  // fails (nothing is charged then).
  static void *alloc(Ram_quota *q);
  // The element of o back to the cache and its charge back to q.
  static void free(void *o, Ram_quota *q);

  Ram_quota *_quota;
  // Delivers a hit to a receiver homed on another CPU. It is no context's
  // own request: its handler never answers.
  Drq _drq;
};
