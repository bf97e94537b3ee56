/*
 * Handles the storage, chip detachment and software trigger of IRQ objects. IRQ senders and
 * semaphores come from one slab cache whose elements fit the larger of the two, so both are
 * charged the same size. Destruction runs the Kobject part first and then detaches the line under
 * its lock.
 */
#include "irq_object.h"

#include <zv/error_codes.h>

#include "factory.h"
#include "irq_sender.h"
#include "context.h"
#include "exec_trace.h"
#include "kassert.h"
#include "kmem_slab.h"
#include "proc.h"
#include "ram_quota.h"
#include "ready_queue.h"
#include "semaphore_object.h"

namespace {

constinit Static_kmem_slab irq_cache;

constexpr Mword elem_size()
{ return sizeof(Irq_sender) > sizeof(Semaphore) ? sizeof(Irq_sender) : sizeof(Semaphore); }

Kmem_slab *cache()
{ return irq_cache.init(elem_size(), alignof(Irq_sender) < 8 ? 8 : alignof(Irq_sender), "Irq"); }

}

constinit Dyn_type_base const Irq_object::Type_bases[1] = {{&Kobject::Type, Kobject_pos}};
constinit Kobject_type const Irq_object::Type{nullptr, Type_bases, 1, sizeof(Irq_object)};

Irq_line *irq_object_line(Kobject_interface *o) { return Irq_object::from(o); }

void Irq_object::init()
{
  cache();
  Factory::register_protocol_factory(Irq_sender::Protocol, Irq_sender::create);
  Factory::register_protocol_factory(Semaphore::Protocol, Semaphore::create);
}

Mword Irq_object::charge() { return elem_size(); }

Irq_object::Irq_object(Hit_handler h, Ram_quota *q) : Irq_line(h), _quota(q)
{
  // Type_bases gives Kobject_pos as the offset of the Kobject part, so type casts would yield
  // wrong pointers if the layout differed.
  assert(reinterpret_cast<Address>(static_cast<Kobject *>(this))
         - reinterpret_cast<Address>(this) == Kobject_pos);
}

void *Irq_object::alloc(Ram_quota *q)
{
  if (!q->alloc(Smword(charge())))
    return nullptr;
  void *m = cache()->alloc();
  if (!m)
    q->free(Smword(charge()));
  return m;
}

void Irq_object::free(void *o, Ram_quota *q)
{
  cache()->free(o);
  q->free(Smword(charge()));
}

// Also valid for a line that is attached nowhere: its chip is then the detached-line chip, which
// just sets itself again.
void Irq_object::detach_from_chip()
{
  assert(lock().test());
  chip()->detach_irq(this);
}

void Irq_object::destroy(Reap_list *reap)
{
  Kobject::destroy(reap);
  Proc::Status s = lock().lock_save();
  detach_from_chip();
  lock().unlock_restore(s);
}

void Irq_object::resched_if(bool preempt)
{
  if (preempt && !Sched_context::rq.cpu(current_cpu()).schedule_in_progress)
    current()->schedule();
}

void Irq_object::trigger()
{
  Proc::Status s = Proc::cli_save();
  Exec_trace::irq_trigger(this);
  hit();
  Proc::sti_restore(s);
}

Irq_object::Kirq_op Irq_object::decode_kirq(Zv::Msg_tag tag, Zv::Utcb const *utcb,
                                            Zv::Msg_tag *reply)
{
  // An empty message is a trigger, so the message words are read only when there is at least one.
  if (!tag.words())
    return Kirq_trigger;
  // Only the low 16 bits select the operation: 0x10002 is a trigger just like 2.
  switch (utcb->values[0] & 0xffff)
    {
    case Op_trigger:
      return Kirq_trigger;
    case Op_unmask:
    case Op_unmask_alt:
      return Kirq_unmask;
    default:
      *reply = Zv::Msg_tag(-ZV_ENOSYS, 0, 0, 0);
      return Kirq_error;
    }
}
